// Every tray back end of this system is a plugin.
#include "agent/tray.h"

namespace orvelle {

const OrvellePluginHeader* built_in_tray_backend(const std::string&) {
  return nullptr;
}

}  // namespace orvelle
