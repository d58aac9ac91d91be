// The platform facade: the focused window and the idle time, the same on every system. The
// backend is chosen once by the system name; a backend never throws for a missing tool, display
// or library: it answers with no window and 0.0 idle seconds.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvelle {

// The focused window: fixed once built, compared by value. The members have default initialisers
// so that a record built from an application name and a title alone has no pid.
struct ActiveWindow {
  std::string app{};    // "unknown" when a window was found but its owner not
  std::string title{};  // "" when the window has none or it cannot be read
  std::optional<long long> pid{};
  bool operator==(const ActiveWindow&) const = default;
};

// ActiveWindow{app="...", title="...", pid=N}: for logs and test failure messages.
std::ostream& operator<<(std::ostream& os, const ActiveWindow& w);

class PlatformBackend {
 public:
  virtual ~PlatformBackend() = default;
  virtual std::string backend_name() const = 0;  // the backend's BACKEND_NAME
  virtual std::optional<ActiveWindow> get_active_window() = 0;
  virtual double get_idle_seconds() = 0;

  // What serves the focused window and the idle time, as `status` shows it: {"window", method}
  // and {"idle", method}, the method being "no method: <why>" when there is none.
  virtual std::vector<std::pair<std::string, std::string>> capabilities() = 0;
  // The seconds without input that count as idle. A backend that is told of idleness by an
  // event, rather than asked, watches for this long; the others ignore it.
  virtual void set_idle_threshold(double seconds) {}
  // Where the backend says, once each time it changes, what serves a capability or why nothing
  // does ("window: unavailable (...)"). Called on the thread that asks the backend.
  virtual void set_reporter(std::function<void(const std::string& line, bool problem)> report) {}
  // Lets go of what the backend set up inside the desktop session (a script loaded into the
  // compositor), when the agent stops or a command is done asking. The next question sets it up
  // again. Called on the thread that asks the backend.
  virtual void release() {}
};

// Whether the desktop session is a Wayland one: WAYLAND_DISPLAY names a compositor, or
// XDG_SESSION_TYPE says "wayland" (the compositor's socket then has its default name).
bool wayland_session();

// The backend for a system name: "Windows", "Linux", "Darwin" (exact); any other gives fallback.
std::unique_ptr<PlatformBackend> make_backend(const std::string& system_name);

// Facade over the backend chosen once for the running system (on first use, thread-safe) and
// kept for the life of the process.
PlatformBackend& platform();
std::optional<ActiveWindow> get_active_window();
double get_idle_seconds();
std::string backend_name();

}  // namespace orvelle
