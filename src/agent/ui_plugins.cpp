#include "agent/ui_plugins.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/dynlib.h"

namespace orvelle {
namespace {

struct Loaded {
  DynLib lib;
  const OrvelleUiPlugin* api = nullptr;
};

std::mutex g_mutex;
// Never emptied: a plugin's toolkit may keep a thread running in its code until the process ends.
std::map<std::string, Loaded>& loaded() {
  static std::map<std::string, Loaded> plugins;
  return plugins;
}

void set(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

const OrvelleUiPlugin* load_ui_plugin(const std::string& name, std::string* error) {
  std::lock_guard lock(g_mutex);
  if (auto it = loaded().find(name); it != loaded().end()) return it->second.api;

  std::string why;
  DynLib lib = DynLib::open_plugin(name, &why);
  if (!lib) {
    set(error, why);
    return nullptr;
  }
  auto entry = reinterpret_cast<OrvelleUiPluginEntryFn>(lib.symbol(ORVELLE_UI_PLUGIN_ENTRY, &why));
  if (!entry) {
    set(error, why);
    return nullptr;
  }
  const OrvelleUiPlugin* api = entry();
  if (!api) {
    set(error, fmt::format("plugin {} gave no interface", name));
    return nullptr;
  }
  if (api->abi_version != ORVELLE_UI_PLUGIN_ABI) {
    set(error, fmt::format("plugin {} has interface version {}, this agent needs {}", name,
                           api->abi_version, ORVELLE_UI_PLUGIN_ABI));
    return nullptr;
  }
  if (api->struct_size < sizeof(OrvelleUiPlugin) || !api->init || !api->countdown ||
      !api->run_loop || !api->quit_loop) {
    set(error, fmt::format("plugin {} has an incomplete interface", name));
    return nullptr;
  }
  loaded().emplace(name, Loaded{std::move(lib), api});
  return api;
}

}  // namespace orvelle
