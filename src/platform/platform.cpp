#include "platform/platform.h"

#include <ostream>

#include "core/userdirs.h"
#include "platform/fallback.h"
#include "platform/linux.h"
#include "platform/macos.h"
#include "platform/wayland.h"
#include "platform/windows.h"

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

std::unique_ptr<PlatformBackend> make_backend(const std::string& system_name) {
  // The Windows backend calls user32 and exists only in a Windows build; elsewhere "Windows" gets
  // the fallback, which keeps the agent recording. The macOS backend looks Quartz up at run time
  // and exists in every build.
#ifdef _WIN32
  if (system_name == "Windows") return std::make_unique<WindowsBackend>();
#endif
  // A Wayland session's compositor knows what the X11 tools cannot see; an X11 session (or no
  // desktop at all) keeps the tools.
  if (system_name == "Linux") {
    if (wayland_session()) return std::make_unique<WaylandBackend>();
    return std::make_unique<LinuxBackend>();
  }
  if (system_name == "Darwin") return std::make_unique<MacosBackend>();
  return std::make_unique<FallbackBackend>();
}

PlatformBackend& platform() {
  // The kernel's own name for the system ("Linux", "Darwin", ...; "Windows" on Windows).
  static const std::unique_ptr<PlatformBackend> backend = make_backend(userdirs::system_name());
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
