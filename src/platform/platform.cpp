#include "platform/platform.h"

#include <ostream>

#include <sys/utsname.h>

#include "platform/fallback.h"
#include "platform/linux.h"

namespace orvelle {

std::ostream& operator<<(std::ostream& os, const ActiveWindow& w) {
  os << "ActiveWindow{app=\"" << w.app << "\", title=\"" << w.title << "\", pid=";
  if (w.pid) {
    os << *w.pid;
  } else {
    os << "none";
  }
  return os << "}";
}

namespace {

// The kernel's own name for the system ("Linux", "Darwin", "FreeBSD", ...).
std::string running_system_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.sysname;
}

}  // namespace

std::unique_ptr<PlatformBackend> make_backend(const std::string& system_name) {
  // "Windows" and "Darwin" have no backend in this build yet; they get the fallback like any other
  // system, which keeps the agent recording.
  if (system_name == "Linux") return std::make_unique<LinuxBackend>();
  return std::make_unique<FallbackBackend>();
}

PlatformBackend& platform() {
  static const std::unique_ptr<PlatformBackend> backend = make_backend(running_system_name());
  return *backend;
}

std::optional<ActiveWindow> get_active_window() {
  return platform().get_active_window();
}
double get_idle_seconds() {
  return platform().get_idle_seconds();
}
std::string backend_name() {
  return platform().backend_name();
}

}  // namespace orvelle
