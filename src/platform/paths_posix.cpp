#include "platform/paths.h"

#include <filesystem>
#include <system_error>

#ifndef ORVELLE_BUNDLED
#define ORVELLE_BUNDLED 0
#endif

namespace orvelle {

std::string executable_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

std::optional<std::string> install_dir() {
  if constexpr (ORVELLE_BUNDLED) {
    std::string dir = executable_dir();
    if (!dir.empty()) return dir;
  }
  return std::nullopt;
}

}  // namespace orvelle
