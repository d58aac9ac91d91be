// The user-interface plugins as the UI gets them: through the process's plugin registry
// (platform/plugin.h), which keeps a plugin that loaded for the life of the process.
#pragma once

#include <string>

#include "platform/plugin.h"
#include "plugin_abi/ui.h"

namespace orvelle {

// liborvelle-<name>.so's user-interface table; nullptr when it cannot be used, with the loader's
// reason (the dlerror() text, what is wrong with the plugin, or the plugin's own availability
// message) in `error`. Safe to call from any thread.
inline const OrvelleUiPlugin* load_ui_plugin(const std::string& name, std::string* error) {
  const auto* api =
      shared_plugin<OrvelleUiPlugin>(name, ORVELLE_UI_PLUGIN_ENTRY, ORVELLE_UI_PLUGIN_ABI, error);
  if (api && (!api->countdown || !api->call)) {
    if (error) *error = "plugin " + name + " has an incomplete interface";
    return nullptr;
  }
  return api;
}

// The GTK user interface (the countdown overlay) and the owner of the one GTK main loop.
inline const OrvelleUiPlugin* load_gtk_ui(std::string* error) {
  return load_ui_plugin("gtk_ui", error);
}

}  // namespace orvelle
