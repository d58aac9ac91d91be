// Users, company and tracking policy of the development server, read from a small TOML file that
// can be edited while the server runs: the next request after a change sees the new contents.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvelle::devserver {

struct User {
  std::string username;
  std::string name;  // display name; the username when the file gives none
  std::string role;
  std::string password_hash;  // empty: this user can only use issued tokens
  // Effective policy: built-in defaults, then the file's [policy], then the user's own [policy].
  // Members: private_allowed, idle_threshold, screenshots{enabled, blur, random, interval}, rules.
  nlohmann::json policy;
};

struct Directory {
  std::string company;
  std::map<std::string, User> users;

  const User* find(const std::string& username) const;
};

// Parses the file's text. Throws std::runtime_error naming the offending entry.
Directory parse_directory(const std::string& toml_text);

// Usernames are plain tokens so that they are safe in files, logs and HTML alike.
bool valid_username(const std::string& username);

// TOML text of one [[users]] entry, ready to be appended to the file.
std::string user_entry_toml(const std::string& username, const std::string& name,
                            const std::string& role, const std::string& password_hash);

// The file as last read successfully. A file that disappears or stops parsing keeps the last good
// contents in force (and says so on stderr) so that a half-saved edit does not lock everyone out.
class UserDirectory {
 public:
  explicit UserDirectory(std::filesystem::path path);
  // Reads the file now; throws when it exists but cannot be parsed.
  void load();
  std::shared_ptr<const Directory> current();
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Stamp {
    std::filesystem::file_time_type mtime;
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp() const;

  std::filesystem::path path_;
  std::mutex mutex_;
  std::shared_ptr<const Directory> dir_;
  std::optional<Stamp> seen_;
};

}  // namespace orvelle::devserver
