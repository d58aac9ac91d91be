// Where the screenshot pipeline (screenshot.cpp) gets its screen grab: the capture_x11 plugin,
// loaded when first used (screen_grab_plugin.cpp), or the grab built into the agent: GDI on
// Windows (capture_win.cpp), Quartz on macOS (capture_mac.cpp). Internal to the capture unit.
#pragma once

#include "plugin_abi/capture.h"

namespace orvelle {

// The grab's table, whose grab member is set; nullptr when none can be had (no plugin, no
// display library). Thread-safe; the table stays valid for the life of the process.
const OrvelleCaptureApi* screen_grabber();

namespace quartz {
struct Calls;
}

// The grab through a Quartz table (capture_quartz.cpp): every active display, as one picture of
// the rectangle that bounds them all. Built on every system so that it is tested over a fake
// table; on macOS screen_grabber() serves it with the system's table. ORVELLE_CAPTURE_UNAVAILABLE
// when the table lacks a call, the process may not record the screen, or the picture cannot be
// had or has a layout it does not know. Callable from any thread.
int quartz_grab(const quartz::Calls& calls, OrvelleCaptureSink sink, void* user);

}  // namespace orvelle
