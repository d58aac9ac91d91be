// The Windows backend: the foreground window read straight from user32 (its title through
// GetWindowTextW, its process through QueryFullProcessImageNameW) and the idle time from
// GetLastInputInfo. No helper program and no wrapper library: every answer is one or two system
// calls, and nothing is cached.
//
// Thread affinity: none needed; it keeps no state. The agent calls it from the run-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace orvelle {

// The two system calls behind the idle time, injectable so that the arithmetic is tested on any
// system with tick values of our choosing.
struct IdleTickCalls {
  // The tick count (milliseconds since boot, 32 bits) of the last input; false when the system
  // cannot tell (GetLastInputInfo returned zero).
  std::function<bool(std::uint32_t& last_input_tick)> last_input;
  // The tick count now (GetTickCount).
  std::function<std::uint32_t()> now;
};

// Seconds since the last input: now minus the last input's tick as a plain signed difference of
// the two 32-bit counts, in milliseconds / 1000, never below 0.0. The difference is deliberately
// not taken modulo 2^32: after the 49.7-day wrap the count restarts below the last input's, the
// difference is negative, and the answer is 0.0 ("just active") rather than a month of idleness.
// 0.0 when a call fails or is missing.
double idle_seconds_from_ticks(const IdleTickCalls& calls) noexcept;

#ifdef _WIN32
class WindowsBackend final : public PlatformBackend {
 public:
  static constexpr const char* BACKEND_NAME = "windows";

  std::string backend_name() const override { return BACKEND_NAME; }
  // The foreground window; absent when there is none (the secure desktop, a locked session) or
  // it cannot be read.
  std::optional<ActiveWindow> get_active_window() override;
  double get_idle_seconds() override;
  std::vector<std::pair<std::string, std::string>> capabilities() override {
    return {{"window", "GetForegroundWindow (Windows)"}, {"idle", "GetLastInputInfo (Windows)"}};
  }

  // The executable's file name with its extension ("notepad.exe"); "unknown" for no pid, pid 0
  // or a process that cannot be queried.
  std::string _process_name(std::optional<long long> pid) const;
};
#endif

}  // namespace orvelle
