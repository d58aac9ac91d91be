#include "platform/screen_grab.h"

#include <string>

#include "platform/plugin.h"

namespace orvelle {

// The grab plugin comes from the process's plugin registry: loaded when the first screenshot is
// due, and kept, since unloading Xlib between screenshots gains nothing.
const OrvelleCaptureApi* screen_grabber() {
  std::string error;
  const auto* api = shared_plugin<OrvelleCaptureApi>("capture_x11", ORVELLE_CAPTURE_ENTRY,
                                                     ORVELLE_CAPTURE_ABI, &error);
  return api && api->grab ? api : nullptr;
}

}  // namespace orvelle
