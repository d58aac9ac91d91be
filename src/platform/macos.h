// The macOS backend: the focused window from the Quartz window list (the front-most window at
// layer 0, the layer of ordinary application windows), else the frontmost application's name from
// AppleScript through osascript; the idle time from the Quartz event source, else from `ioreg -c
// IOHIDSystem`. The Quartz calls come through a table (platform/quartz.h) that is looked up at run
// time, so this backend builds on every system and runs its fallbacks where Quartz is missing.
// Nothing is cached: every call asks again, and each child process is bounded by _TIMEOUT.
//
// Thread affinity: none needed; it keeps no state. The agent calls it from the run-loop thread.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/quartz.h"

namespace orvelle {

class MacosBackend final : public PlatformBackend {
 public:
  static constexpr const char* BACKEND_NAME = "macos";
  // The longest that any one child process may run, in seconds.
  static constexpr double _TIMEOUT = 1.0;
  // What osascript is asked: the name of the application that has the focus.
  static constexpr const char* FRONTMOST_SCRIPT =
      "tell application \"System Events\" to get name of first application process whose "
      "frontmost is true";

  // Over the system's Quartz table.
  MacosBackend();
  // Over another table (a fake in tests); it must outlive the backend.
  explicit MacosBackend(const quartz::Calls& calls);

  std::string backend_name() const override { return BACKEND_NAME; }
  // The Quartz route first, the AppleScript route second; absent when neither yields a window.
  std::optional<ActiveWindow> get_active_window() override;
  // The Quartz event source's seconds since the last input, else ioreg's; 0.0 when neither tells.
  double get_idle_seconds() override;
  std::vector<std::pair<std::string, std::string>> capabilities() override;

  // Internals, public so that they can be exercised one by one.
  // The first on-screen window at layer 0; absent when there is none, the window list is not
  // available or a value cannot be read (a title that cannot be had as UTF-8, for instance).
  std::optional<ActiveWindow> _active_via_quartz() const;
  // The frontmost application with title "" and no pid; absent when osascript cannot start,
  // fails or hangs.
  std::optional<ActiveWindow> _active_via_applescript() const;
  // HIDIdleTime from ioreg in seconds; 0.0 when it cannot tell.
  double _idle_via_ioreg() const;

 private:
  const quartz::Calls& calls_;
};

}  // namespace orvelle
