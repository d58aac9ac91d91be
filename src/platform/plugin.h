// Loading our plugins: shared objects found by name in one directory, each exporting a table that
// starts with an OrvellePluginHeader (plugin_abi/plugin_abi.h). One loader serves every plugin
// (screen capture, the GTK user interface, tray back ends, the Tk sign-in window), so they all fail
// the same way: an empty handle that says why. One registry (shared_plugin) owns every plugin the
// process uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin_abi/plugin_abi.h"

namespace orvelle {

// Where plugins live: $ORVELLE_PLUGIN_DIR when set and not empty, else lib/orvelle beside the
// executable's directory (<exe dir>/../lib/orvelle): build/lib/orvelle in the build tree and
// <prefix>/lib/orvelle once installed.
std::string plugin_dir();

// One loaded plugin; the library stays loaded as long as the handle lives. Move-only. Not
// synchronised: share a handle between threads only behind a lock or once it no longer changes.
class Plugin {
 public:
  Plugin() = default;
  Plugin(Plugin&& other) noexcept;
  Plugin& operator=(Plugin&& other) noexcept;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  ~Plugin();

  // Loads <plugin_dir()>/liborvelle-<name>.so (.dll on Windows; symbols resolved at once, kept
  // local to it) or takes the table of a plugin linked into this build under that name (the
  // "win32" tray on Windows), calls its entry function `entry_symbol`, and accepts its table only
  // when the table's version is `abi_version`, its size is at least `min_size` (normally sizeof the
  // table the caller knows) and the plugin says it is available here. Never throws for a plugin
  // that cannot be used: the handle is then empty and error() says why.
  [[nodiscard]] static Plugin load(const std::string& name, const char* entry_symbol,
                                   std::uint32_t abi_version, std::size_t min_size);
  // True when the plugin is loaded and usable.
  explicit operator bool() const { return header_ != nullptr; }
  // The header the table starts with; nullptr for an empty handle.
  const OrvellePluginHeader* header() const { return header_; }
  // The name it was loaded by.
  const std::string& name() const { return name_; }
  // Why an empty handle is empty: the dlerror() text (the system's message on Windows), what is
  // wrong with the plugin ("plugin capture_x11 has interface version 1, this agent needs 2"), or
  // the plugin's own reason for not being available. Empty for a usable plugin.
  const std::string& error() const { return error_; }

  // The plugin's table as the caller's table type, whose first member is the OrvellePluginHeader;
  // nullptr for an empty handle. Valid while this handle (or the one it was moved to) lives.
  template <class T>
  const T* table() const {
    static_assert(offsetof(T, header) == 0, "a plugin table starts with its OrvellePluginHeader");
    return reinterpret_cast<const T*>(header_);
  }

 private:
  void close() noexcept;
  // Takes the table when its checks pass; else records why and lets go of the library.
  void accept(const OrvellePluginHeader* header, std::uint32_t abi_version, std::size_t min_size);

  void* library_ = nullptr;
  const OrvellePluginHeader* header_ = nullptr;
  std::string name_;
  std::string error_;
};

// The registry of the process's plugins: every user of a plugin (screen capture, the tray, the
// countdown overlay, the sign-in windows) gets it here, so a library is opened once however many
// of them use it. One lifetime rule: a plugin that loaded stays loaded, and its table valid, for
// the rest of the process; it is never unloaded nor destroyed, even at exit, because its toolkit
// may run a thread of its own and a detached thread of ours may still call into it then. Plugins
// are told apart by their file (so a changed plugin directory loads afresh) and entry. A failed
// load is not kept: the next call tries again, and `error` (when given) says why it failed.
// Thread-safe.
const OrvellePluginHeader* shared_plugin(const std::string& name, const char* entry_symbol,
                                         std::uint32_t abi_version, std::size_t min_size,
                                         std::string* error);

// True when the registry holds liborvelle-<name>.so (under any entry): its library, and the
// toolkit it brought, are in the process already. Loads nothing. Thread-safe.
bool shared_plugin_loaded(const std::string& name);

// The same, as the caller's table type.
template <class T>
const T* shared_plugin(const std::string& name, const char* entry_symbol, std::uint32_t abi_version,
                       std::string* error) {
  static_assert(offsetof(T, header) == 0, "a plugin table starts with its OrvellePluginHeader");
  return reinterpret_cast<const T*>(
      shared_plugin(name, entry_symbol, abi_version, sizeof(T), error));
}

}  // namespace orvelle
