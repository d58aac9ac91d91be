// Per-user data, settings and log directories on Windows, macOS and Linux, path expansion and the
// database URL form of a path. Nothing here creates anything.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvelle::userdirs {

// What the rules depend on, injectable so that all three systems' rules are testable on Linux.
struct Env {
  std::string system;  // "Windows", "Darwin", "Linux", ...
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // The account database's home (used when HOME is unset on POSIX); empty when unknown.
  std::function<std::string()> account_home;
  // Home directory of a named user for "~name"; absent when the system cannot tell.
  std::function<std::optional<std::string>(const std::string&)> user_home;
};

// The running process's system and environment.
const Env& process_env();
// The running system's name as the facade compares it ("Linux", "Windows", "Darwin", ...).
std::string system_name();

std::string home_dir(const Env& env = process_env());
std::string data_dir(const std::string& app = "orvelle", const Env& env = process_env());
std::string config_dir(const std::string& app = "orvelle", const Env& env = process_env());
// Where the program's logs go: $XDG_STATE_HOME/app (default ~/.local/state/app) on Linux and the
// other Unix systems, ~/Library/Logs/app on macOS, and the local (not roaming) data folder on
// Windows, %LOCALAPPDATA%\orvelle, since a log belongs to this machine.
std::string log_dir(const std::string& app = "orvelle", const Env& env = process_env());
// Joins with the system's separator (backslash on Windows).
std::string join(const std::string& a, const std::string& b, const Env& env = process_env());

std::string expand_path(const std::string& path, const Env& env = process_env());
std::string sqlite_uri(const std::string& db_path, const Env& env = process_env());

}  // namespace orvelle::userdirs
