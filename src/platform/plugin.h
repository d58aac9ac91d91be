// Loading our plugins: shared objects found by name in one directory, each exporting a table that
// starts with an OrvellePluginHeader (platform/plugin_abi.h). One loader serves every plugin
// (screen capture, the GTK user interface, tray back ends, the Tk sign-in window), so they all fail
// the same way: an empty handle that says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/plugin_abi.h"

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
  // local to it), calls its entry function `entry_symbol`, and accepts its table only when the
  // table's version is `abi_version`, its size is at least `min_size` (normally sizeof the table
  // the caller knows) and the plugin says it is available here. Never throws for a plugin that
  // cannot be used: the handle is then empty and error() says why.
  [[nodiscard]] static Plugin load(const std::string& name, const char* entry_symbol,
                                   std::uint32_t abi_version, std::size_t min_size);
  // A table compiled into the executable (a back end that is no library on some system, such
  // as the Windows tray), checked like a loaded plugin's: the same version, size and
  // availability checks, the same empty handle that says why.
  [[nodiscard]] static Plugin built_in(const std::string& name, const OrvellePluginHeader* header,
                                       std::uint32_t abi_version, std::size_t min_size);

  // True when the plugin is loaded and usable.
  explicit operator bool() const { return header_ != nullptr; }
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

}  // namespace orvelle
