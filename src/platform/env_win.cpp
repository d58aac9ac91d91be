#include "platform/env.h"

#include <cstdlib>

#include "platform/win_text.h"

namespace orvelle {

// The C runtime's own wide functions, not SetEnvironmentVariableW: the runtime keeps a copy of
// the environment that getenv reads and child processes inherit, and only these keep it current.
bool set_env(const std::string& name, const std::string& value) {
  return ::_wputenv_s(win::widen(name).c_str(), win::widen(value).c_str()) == 0;
}

void unset_env(const std::string& name) {
  ::_wputenv_s(win::widen(name).c_str(), L"");
}

}  // namespace orvelle
