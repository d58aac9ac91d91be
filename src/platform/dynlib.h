// Run-time loading of our plugins (dlopen), owned by a move-only handle.
#pragma once

#include <optional>
#include <string>

namespace orvelle {

class DynLib {
 public:
  DynLib() = default;
  DynLib(DynLib&& other) noexcept;
  DynLib& operator=(DynLib&& other) noexcept;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;
  ~DynLib();

  // dlopen(path, RTLD_NOW | RTLD_LOCAL). On failure the handle is empty and `error` holds the
  // dlerror() text.
  static DynLib open(const std::string& path, std::string* error);
  // Our plugin "name": lib<name>.so (liborvelle-<name>.so) looked up in plugin_dir().
  static DynLib open_plugin(const std::string& name, std::string* error);

  explicit operator bool() const { return handle_ != nullptr; }
  // dlsym; nullptr with `error` set when missing.
  void* symbol(const char* name, std::string* error = nullptr) const;

 private:
  void* handle_ = nullptr;
};

// Where plugins live: $ORVELLE_PLUGIN_DIR when set, else <executable dir>/../lib/orvelle.
std::string plugin_dir();

}  // namespace orvelle
