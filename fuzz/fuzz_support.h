// What the fuzz targets share: an invariant check that stops the run (libFuzzer then keeps the
// input as a crash), and a private scratch directory with an environment that points every
// per-user directory into it, so a target that reads or writes settings files never sees the real
// user's files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "core/userdirs.h"

// An invariant of the code under test; a failure is a finding, not a skipped input.
#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace orvelle::fuzz {

inline void remove_scratch_dir();

// A directory of this process's own under the temporary directory, removed at exit. Created on
// first use; the same for the whole run.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (base.empty()) base = "/tmp";
    std::string tmpl = base + "/orvelle-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return tmpl;
  }();
  // Registered once `dir` is complete, so it runs before `dir` is destroyed.
  [[maybe_unused]] static const bool cleanup = std::atexit(remove_scratch_dir) == 0;
  return dir;
}

inline void remove_scratch_dir() {
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
}

// A Linux environment whose home and XDG directories all lie in the scratch directory, plus the
// given variables.
inline userdirs::Env scratch_env(std::map<std::string, std::string> vars = {}) {
  const std::string home = scratch_dir() + "/home";
  vars.emplace("HOME", home);
  vars.emplace("XDG_CONFIG_HOME", home + "/.config");
  vars.emplace("XDG_DATA_HOME", home + "/.local/share");
  userdirs::Env env;
  env.system = "Linux";
  env.getenv = [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.account_home = [home] { return home; };
  env.user_home = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  return env;
}

}  // namespace orvelle::fuzz
