// On Linux and macOS the environment is the system's proxy setting, and libcurl reads it itself.
#include "platform/proxy_setting.h"

namespace orvelle {

std::optional<ManualProxy> manual_proxy_setting() {
  return std::nullopt;
}

}  // namespace orvelle
