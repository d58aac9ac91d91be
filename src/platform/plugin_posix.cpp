// The plugin loader on POSIX systems: dlopen and dlsym.
#include <dlfcn.h>

#include "platform/plugin_library.h"

namespace orvelle::plugin_library {
namespace {

std::string last_dl_error(const std::string& fallback) {
  const char* e = dlerror();
  return e && *e ? std::string(e) : fallback;
}

}  // namespace

std::string file_name(const std::string& name) {
  return "liborvelle-" + name + ".so";
}

void* open(const std::string& path, std::string& error) {
  dlerror();
  // RTLD_NOW: a plugin whose toolkit library is missing fails here, with the loader's message,
  // not later in the middle of a call. RTLD_LOCAL: two plugins' toolkits never see each other.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) error = last_dl_error("cannot load " + path);
  return library;
}

void* find(void* library, const char* symbol, const std::string& path, std::string& error) {
  dlerror();
  void* address = dlsym(library, symbol);
  if (!address) error = last_dl_error(path + ": undefined symbol: " + symbol);
  return address;
}

void close(void* library) noexcept {
  dlclose(library);
}

// Every plugin of these systems is a library of its own.
const OrvellePluginHeader* built_in(const std::string&, const char*) {
  return nullptr;
}

}  // namespace orvelle::plugin_library
