// The agent's side of the user-interface plugins: finds, loads and checks them.
#pragma once

#include <string>

#include "agent/ui_plugin.h"

namespace orvelle {

// Loads liborvelle-<name>.so through the plugin loader (platform/plugin.h), which checks its
// interface version, size and availability. A plugin that loaded is kept for the life of the
// process (its toolkit may run a thread of its own), so later calls return the same table at once.
// nullptr when it cannot be used, with the loader's reason (the dlerror() text, what is wrong with
// the plugin, or the plugin's own availability message) in `error`; a failed load is tried again
// next time. Safe to call from any thread.
const OrvelleUiPlugin* load_ui_plugin(const std::string& name, std::string* error);

// The GTK user interface (the countdown overlay) and the owner of the one GTK main loop.
inline const OrvelleUiPlugin* load_gtk_ui(std::string* error) {
  return load_ui_plugin("gtk_ui", error);
}

}  // namespace orvelle
