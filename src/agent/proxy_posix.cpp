// On Linux the environment is the system's proxy setting, and libcurl reads it itself.
#include "agent/proxy.h"

namespace orvelle {

std::optional<std::string> system_proxy(std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace orvelle
