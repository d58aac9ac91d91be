#include <string>

#include "platform/env.h"
#include "platform/platform.h"
#include "platform/plugin.h"
#include "platform/screen_grab.h"
#include "platform/screenshot.h"
#include "plugin_abi/wayland.h"

namespace orvelle {
namespace {

// A Wayland compositor shows the screen only through its own protocols; an X11 grab there would
// see XWayland's root window, which is black.
const char* grab_plugin() { return wayland_session() ? "wayland" : "capture_x11"; }

}  // namespace

// The grab plugin comes from the process's plugin registry: loaded when the first screenshot is
// due, and kept, since unloading Xlib between screenshots gains nothing.
const OrvelleCaptureApi* screen_grabber() {
  std::string error;
  const auto* api = shared_plugin<OrvelleCaptureApi>(grab_plugin(), ORVELLE_CAPTURE_ENTRY,
                                                     ORVELLE_CAPTURE_ABI, &error);
  return api && api->grab ? api : nullptr;
}

std::string capture_method() {
  std::string error;
  const auto* grab = shared_plugin<OrvelleCaptureApi>(grab_plugin(), ORVELLE_CAPTURE_ENTRY,
                                                      ORVELLE_CAPTURE_ABI, &error);
  if (!grab) return "no method: the screen grab cannot be loaded: " + error;
  if (!wayland_session()) {
    const std::optional<std::string> display = get_env("DISPLAY");
    if (!display || display->empty()) return "no method: no X display (DISPLAY is not set)";
    return "X11 screen grab";
  }
  // The compositor is asked what it offers, over a connection of this call's own.
  const auto* api = shared_plugin<OrvelleWaylandApi>("wayland", ORVELLE_WAYLAND_ENTRY,
                                                     ORVELLE_WAYLAND_ABI, &error);
  if (!api) return "no method: the Wayland plugin cannot be loaded: " + error;
  char why[512] = "";
  OrvelleWayland* wl = api->open(why, sizeof why);
  if (!wl) return std::string("no method: ") + why;
  const bool screencopy = api->offers(wl) & ORVELLE_WL_SCREENCOPY;
  api->close(wl);
  return screencopy ? "wlr-screencopy (Wayland)"
                    : "no method: the compositor offers no screen capture to other programs";
}

}  // namespace orvelle
