#include "platform/screen_grab.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/plugin.h"

namespace orvelle {

// The grab plugin stays loaded once used: unloading Xlib between screenshots gains nothing and
// some toolkits' libraries do not survive being unloaded. It is reopened only when the plugin
// directory changes.
const OrvelleCaptureApi* screen_grabber() {
  static std::mutex mutex;
  static Plugin plugin;
  static std::string loaded_from;
  std::lock_guard lock(mutex);
  const std::string dir = plugin_dir();
  if (plugin && dir == loaded_from) return plugin.table<OrvelleCaptureApi>();
  Plugin fresh = Plugin::load("capture_x11", ORVELLE_CAPTURE_ENTRY, ORVELLE_CAPTURE_ABI,
                              sizeof(OrvelleCaptureApi));
  if (!fresh || !fresh.table<OrvelleCaptureApi>()->grab) return nullptr;
  plugin = std::move(fresh);
  loaded_from = dir;
  return plugin.table<OrvelleCaptureApi>();
}

}  // namespace orvelle
