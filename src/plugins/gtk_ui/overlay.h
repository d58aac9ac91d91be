// The full-screen going-offline countdown, shown on the GTK host's UI thread.
#pragma once

#include <string>

#include "plugin_abi/ui.h"

namespace orvelle::gtk_overlay {

// Shows the countdown from `seconds` and blocks the calling thread until it has closed, reporting
// every number shown to on_tick on this thread. True when it ran to its end. Never on the UI
// thread (it would wait for itself). Does not throw.
[[nodiscard]] bool countdown(int seconds, OrvelleUiTickFn on_tick, void* context,
                             std::string* why) noexcept;

// Closes every open overlay, whose countdowns then fail. On the UI thread, once its loop has
// ended.
void close_all() noexcept;

}  // namespace orvelle::gtk_overlay
