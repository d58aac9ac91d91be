// Where the screenshot pipeline (screenshot.cpp) gets its screen grab: the capture_x11 plugin,
// loaded when first used (screen_grab_plugin.cpp), or on Windows the GDI grab built into the
// agent (capture_win.cpp). Internal to the capture unit.
#pragma once

#include "platform/capture_plugin.h"

namespace orvelle {

// The grab's table, whose grab member is set; nullptr when none can be had (no plugin, no
// display library). Thread-safe; the table stays valid for the life of the process or until the
// plugin directory changes.
const OrvelleCaptureApi* screen_grabber();

}  // namespace orvelle
