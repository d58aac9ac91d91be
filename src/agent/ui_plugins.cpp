#include "agent/ui_plugins.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/plugin.h"

namespace orvelle {
namespace {

std::mutex g_mutex;
// Never emptied: a plugin's toolkit may keep a thread running in its code until the process ends.
// Never destroyed either: a detached countdown thread may still look a plugin up while the process
// exits and runs the destructors of statics.
std::map<std::string, Plugin>& loaded() {
  static auto* plugins = new std::map<std::string, Plugin>;
  return *plugins;
}

void set(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

const OrvelleUiPlugin* load_ui_plugin(const std::string& name, std::string* error) {
  std::lock_guard lock(g_mutex);
  if (auto it = loaded().find(name); it != loaded().end())
    return it->second.table<OrvelleUiPlugin>();

  Plugin plugin =
      Plugin::load(name, ORVELLE_UI_PLUGIN_ENTRY, ORVELLE_UI_PLUGIN_ABI, sizeof(OrvelleUiPlugin));
  if (!plugin) {
    set(error, plugin.error());
    return nullptr;
  }
  const auto* api = plugin.table<OrvelleUiPlugin>();
  if (!api->init || !api->countdown || !api->run_loop || !api->quit_loop || !api->call) {
    set(error, fmt::format("plugin {} has an incomplete interface", name));
    return nullptr;
  }
  loaded().emplace(name, std::move(plugin));
  return api;
}

}  // namespace orvelle
