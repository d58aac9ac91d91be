// The Linux (X11) backend: the focused window through the xdotool and xprop command-line tools,
// the idle time through xprintidle, process names from /proc. Nothing is cached: the tools are
// looked up on PATH and run again on every call, each bounded by _TIMEOUT.
//
// Thread affinity: none needed; it keeps no state. The agent calls it from the run-loop thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace orvelle {

class LinuxBackend final : public PlatformBackend {
 public:
  static constexpr const char* BACKEND_NAME = "linux";
  // The longest that any one tool may run, in seconds.
  static constexpr double _TIMEOUT = 1.0;

  std::string backend_name() const override { return BACKEND_NAME; }
  // xdotool first, xprop second; absent when neither yields a window.
  std::optional<ActiveWindow> get_active_window() override;
  // xprintidle's milliseconds as seconds; 0.0 when it cannot tell.
  double get_idle_seconds() override;
  // The route that finds the focused window now and whether xprintidle answers, or why not.
  std::vector<std::pair<std::string, std::string>> capabilities() override;

  // Internals, public so that they can be exercised one by one.
  std::optional<std::string> _run(const std::vector<std::string>& cmd) const;
  bool _have(const std::string& program) const;
  std::optional<ActiveWindow> _active_via_xdotool() const;
  std::optional<ActiveWindow> _active_via_xprop() const;
  // The title xdotool printed as `raw` for window `wid`, as valid UTF-8.
  std::string _title_text(const std::string& wid, std::string_view raw) const;
  // True when the window has no _NET_WM_NAME and its WM_NAME is of a Latin-1 based type (STRING
  // or COMPOUND_TEXT), by xprop; false when it cannot tell.
  bool _wm_name_is_latin1(const std::string& wid) const;
  // Never fails: "unknown" for no pid, pid 0 or a process that cannot be named.
  std::string _process_name(std::optional<long long> pid) const;
};

// The process-information facility: the name of process `pid` from /proc/<pid>/stat, completed
// from its command line when the kernel has cut it at 15 bytes. Absent when the process cannot be
// read (gone, not permitted, no /proc). Valid UTF-8.
std::optional<std::string> process_info_name(long long pid);

}  // namespace orvelle
