#include "core/userdirs.h"

#include "core/text.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#else
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace orvelle::userdirs {
namespace {

namespace fs = std::filesystem;

bool is_windows(const Env& env) {
  return env.system == "Windows";
}

// Set and non-empty: the directory variables treat an empty value as absent.
std::optional<std::string> nonempty_var(const Env& env, const std::string& name) {
  auto v = env.getenv ? env.getenv(name) : std::nullopt;
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool is_separator(char c, const Env& env) {
  return c == '/' || (is_windows(env) && c == '\\');
}

#ifdef _WIN32
std::string native_system_name() {
  return "Windows";
}
// The wide environment, as UTF-8: the narrow getenv would hand out the ANSI code page's version
// of a profile path such as C:\Users\Jürgen.
std::optional<std::string> native_getenv(const std::string& name) {
  const std::u16string wide_name = text::to_utf16(name);
  const wchar_t* v = _wgetenv(std::wstring(wide_name.begin(), wide_name.end()).c_str());
  if (!v) return std::nullopt;
  const std::wstring value(v);
  return text::from_utf16(std::u16string(value.begin(), value.end()));
}
std::string native_account_home() {
  return {};
}
std::optional<std::string> native_user_home(const std::string&) {
  return std::nullopt;
}
#else
std::string native_system_name() {
  struct utsname u {};
  if (uname(&u) != 0) return "Linux";
  return u.sysname;
}

std::optional<std::string> native_getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<char> pw_buffer() {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(n > 0 ? static_cast<std::size_t>(n) : 16384);
}

std::string native_account_home() {
  std::vector<char> buf = pw_buffer();
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !result->pw_dir)
    return {};
  return result->pw_dir;
}

std::optional<std::string> native_user_home(const std::string& user) {
  std::vector<char> buf = pw_buffer();
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &result) != 0 || !result ||
      !result->pw_dir)
    return std::nullopt;
  return std::string(result->pw_dir);
}
#endif

std::string windows_folder_for_data(const std::string& app) {
  if (app == "orvelle" || app == "quillmoor") return "orvelle";
  if (app == "quillmoor-server") return "orvelle-Server";
  return app;
}

std::string windows_folder_for_config(const std::string& app) {
  if (app == "orvelle" || app == "quillmoor") return "orvelle";
  return app;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string expand_tilde(const std::string& path, const Env& env) {
  if (path.empty() || path[0] != '~') return path;
  std::size_t end = 1;
  while (end < path.size() && !is_separator(path[end], env)) ++end;
  std::optional<std::string> home;
  if (end == 1) {
    home = home_dir(env);
  } else if (env.user_home) {
    home = env.user_home(path.substr(1, end - 1));
  }
  if (!home) return path;
  // A home with a trailing separator must not double it before the rest of the path.
  std::string h = *home;
  while (h.size() > 1 && is_separator(h.back(), env)) h.pop_back();
  std::string out = h + path.substr(end);
  return out.empty() ? std::string(1, is_windows(env) ? '\\' : '/') : out;
}

// $NAME, ${NAME} and, on Windows, %NAME%; a value is not scanned again and an unset variable stays
// exactly as written.
std::string expand_vars(const std::string& s, const Env& env) {
  const bool windows = is_windows(env);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto lookup = [&](const std::string& name) {
    return env.getenv ? env.getenv(name) : std::optional<std::string>{};
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '$' && i + 1 < s.size()) {
      if (s[i + 1] == '{') {
        const std::size_t close = s.find('}', i + 2);
        if (close != std::string::npos && close > i + 2) {
          const auto value = lookup(s.substr(i + 2, close - i - 2));
          if (value) {
            out += *value;
          } else {
            out.append(s, i, close + 1 - i);
          }
          i = close + 1;
          continue;
        }
      } else if (is_name_char(s[i + 1])) {
        std::size_t end = i + 1;
        while (end < s.size() && is_name_char(s[end])) ++end;
        const auto value = lookup(s.substr(i + 1, end - i - 1));
        if (value) {
          out += *value;
        } else {
          out.append(s, i, end - i);
        }
        i = end;
        continue;
      }
    } else if (windows && c == '%') {
      const std::size_t close = s.find('%', i + 1);
      if (close != std::string::npos && close > i + 1) {
        const auto value = lookup(s.substr(i + 1, close - i - 1));
        if (value) {
          out += *value;
          i = close + 1;
          continue;
        }
        // Unset: keep the first '%' and look again from the second, which may open a reference.
        out.append(s, i, close - i);
        i = close;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::string system_name() {
  return native_system_name();
}

const Env& process_env() {
  static const Env env{
      native_system_name(),
      [](const std::string& name) { return native_getenv(name); },
      [] { return native_account_home(); },
      [](const std::string& user) { return native_user_home(user); },
  };
  return env;
}

std::string home_dir(const Env& env) {
  auto var = [&](const char* name) { return nonempty_var(env, name); };
  if (is_windows(env)) {
    if (auto profile = var("USERPROFILE")) return *profile;
    auto path = var("HOMEPATH");
    auto drive = var("HOMEDRIVE");
    if (path) return drive.value_or("") + *path;
    // Nothing tells the profile: the root of the system drive is the least surprising place.
    return drive.value_or("C:") + "\\";
  }
  if (auto home = var("HOME")) return *home;
  if (env.account_home) {
    std::string h = env.account_home();
    if (!h.empty()) return h;
  }
  // No home at all (a daemon account without a passwd entry): fall back to the root.
  return "/";
}

std::string join(const std::string& a, const std::string& b, const Env& env) {
  if (a.empty()) return b;
  if (is_separator(a.back(), env)) return a + b;
  return a + (is_windows(env) ? "\\" : "/") + b;
}

std::string data_dir(const std::string& app, const Env& env) {
  if (is_windows(env)) {
    std::string base = nonempty_var(env, "LOCALAPPDATA")
                           .value_or(join(join(home_dir(env), "AppData", env), "Local", env));
    return join(base, windows_folder_for_data(app), env);
  }
  if (env.system == "Darwin") {
    return join(join(join(home_dir(env), "Library", env), "Application Support", env), app, env);
  }
  if (auto xdg = nonempty_var(env, "XDG_DATA_HOME")) return join(*xdg, app, env);
  return join(join(join(home_dir(env), ".local", env), "share", env), app, env);
}

std::string config_dir(const std::string& app, const Env& env) {
  if (is_windows(env)) {
    std::string base = nonempty_var(env, "APPDATA")
                           .value_or(join(join(home_dir(env), "AppData", env), "Roaming", env));
    return join(base, windows_folder_for_config(app), env);
  }
  if (env.system == "Darwin") return data_dir(app, env);
  if (auto xdg = nonempty_var(env, "XDG_CONFIG_HOME")) return join(*xdg, app, env);
  return join(join(home_dir(env), ".config", env), app, env);
}

std::string log_dir(const std::string& app, const Env& env) {
  if (is_windows(env)) return data_dir(app, env);
  if (env.system == "Darwin")
    return join(join(join(home_dir(env), "Library", env), "Logs", env), app, env);
  if (auto xdg = nonempty_var(env, "XDG_STATE_HOME")) return join(*xdg, app, env);
  return join(join(join(home_dir(env), ".local", env), "state", env), app, env);
}

std::string expand_path(const std::string& path, const Env& env) {
  return expand_vars(expand_tilde(path, env), env);
}

std::string sqlite_uri(const std::string& db_path, const Env& env) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(expand_path(db_path, env)), ec);
  if (ec) p = fs::path(expand_path(db_path, env));
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  return "sqlite:///" + resolved.generic_string();
}

}  // namespace orvelle::userdirs
