#include "platform/dynlib.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace orvelle {

DynLib::DynLib(DynLib&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynLib::~DynLib() {
  if (handle_) dlclose(handle_);
}

DynLib DynLib::open(const std::string& path, std::string* error) {
  DynLib lib;
  dlerror();
  lib.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle_ && error) {
    const char* e = dlerror();
    *error = e ? e : ("cannot load " + path);
  }
  return lib;
}

DynLib DynLib::open_plugin(const std::string& name, std::string* error) {
  return open(plugin_dir() + "/liborvelle-" + name + ".so", error);
}

void* DynLib::symbol(const char* name, std::string* error) const {
  if (!handle_) {
    if (error) *error = "library not loaded";
    return nullptr;
  }
  dlerror();
  void* p = dlsym(handle_, name);
  if (!p && error) {
    const char* e = dlerror();
    *error = e ? e : (std::string("missing symbol ") + name);
  }
  return p;
}

std::string plugin_dir() {
  if (const char* d = std::getenv("ORVELLE_PLUGIN_DIR"); d && *d) return d;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "lib/orvelle";
  return (exe.parent_path().parent_path() / "lib" / "orvelle").lexically_normal().string();
}

}  // namespace orvelle
