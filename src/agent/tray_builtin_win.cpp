// On Windows the "win32" back end is part of the agent (plugins/tray_win32); any other name is
// looked for as a plugin DLL.
#include "agent/tray.h"
#include "plugins/tray_win32/tray_win32.h"

namespace orvelle {

const OrvellePluginHeader* built_in_tray_backend(const std::string& name) {
  return name == "win32" ? orvelle_tray_win32() : nullptr;
}

}  // namespace orvelle
