#include "platform/env.h"

#include <cstdlib>

namespace orvelle {

bool set_env(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

void unset_env(const std::string& name) {
  ::unsetenv(name.c_str());
}

}  // namespace orvelle
