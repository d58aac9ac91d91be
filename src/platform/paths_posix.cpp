#include "platform/paths.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#ifndef ORVELLE_BUNDLED
#define ORVELLE_BUNDLED 0
#endif

namespace orvelle {

std::string executable_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec) return exe.parent_path().string();
  // A program file replaced while it runs (a package upgrade) leaves the link naming
  // "/usr/bin/orvelle-agent (deleted)": its folder, where the new files are, is still the one.
  std::string link = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  constexpr std::string_view deleted = " (deleted)";
  if (link.size() > deleted.size() && link.ends_with(deleted))
    link.resize(link.size() - deleted.size());
  const std::filesystem::path dir =
      std::filesystem::canonical(std::filesystem::path(link).parent_path(), ec);
  return ec ? std::string() : dir.string();
}

std::optional<std::string> install_dir() {
  if constexpr (ORVELLE_BUNDLED) {
    std::string dir = executable_dir();
    if (!dir.empty()) return dir;
  }
  return std::nullopt;
}

}  // namespace orvelle
