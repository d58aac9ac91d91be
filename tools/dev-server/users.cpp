#include "users.h"

#include <toml++/toml.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace orvelle::devserver {
namespace {

using nlohmann::json;

json default_policy() {
  return {
      {"private_allowed", true},
      {"idle_threshold", 180},
      {"screenshots", {{"enabled", true}, {"blur", false}, {"random", true}, {"interval", 300}}},
      {"rules", json::object()}};
}

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + ": " + what);
}

void check_number(const json& v, const std::string& where) {
  if (!v.is_number() || v.get<double>() < 0) fail(where, "expected a number >= 0");
}

void check_bool(const json& v, const std::string& where) {
  if (!v.is_boolean()) fail(where, "expected true or false");
}

// A typo in a policy key would otherwise be ignored silently, which is worse than an error.
void check_policy(const json& p, const std::string& where) {
  if (!p.is_object()) fail(where, "expected a table");
  for (const auto& [key, v] : p.items()) {
    const std::string at = where + "." + key;
    if (key == "private_allowed") {
      check_bool(v, at);
    } else if (key == "idle_threshold") {
      check_number(v, at);
    } else if (key == "screenshots") {
      if (!v.is_object()) fail(at, "expected a table");
      for (const auto& [sk, sv] : v.items()) {
        if (sk == "interval") {
          check_number(sv, at + ".interval");
        } else if (sk == "enabled" || sk == "blur" || sk == "random") {
          check_bool(sv, at + "." + sk);
        } else {
          fail(at + "." + sk, "unknown setting");
        }
      }
    } else if (key == "rules") {
      if (!v.is_object()) fail(at, "expected a table of string arrays");
      for (const auto& [rk, rv] : v.items()) {
        if (!rv.is_array()) fail(at + "." + rk, "expected an array of strings");
        for (const auto& needle : rv) {
          if (!needle.is_string()) fail(at + "." + rk, "expected an array of strings");
        }
      }
    } else {
      fail(at, "unknown setting");
    }
  }
}

std::string optional_string(const json& t, const char* key, const std::string& where) {
  if (!t.contains(key)) return {};
  if (!t[key].is_string()) fail(where + "." + key, "expected a string");
  return t[key].get<std::string>();
}

// Basic TOML string with every character that needs it escaped.
std::string toml_quote(const std::string& s) {
  std::ostringstream out;
  out << toml::value<std::string>(s);
  return out.str();
}

}  // namespace

const User* Directory::find(const std::string& username) const {
  auto it = users.find(username);
  return it == users.end() ? nullptr : &it->second;
}

bool valid_username(const std::string& username) {
  if (username.empty() || username.size() > 64) return false;
  for (char c : username) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

Directory parse_directory(const std::string& toml_text) {
  toml::table table;
  try {
    table = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << "line " << e.source().begin.line << ": " << e.description();
    throw std::runtime_error(msg.str());
  }
  // toml++ renders JSON faithfully, which lets one nlohmann value carry the policy tables.
  std::ostringstream as_json;
  as_json << toml::json_formatter{table};
  const json doc = json::parse(as_json.str());

  Directory dir;
  dir.company = optional_string(doc, "company", "company");
  json base = default_policy();
  if (doc.contains("policy")) {
    check_policy(doc["policy"], "policy");
    base.merge_patch(doc["policy"]);
  }
  for (const auto& [key, v] : doc.items()) {
    if (key != "company" && key != "policy" && key != "users") fail(key, "unknown setting");
  }
  if (!doc.contains("users")) return dir;
  if (!doc["users"].is_array()) fail("users", "expected [[users]] entries");
  std::size_t index = 0;
  for (const auto& entry : doc["users"]) {
    const std::string where = "users[" + std::to_string(index++) + "]";
    if (!entry.is_object()) fail(where, "expected a table");
    User u;
    u.username = optional_string(entry, "username", where);
    if (!valid_username(u.username)) {
      fail(where + ".username", "1 to 64 of the characters A-Z a-z 0-9 . _ - @");
    }
    u.name = optional_string(entry, "name", where);
    if (u.name.empty()) u.name = u.username;
    u.role = optional_string(entry, "role", where);
    if (u.role.empty()) u.role = "employee";
    u.password_hash = optional_string(entry, "password", where);
    u.policy = base;
    if (entry.contains("policy")) {
      check_policy(entry["policy"], where + ".policy");
      u.policy.merge_patch(entry["policy"]);
    }
    for (const auto& [key, v] : entry.items()) {
      if (key != "username" && key != "name" && key != "role" && key != "password" &&
          key != "policy") {
        fail(where + "." + key, "unknown setting");
      }
    }
    if (dir.users.count(u.username)) fail(where + ".username", "duplicate user " + u.username);
    dir.users.emplace(u.username, std::move(u));
  }
  return dir;
}

std::string user_entry_toml(const std::string& username, const std::string& name,
                            const std::string& role, const std::string& password_hash) {
  return "\n[[users]]\nusername = " + toml_quote(username) + "\nname = " + toml_quote(name) +
         "\nrole = " + toml_quote(role) + "\npassword = " + toml_quote(password_hash) + "\n";
}

UserDirectory::UserDirectory(std::filesystem::path path)
    : path_(std::move(path)), dir_(std::make_shared<Directory>()) {}

std::optional<UserDirectory::Stamp> UserDirectory::stamp() const {
  std::error_code ec;
  Stamp s;
  s.mtime = std::filesystem::last_write_time(path_, ec);
  if (ec) return std::nullopt;
  s.size = std::filesystem::file_size(path_, ec);
  if (ec) return std::nullopt;
  return s;
}

void UserDirectory::load() {
  std::lock_guard lock(mutex_);
  auto now = stamp();
  seen_ = now;
  if (!now) {
    dir_ = std::make_shared<Directory>();
    return;
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error(path_.string() + ": cannot read");
  std::stringstream text;
  text << in.rdbuf();
  try {
    dir_ = std::make_shared<Directory>(parse_directory(text.str()));
  } catch (const std::exception& e) {
    throw std::runtime_error(path_.string() + ": " + e.what());
  }
}

std::shared_ptr<const Directory> UserDirectory::current() {
  {
    std::lock_guard lock(mutex_);
    auto now = stamp();
    if (!now || now == seen_) return dir_;
  }
  try {
    load();
    std::cerr << "orvelle-dev-server: reloaded " << path_.string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "orvelle-dev-server: keeping the previous users and policy; " << e.what() << "\n";
  }
  std::lock_guard lock(mutex_);
  return dir_;
}

}  // namespace orvelle::devserver
