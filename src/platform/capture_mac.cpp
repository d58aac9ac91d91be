// The screen grab on macOS, built into the agent: Quartz is looked up at run time, so there is
// nothing to keep out of the headless core.
#include "platform/quartz.h"
#include "platform/screen_grab.h"
#include "platform/screenshot.h"

namespace orvelle {
namespace {

int grab(OrvelleCaptureSink sink, void* user) {
  return quartz_grab(quartz::system_calls(), sink, user);
}

const OrvelleCaptureApi kQuartzGrab = {
    {ORVELLE_CAPTURE_ABI, sizeof(OrvelleCaptureApi), nullptr},
    grab,
};

}  // namespace

const OrvelleCaptureApi* screen_grabber() {
  return quartz::system_calls().has_capture() ? &kQuartzGrab : nullptr;
}

// macOS asks through its own Screen Recording setting, which the agent cannot ask for here.
bool capture_needs_permission() { return false; }
void allow_gnome_screencast(bool) {}
bool ask_capture_permission() { return screen_grabber() != nullptr; }

std::string capture_method() {
  return screen_grabber() ? "Quartz (macOS)"
                          : "no method: Quartz cannot grab the screen on this system";
}

}  // namespace orvelle
