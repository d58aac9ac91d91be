// The plugin loader on POSIX systems: dlopen and dlsym.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "platform/paths.h"
#include "platform/plugin.h"

namespace orvelle {
namespace {

std::string last_dl_error(const std::string& fallback) {
  const char* e = dlerror();
  return e && *e ? std::string(e) : fallback;
}

}  // namespace

std::string plugin_dir() {
  if (const char* d = std::getenv("ORVELLE_PLUGIN_DIR"); d && *d) return d;
  const std::string exe_dir = executable_dir();
  if (exe_dir.empty()) return "lib/orvelle";
  return (std::filesystem::path(exe_dir).parent_path() / "lib" / "orvelle")
      .lexically_normal()
      .string();
}

Plugin::Plugin(Plugin&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)),
      header_(std::exchange(other.header_, nullptr)),
      name_(std::move(other.name_)),
      error_(std::move(other.error_)) {}

Plugin& Plugin::operator=(Plugin&& other) noexcept {
  if (this != &other) {
    close();
    library_ = std::exchange(other.library_, nullptr);
    header_ = std::exchange(other.header_, nullptr);
    name_ = std::move(other.name_);
    error_ = std::move(other.error_);
  }
  return *this;
}

Plugin::~Plugin() {
  close();
}

void Plugin::close() noexcept {
  header_ = nullptr;
  if (library_) dlclose(std::exchange(library_, nullptr));
}

Plugin Plugin::load(const std::string& name, const char* entry_symbol, std::uint32_t abi_version,
                    std::size_t min_size) {
  Plugin plugin;
  plugin.name_ = name;
  const std::string path = plugin_dir() + "/liborvelle-" + name + ".so";
  dlerror();
  // RTLD_NOW: a plugin whose toolkit library is missing fails here, with the loader's message,
  // not later in the middle of a call. RTLD_LOCAL: two plugins' toolkits never see each other.
  plugin.library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!plugin.library_) {
    plugin.error_ = last_dl_error("cannot load " + path);
    return plugin;
  }
  dlerror();
  void* symbol = dlsym(plugin.library_, entry_symbol);
  if (!symbol) {
    plugin.error_ = last_dl_error(path + ": undefined symbol: " + entry_symbol);
    plugin.close();
    return plugin;
  }
  const auto entry = reinterpret_cast<OrvellePluginEntryFn>(symbol);
  const OrvellePluginHeader* header = entry();
  std::string why;
  if (!header) {
    why = "plugin " + name + " gave no interface";
  } else if (header->abi_version != abi_version) {
    why = "plugin " + name + " has interface version " + std::to_string(header->abi_version) +
          ", this agent needs " + std::to_string(abi_version);
  } else if (header->struct_size < min_size) {
    why = "plugin " + name + " has an incomplete interface";
  } else if (header->available) {
    char message[512] = "";
    if (!header->available(message, sizeof message)) {
      message[sizeof message - 1] = '\0';
      why = *message ? std::string(message) : "plugin " + name + " is not available";
    }
  }
  if (!why.empty()) {
    plugin.error_ = std::move(why);
    plugin.close();
    return plugin;
  }
  plugin.header_ = header;
  return plugin;
}

}  // namespace orvelle
