// The plugin loader's checks, the same on every system; the library calls themselves are in
// plugin_posix.cpp and plugin_win.cpp.
#include "platform/plugin.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/plugin_library.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;

// Paths are UTF-8 text here; std::filesystem would read a plain string in the ANSI code page on
// Windows, so the text goes through its UTF-8 forms.
fs::path path_of(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string text_of(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

std::string plugin_dir() {
  if (std::optional<std::string> d = get_env("ORVELLE_PLUGIN_DIR"); d && !d->empty()) return *d;
  const std::string exe_dir = executable_dir();
  if (exe_dir.empty()) return "lib/orvelle";
  return text_of((path_of(exe_dir).parent_path() / "lib" / "orvelle").lexically_normal());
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
  if (library_) plugin_library::close(std::exchange(library_, nullptr));
}

Plugin Plugin::load(const std::string& name, const char* entry_symbol, std::uint32_t abi_version,
                    std::size_t min_size) {
  Plugin plugin;
  plugin.name_ = name;
  if (const OrvellePluginHeader* linked = plugin_library::built_in(name, entry_symbol)) {
    plugin.accept(linked, abi_version, min_size);
    return plugin;
  }
  const std::string path = plugin_dir() + "/" + plugin_library::file_name(name);
  plugin.library_ = plugin_library::open(path, plugin.error_);
  if (!plugin.library_) return plugin;
  void* symbol = plugin_library::find(plugin.library_, entry_symbol, path, plugin.error_);
  if (!symbol) {
    plugin.close();
    return plugin;
  }
  const auto entry = reinterpret_cast<OrvellePluginEntryFn>(symbol);
  plugin.accept(entry(), abi_version, min_size);
  return plugin;
}

void Plugin::accept(const OrvellePluginHeader* header, std::uint32_t abi_version,
                    std::size_t min_size) {
  std::string why;
  if (!header) {
    why = "plugin " + name_ + " gave no interface";
  } else if (header->abi_version != abi_version) {
    why = "plugin " + name_ + " has interface version " + std::to_string(header->abi_version) +
          ", this agent needs " + std::to_string(abi_version);
  } else if (header->struct_size < min_size) {
    why = "plugin " + name_ + " has an incomplete interface";
  } else if (header->available) {
    char message[512] = "";
    if (!header->available(message, sizeof message)) {
      message[sizeof message - 1] = '\0';
      why = *message ? std::string(message) : "plugin " + name_ + " is not available";
    }
  }
  if (!why.empty()) {
    error_ = std::move(why);
    close();
    return;
  }
  header_ = header;
}

namespace {

// The registry's plugins by "<file>:<entry>". Never destroyed (see the header): allocated once and
// left to the end of the process.
struct Registry {
  std::mutex mutex;
  std::map<std::string, Plugin> loaded;
};

Registry& registry() {
  static auto& r = *new Registry;
  return r;
}

std::string registry_file(const std::string& name) {
  return plugin_dir() + "/" + plugin_library::file_name(name);
}

}  // namespace

bool shared_plugin_loaded(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::string prefix = registry_file(name) + ":";
  auto it = r.loaded.lower_bound(prefix);
  return it != r.loaded.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

const OrvellePluginHeader* shared_plugin(const std::string& name, const char* entry_symbol,
                                         std::uint32_t abi_version, std::size_t min_size,
                                         std::string* error) {
  Registry& r = registry();
  auto& loaded = r.loaded;
  std::lock_guard lock(r.mutex);
  const std::string key = registry_file(name) + ":" + entry_symbol;
  if (auto it = loaded.find(key); it != loaded.end()) {
    const Plugin& plugin = it->second;
    // The same file and entry under another interface version or a larger table is refused as a
    // fresh load would refuse it.
    const OrvellePluginHeader* header = plugin.header();
    if (header->abi_version == abi_version && header->struct_size >= min_size) return header;
    if (error) *error = "plugin " + name + " is loaded with another interface";
    return nullptr;
  }
  Plugin plugin = Plugin::load(name, entry_symbol, abi_version, min_size);
  if (!plugin) {
    if (error) *error = plugin.error();
    return nullptr;
  }
  return loaded.emplace(key, std::move(plugin)).first->second.header();
}

}  // namespace orvelle
