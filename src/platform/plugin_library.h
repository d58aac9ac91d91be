// The system's share of the plugin loader (platform/plugin.h): opening a shared library, finding
// its entry function and closing it. One source per system: plugin_posix.cpp (dlopen) and
// plugin_win.cpp (LoadLibraryW). Internal to the loader and to the Quartz binding (quartz.cpp),
// which opens the macOS system frameworks through it.
#pragma once

#include <string>

#include "plugin_abi/plugin_abi.h"

namespace orvelle::plugin_library {

// The file of plugin `name` in the plugin directory: liborvelle-<name>.so, or .dll on Windows.
std::string file_name(const std::string& name);
// Loads the library at `path` with every symbol resolved at once; nullptr with `error` set to the
// system's message when it cannot be loaded.
void* open(const std::string& path, std::string& error);
// The address of `symbol` in `library`; nullptr with `error` set when it is missing.
void* find(void* library, const char* symbol, const std::string& path, std::string& error);
void close(void* library) noexcept;
// The table of a plugin linked into this build instead of shipped as a library, by the name and
// entry it would have as one; nullptr for any other (and everywhere but Windows).
const OrvellePluginHeader* built_in(const std::string& name, const char* entry_symbol);

}  // namespace orvelle::plugin_library
