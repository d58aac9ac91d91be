// The countdown overlay in a short-lived process of its own, "orvelle-overlay", installed beside
// the plugins. GTK, once loaded, cannot be unloaded: run in the agent, five seconds of overlay
// would keep the toolkit's libraries, caches and heap for the rest of the agent's life. The helper
// loads the GTK plugin, shows the overlay, reports every number it shows and exits with it.
//
// What the helper writes on its standard output, one line each:
//   "tick N"       the overlay shows N now
//   "error TEXT"   it cannot be shown or did not run to its end (then it exits with status 1)
// It exits with status 0 once the overlay has run to its end.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

namespace orvelle {

// The helper's file name, in the plugin directory (platform/plugin.h plugin_dir()).
inline constexpr char kOverlayHelper[] = "orvelle-overlay";

// Runs the helper with `seconds` and blocks until it has ended, calling on_tick(n) on this thread
// for every number it reports (failures of on_tick are ignored). True when the overlay was shown
// and ran to its end; false with the reason in `error` (when given) otherwise. A helper that never
// ends is killed once the countdown is well overdue.
bool countdown_in_helper(int seconds, const std::function<void(int)>& on_tick,
                         std::string* error = nullptr);

// The helper program itself: `orvelle-overlay SECONDS`. Loads the GTK plugin from the helper's own
// directory, runs its countdown and writes the lines above to `out`. The exit status.
int overlay_helper_main(int argc, const char* const* argv, std::ostream& out);

}  // namespace orvelle
