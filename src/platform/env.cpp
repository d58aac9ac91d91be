#include "platform/env.h"

#include "core/userdirs.h"

namespace orvelle {

// One reader of the environment for the whole program: the one the per-user directories are
// computed from (the wide environment on Windows, converted to UTF-8).
std::optional<std::string> get_env(const std::string& name) {
  return userdirs::process_env().getenv(name);
}

}  // namespace orvelle
