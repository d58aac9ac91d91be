#include "agent/agent_config.h"

#include "core/numfmt.h"
#include "core/text.h"
#include "core/toml_json.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef ORVELLE_DEFAULT_SERVER_URL
#error "ORVELLE_DEFAULT_SERVER_URL must be set by the build"
#endif

namespace orvelle {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

std::string parent_of(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// ---------------------------------------------------------------------------------------------
// Reading

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Values other than strings as their TOML text (5, 1.5, true, 2024-01-02, [1, 2]).
std::string to_text(const toml::node& n) {
  if (const auto* s = n.as_string()) return s->get();
  std::ostringstream out;
  n.visit([&out](const auto& v) { out << v; });
  return out.str();
}

bool truthy(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::boolean:
      return n.as_boolean()->get();
    case toml::node_type::integer:
      return n.as_integer()->get() != 0;
    case toml::node_type::floating_point:
      return n.as_floating_point()->get() != 0.0;
    case toml::node_type::string:
      return !n.as_string()->get().empty();
    case toml::node_type::array:
      return !n.as_array()->empty();
    case toml::node_type::table:
      return !n.as_table()->empty();
    default:
      return true;
  }
}

const char* type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "value";
  }
}

// Reads one settings file's keys into a record; conversion failures name the file and key.
class UserFileReader {
 public:
  UserFileReader(const std::string& path, const toml::table& section)
      : path_(path), section_(section) {}

  const toml::node* get(const char* key) const { return section_.get(key); }

  double to_float(const char* key, const toml::node& n) const {
    if (std::optional<double> v = toml_as_double(n)) return *v;
    fail(key, n, "a number");
  }

  long long to_int(const char* key, const toml::node& n) const {
    if (std::optional<long long> v = toml_as_integer(n)) return *v;
    fail(key, n, "a whole number");
  }

  [[noreturn]] void fail(const char* key, const toml::node& n, const char* wanted) const {
    const auto& at = n.source().begin;
    std::ostringstream value;  // TOML's own text, strings quoted
    n.visit([&value](const auto& v) { value << v; });
    throw SettingsError(fmt::format("{}: {} must be {}, got {} {} (line {}, column {})", path_, key,
                                    wanted, type_name(n), value.str(), at.line, at.column));
  }

 private:
  const std::string& path_;
  const toml::table& section_;
};

void apply_user_file(AgentConfig& cfg, const std::string& path, const userdirs::Env& env) {
  const FileRead file = read_file(path);
  if (!file.ok) throw SettingsError(fmt::format("{}: {}", path, file.error));

  toml::table doc;
  try {
    doc = toml::parse(file.bytes, path);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    throw SettingsError(
        fmt::format("{}: {} (line {}, column {})", path, e.description(), at.line, at.column));
  }

  const toml::table* section = &doc;
  if (const toml::node* agent = doc.get("agent")) {
    section = agent->as_table();
    if (!section) {
      throw SettingsError(
          fmt::format("{}: \"agent\" must be a table, got {}", path, type_name(*agent)));
    }
  }
  const UserFileReader r(path, *section);

  // Build into a copy so that a failure leaves nothing half applied.
  AgentConfig out(cfg);
  if (auto* n = r.get("server_url")) out.server_url = to_text(*n);
  if (auto* n = r.get("api_token")) out.api_token = to_text(*n);
  if (auto* n = r.get("poll_interval")) out.poll_interval = r.to_float("poll_interval", *n);
  if (auto* n = r.get("idle_threshold")) out.idle_threshold = r.to_float("idle_threshold", *n);
  if (auto* n = r.get("screenshots_enabled")) out.screenshots_enabled = truthy(*n);
  if (auto* n = r.get("gnome_screencast")) out.gnome_screencast = truthy(*n);
  if (auto* n = r.get("screenshot_interval")) {
    out.screenshot_interval = r.to_float("screenshot_interval", *n);
  }
  if (auto* n = r.get("screenshot_max_width")) {
    out.screenshot_max_width = r.to_int("screenshot_max_width", *n);
  }
  if (auto* n = r.get("flush_interval")) out.flush_interval = r.to_float("flush_interval", *n);
  if (auto* n = r.get("batch_size")) out.batch_size = r.to_int("batch_size", *n);
  if (auto* n = r.get("buffer_path")) out.buffer_path = userdirs::expand_path(to_text(*n), env);
  if (auto* n = r.get("shots_dir")) out.shots_dir = userdirs::expand_path(to_text(*n), env);

  // An absent or empty rules entry means the built-in rules alone.
  const toml::node* rules = doc.get("rules");
  if (rules && truthy(*rules)) {
    const toml::table* table = rules->as_table();
    if (!table) {
      throw SettingsError(
          fmt::format("{}: \"rules\" must be a table, got {}", path, type_name(*rules)));
    }
    out.rules = merge_rules(toml_to_json(*table));
  } else {
    out.rules = merge_rules();
  }
  out.config_path = path;
  cfg = out;
}

// ---------------------------------------------------------------------------------------------
// Writing

// A TOML basic string. Backslash and double quote are escaped; so is every control character
// other than tab, which a basic string cannot hold raw, so a saved file always loads again.
std::string quoted(const std::string& value) {
  const std::string s = text::sanitize_utf8(value);
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string settings_text(const AgentConfig& cfg) {
  const char* eol = userdirs::system_name() == "Windows" ? "\r\n" : "\n";
  std::string out;
  auto line = [&](const std::string& l) {
    out += l;
    out += eol;
  };
  line("# Auto-saved by orvelle \u2014 do not share this file");
  line("[agent]");
  line("server_url = " + quoted(cfg.server_url));
  line("api_token = " + quoted(cfg.api_token));
  line("poll_interval = " + format_float(cfg.poll_interval));
  line("idle_threshold = " + format_float(cfg.idle_threshold));
  line(std::string("screenshots_enabled = ") + (cfg.screenshots_enabled ? "true" : "false"));
  line("screenshot_interval = " + format_float(cfg.screenshot_interval));
  line("flush_interval = " + format_float(cfg.flush_interval));
  line("buffer_path = " + quoted(cfg.buffer_path));
  line("shots_dir = " + quoted(cfg.shots_dir));
  // Only when the user turned it on, so that a sign-in that rewrites the file keeps it.
  if (cfg.gnome_screencast) line("gnome_screencast = true");
  return out;
}

// The file carries the API token: it is owner-only from the moment it is opened.
void write_settings_file(const std::string& path, const std::string& content) {
  try {
    write_private_file(path, content);
  } catch (const std::system_error& e) {
    throw SettingsError(
        fmt::format("cannot write settings file {}: {}", path, errno_text(e.code().value())));
  }
}

}  // namespace

// The platform reports the failure; the settings name it in their own words.
void make_private_dirs(const std::string& dir) {
  try {
    create_private_dirs(dir);
  } catch (const std::system_error& e) {
    throw SettingsError(
        fmt::format("cannot create directory {}: {}", dir, errno_text(e.code().value())));
  }
}

// -----------------------------------------------------------------------------------------------
// Where the files are

std::string DEFAULT_SERVER_URL() {
  return ORVELLE_DEFAULT_SERVER_URL;
}
std::string DEFAULT_BUFFER_PATH(const userdirs::Env& env) {
  return userdirs::join(userdirs::data_dir("orvelle", env), "agent-buffer.db", env);
}
std::string DEFAULT_SHOTS_DIR(const userdirs::Env& env) {
  return userdirs::join(userdirs::data_dir("orvelle", env), "agent-shots", env);
}
std::string USER_CONFIG_PATH(const userdirs::Env& env) {
  return userdirs::join(userdirs::config_dir("orvelle", env), "agent.toml", env);
}
std::string LOCK_PATH(const userdirs::Env& env) {
  return userdirs::join(userdirs::data_dir("orvelle", env), "agent.lock", env);
}
std::string QUIT_REQUEST_PATH(const userdirs::Env& env) {
  return userdirs::join(userdirs::data_dir("orvelle", env), "quit-request", env);
}
std::string LOG_PATH(const userdirs::Env& env) {
  return userdirs::join(userdirs::log_dir("orvelle", env), "agent.log", env);
}

std::string AgentConfig::categorize(const std::string& app, const std::string& title,
                                    const std::string& url) const {
  static const Rules none;
  return orvelle::categorize(rules ? *rules : none, app, title, url);
}

// -----------------------------------------------------------------------------------------------
// Directories and files

void ensure_data_dirs(const AgentConfig* cfg, const userdirs::Env& env) {
  make_private_dirs(parent_of(USER_CONFIG_PATH(env)));
  make_private_dirs(parent_of(LOCK_PATH(env)));
  if (cfg) {
    make_private_dirs(parent_of(cfg->buffer_path));
    make_private_dirs(cfg->shots_dir);
  }
}

std::vector<std::string> _defaults_paths(const userdirs::Env& e) {
  std::vector<std::string> out;
  if (auto dir = install_dir()) out.push_back(userdirs::join(*dir, "defaults.toml", e));
  if (e.system == "Windows") {
    auto var = [&](const char* name) -> std::optional<std::string> {
      auto v = e.getenv ? e.getenv(name) : std::nullopt;
      if (v && v->empty()) return std::nullopt;
      return v;
    };
    if (auto pd = var("PROGRAMDATA")) {
      out.push_back(userdirs::join(userdirs::join(*pd, "orvelle", e), "defaults.toml", e));
    }
    if (auto la = var("LOCALAPPDATA")) {
      out.push_back(userdirs::join(userdirs::join(userdirs::join(*la, "Programs", e), "orvelle", e),
                                   "defaults.toml", e));
    }
  } else {
    out.push_back("/etc/orvelle/defaults.toml");
  }
  return out;
}

void _apply_defaults_file(AgentConfig& cfg, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (!is_regular_file(path)) continue;
    const FileRead file = read_file(path);
    if (!file.ok) continue;
    toml::table doc;
    try {
      doc = toml::parse(file.bytes, path);
    } catch (const toml::parse_error&) {
      continue;
    }
    const toml::table* section = &doc;
    if (const toml::node* agent = doc.get("agent")) {
      section = agent->as_table();
      if (!section) continue;
    }
    if (const toml::node* url = section->get("server_url"); url && truthy(*url)) {
      cfg.server_url = to_text(*url);
    }
    return;
  }
}

std::vector<std::string> _candidate_paths(const userdirs::Env& e) {
  std::error_code ec;
  const std::string cwd = fs::current_path(ec).string();
  const std::string home = userdirs::home_dir(e);
  const char* sep = e.system == "Windows" ? "\\" : "/";
  auto j = [&](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out = out.empty() ? p : userdirs::join(out, p, e);
    return out;
  };
  return {
      j({cwd, "agent.toml"}),
      j({cwd, "config.toml"}),
      USER_CONFIG_PATH(e),
      j({home, ".config", "orvelle", "agent.toml"}),
      j({home, ".config", "quillmoor", "agent.toml"}),
      j({sep + std::string("etc"), "orvelle", "agent.toml"}),
      j({sep + std::string("etc"), "quillmoor", "agent.toml"}),
  };
}

void _apply_env(AgentConfig& cfg, const userdirs::Env& e) {
  auto var = [&](const char* name) -> std::optional<std::string> {
    auto v = e.getenv ? e.getenv(name) : std::nullopt;
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  if (auto v = var("ORVELLE_SERVER_URL")) cfg.server_url = *v;
  if (auto v = var("QUILLMOOR_SERVER_URL")) cfg.server_url = *v;
  if (auto v = var("ORVELLE_API_TOKEN")) cfg.api_token = *v;
  if (auto v = var("QUILLMOOR_API_TOKEN")) cfg.api_token = *v;
}

AgentConfig load_agent_config(const std::optional<std::string>& path, const userdirs::Env& env,
                              const std::optional<std::vector<std::string>>& defaults_paths) {
  AgentConfig cfg;
  cfg.buffer_path = DEFAULT_BUFFER_PATH(env);
  cfg.shots_dir = DEFAULT_SHOTS_DIR(env);
  _apply_defaults_file(cfg, defaults_paths ? *defaults_paths : _defaults_paths(env));

  std::string chosen;
  if (path) {
    chosen = *path;
  } else {
    for (const auto& candidate : _candidate_paths(env)) {
      if (is_regular_file(candidate)) {
        chosen = candidate;
        break;
      }
    }
  }
  if (is_regular_file(chosen)) apply_user_file(cfg, chosen, env);

  _apply_env(cfg, env);
  if (cfg.config_path.empty()) cfg.config_path = USER_CONFIG_PATH(env);
  return cfg;
}

std::string save_agent_config(AgentConfig& cfg, const std::optional<std::string>& path) {
  std::string dest;
  if (path && !path->empty()) {
    dest = *path;
  } else if (!cfg.config_path.empty()) {
    dest = cfg.config_path;
  } else {
    dest = USER_CONFIG_PATH();
  }
  make_private_dirs(parent_of(dest));
  write_settings_file(dest, settings_text(cfg));
  cfg.config_path = dest;
  return dest;
}

void clear_saved_token(AgentConfig* cfg, const userdirs::Env& env) {
  std::optional<AgentConfig> loaded;
  if (!cfg) {
    loaded.emplace(load_agent_config(std::nullopt, env));
    cfg = &*loaded;
  }
  cfg->api_token.clear();
  save_agent_config(*cfg, cfg->config_path);
}

}  // namespace orvelle
