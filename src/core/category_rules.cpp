#include "core/category_rules.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "core/classify_text.h"
#include "core/monitor.h"
#include "core/numfmt.h"
#include "core/text.h"
#include "core/toml_json.h"
#include "core/userdirs.h"

namespace orvelle {

namespace {

using classify_detail::is_ascii;
using classify_detail::is_ascii_lower;
using classify_detail::lower_into;
using classify_detail::trim_view;
using classify_detail::Utf8;

constexpr bool is_ascii_space(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

// A needle as it is compared: trimmed and lower-cased. Borrows the needle itself when it is
// ASCII without capitals (true of all built-in needles), else uses `scratch`. This runs for every
// needle of every sample, hence the single pass before any Unicode work.
std::string_view comparable(const std::string& needle, std::string& scratch) {
  bool plain = true;
  for (char c : needle) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u >= 'A' && u <= 'Z')) {
      plain = false;
      break;
    }
  }
  if (plain) {
    std::string_view t = needle;
    while (!t.empty() && is_ascii_space(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && is_ascii_space(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t;
  }
  Utf8 clean(needle);
  lower_into(scratch, trim_view(clean.view()));
  return scratch;
}

// Which pairs of adjacent bytes occur in a haystack, hashed into 4096 bits. A needle with a pair
// that does not occur cannot occur itself, which rules out most needles before any search.
class PairFilter {
 public:
  void reset(std::string_view hay) {
    bits_.fill(0);
    for (size_t i = 1; i < hay.size(); ++i) set(slot(hay[i - 1], hay[i]));
  }
  bool may_contain(std::string_view needle) const {
    for (size_t i = 1; i < needle.size(); ++i)
      if (!test(slot(needle[i - 1], needle[i]))) return false;
    return true;
  }

 private:
  static unsigned slot(char a, char b) {
    return ((static_cast<unsigned char>(a) & 63u) << 6) | (static_cast<unsigned char>(b) & 63u);
  }
  void set(unsigned s) { bits_[s >> 6] |= uint64_t{1} << (s & 63); }
  bool test(unsigned s) const { return (bits_[s >> 6] >> (s & 63)) & 1; }

  std::array<uint64_t, 64> bits_{};
};

std::string_view without_leading_dots(std::string_view s) {
  size_t i = s.find_first_not_of('.');
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

const RuleList& rules_or_empty(const Rules& rules, std::string_view key) {
  static const RuleList empty;
  for (const auto& [k, list] : rules)
    if (k == key) return list;
  return empty;
}

// Rules arrive as JSON from the server and from TOML; numbers count as their decimal text.
void append_needle(RuleList& list, const nlohmann::ordered_json& v) {
  if (v.is_string()) {
    list.push_back(v.get<std::string>());
  } else if (v.is_number_integer()) {
    list.push_back(v.dump());
  } else if (v.is_number_float()) {
    list.push_back(format_float(v.get<double>()));
  }
}

// The text of a TOML scalar as the record stores it.
std::string toml_text(const toml::node& n, const char* key) {
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return std::to_string(i->get());
  if (auto f = n.as_floating_point()) return format_float(f->get());
  if (n.is_array() || n.is_table()) {
    throw ConfigError(std::string(key) + ": expected a text value");
  }
  // Booleans, dates and times read back as written.
  auto j = toml_to_json(n);
  return j.is_string() ? j.get<std::string>() : j.dump();
}

// The tracker's file takes no booleans for numbers; otherwise numbers read as in every file.
double toml_double(const toml::node& n, const char* key) {
  if (std::optional<double> v = toml_as_double(n); v && !n.is_boolean()) return *v;
  if (auto t = n.as_string()) {
    throw ConfigError(std::string(key) + ": not a number: '" + t->get() + "'");
  }
  throw ConfigError(std::string(key) + ": expected a number");
}

long long toml_integer(const toml::node& n, const char* key) {
  if (std::optional<long long> v = toml_as_integer(n); v && !n.is_boolean()) return *v;
  if (auto f = n.as_floating_point()) {
    throw ConfigError(std::string(key) + ": not an integer: " + format_float(f->get()));
  }
  if (auto t = n.as_string()) {
    throw ConfigError(std::string(key) + ": not an integer: '" + t->get() + "'");
  }
  throw ConfigError(std::string(key) + ": expected an integer");
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

const std::vector<std::string>& VALID_CATEGORIES() {
  static const std::vector<std::string> v = {PRODUCTIVE, UNPRODUCTIVE, NEUTRAL};
  return v;
}

const std::vector<std::string>& VALID_RULE_KEYS() {
  static const std::vector<std::string> v = {PRODUCTIVE, UNPRODUCTIVE, NEUTRAL, SITES_PRODUCTIVE,
                                             SITES_UNPRODUCTIVE};
  return v;
}

// clang-format off
const Rules& DEFAULT_RULES() {
  static const Rules rules = [] {
    RuleList productive = {
        "code", "vim", "nvim", "emacs", "pycharm", "intellij", "sublime", "terminal", "iterm",
        "konsole", "gnome-terminal", "alacritty", "kitty", "windowsterminal", "wt.exe",
        "powershell", "pwsh", "cmd.exe", "jupyter", "docker", "kubectl", "postman", "dbeaver",
        "pgadmin", "libreoffice", "word", "excel", "powerpoint", "winword", "notion", "obsidian",
        "github", "gitlab", "stackoverflow", "jira", "confluence", "outlook", "teams", "slack"};
    // " x.com" is trimmed like every needle before the test, so it matches the bare domain too.
    RuleList unproductive = {
        "youtube", "netflix", "twitch", "hulu", "disney", "facebook", "instagram", "tiktok",
        "reddit", "twitter", " x.com", "steam", "epicgames", "discord", "9gag", "pinterest"};
    return Rules{{PRODUCTIVE, std::move(productive)}, {UNPRODUCTIVE, std::move(unproductive)}};
  }();
  return rules;
}
// clang-format on

const Rules& DEFAULT_SITE_RULES() {
  static const Rules rules = {
      {SITES_PRODUCTIVE,
       {"docs.google.com", "drive.google.com", "github.com", "gitlab.com", "bitbucket.org",
        "stackoverflow.com", "notion.so", "figma.com", "atlassian.net", "linear.app", "slack.com",
        "office.com", "microsoft.com", "chatgpt.com", "claude.ai"}},
      {SITES_UNPRODUCTIVE,
       {"youtube.com", "netflix.com", "facebook.com", "instagram.com", "tiktok.com", "reddit.com",
        "twitter.com", "x.com", "twitch.tv", "pinterest.com", "9gag.com"}},
  };
  return rules;
}

const RuleList* find_rules(const Rules& rules, const std::string& key) {
  for (const auto& [k, list] : rules)
    if (k == key) return &list;
  return nullptr;
}

RulesPtr merge_rules(const nlohmann::ordered_json& user_rules) {
  auto merged = std::make_shared<Rules>();
  for (const auto& entry : DEFAULT_RULES()) merged->push_back(entry);
  for (const auto& entry : DEFAULT_SITE_RULES()) merged->push_back(entry);
  if (!user_rules.is_object()) return merged;

  const auto& keys = VALID_RULE_KEYS();
  for (const auto& [key, value] : user_rules.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    // A lone text is a list of one; any other shape is no list at all and leaves no trace.
    if (!value.is_array() && !value.is_string()) continue;
    RuleList* list = nullptr;
    for (auto& [k, l] : *merged)
      if (k == key) list = &l;
    if (list == nullptr) list = &merged->emplace_back(key, RuleList{}).second;
    if (value.is_array()) {
      for (const auto& v : value) append_needle(*list, v);
    } else if (value.is_string()) {
      append_needle(*list, value);
    }
  }
  return merged;
}

std::string _activity_domain(const std::string& app, const std::string& title,
                             const std::string& url) {
  Utf8 clean(url);
  std::string_view given = trim_view(clean.view());
  if (!given.empty()) return extract_domain(std::string(given));
  return extract_domain(extract_url(app, title));
}

bool _domain_matches(const std::string& domain, const RuleList& needles) {
  thread_local std::string d_buf, n_buf;
  Utf8 clean(domain);
  std::string_view d = clean.view();
  if (!is_ascii_lower(d)) {
    lower_into(d_buf, d);
    d = d_buf;
  }
  d = without_leading_dots(d);
  if (d.empty()) return false;
  for (const auto& needle : needles) {
    std::string_view n = without_leading_dots(comparable(needle, n_buf));
    if (n.empty()) continue;
    // Containment covers an equal domain and a sub-domain ("." + needle at the end) as well.
    if (d.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string categorize(const Rules& rules, const std::string& app, const std::string& title,
                       const std::string& url) {
  std::string domain = _activity_domain(app, title, url);
  if (!domain.empty()) {
    if (_domain_matches(domain, rules_or_empty(rules, SITES_UNPRODUCTIVE))) return UNPRODUCTIVE;
    if (_domain_matches(domain, rules_or_empty(rules, SITES_PRODUCTIVE))) return PRODUCTIVE;
  }

  thread_local std::string haystack, scratch;
  if (is_ascii(app) && is_ascii(title)) {
    haystack.clear();
    haystack.reserve(app.size() + 1 + title.size());
    haystack.append(app).push_back(' ');
    haystack.append(title);
    for (char& c : haystack)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  } else {
    haystack = text::lower(app + " " + title);
  }

  thread_local PairFilter pairs;
  pairs.reset(haystack);

  // Unproductive keywords are tried first so that a distraction inside a work tool counts as one.
  for (const char* key : {UNPRODUCTIVE, PRODUCTIVE}) {
    for (const auto& needle : rules_or_empty(rules, key)) {
      // An empty needle occurs in every haystack, as in any substring test.
      std::string_view n = comparable(needle, scratch);
      if (pairs.may_contain(n) && haystack.find(n) != std::string::npos) return key;
    }
  }
  return NEUTRAL;
}

std::string DEFAULT_DB_PATH() {
  static const std::string path = userdirs::join(userdirs::data_dir("quillmoor"), "quillmoor.db");
  return path;
}

std::string Config::categorize(const std::string& app, const std::string& title,
                               const std::string& url) const {
  static const Rules empty;
  return orvelle::categorize(rules ? *rules : empty, app, title, url);
}

std::vector<std::string> default_config_paths() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  const std::string name = "config.toml";
  return {
      cwd.empty() ? name : userdirs::join(cwd, name),
      userdirs::join(userdirs::config_dir("orvelle"), name),
      userdirs::join(userdirs::config_dir("quillmoor"), name),
      userdirs::join(userdirs::join(userdirs::join(userdirs::home_dir(), ".config"), "quillmoor"),
                     name),
  };
}

Config load_config(const std::optional<std::string>& path) {
  Config cfg;
  cfg.rules = merge_rules();

  std::optional<std::string> candidate = path;
  if (!candidate) {
    for (const auto& p : default_config_paths()) {
      if (is_regular_file(p)) {
        candidate = p;
        break;
      }
    }
  }
  if (!candidate || !is_regular_file(*candidate)) return cfg;

  toml::table doc;
  try {
    doc = toml::parse_file(*candidate);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    throw ConfigError(*candidate + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) +
                      ": " + std::string(e.description()));
  }

  try {
    std::string db_path = cfg.db_path;
    if (const toml::node* n = doc.get("db_path")) db_path = toml_text(*n, "db_path");
    cfg.db_path = userdirs::expand_path(db_path);
    if (const toml::node* n = doc.get("poll_interval"))
      cfg.poll_interval = toml_double(*n, "poll_interval");
    if (const toml::node* n = doc.get("idle_threshold"))
      cfg.idle_threshold = toml_double(*n, "idle_threshold");
    if (const toml::node* n = doc.get("host")) cfg.host = toml_text(*n, "host");
    if (const toml::node* n = doc.get("port")) cfg.port = toml_integer(*n, "port");
    if (const toml::node* n = doc.get("rules")) {
      if (!n->is_table()) throw ConfigError("rules: expected a table");
      cfg.rules = merge_rules(toml_to_json(*n));
    }
  } catch (const ConfigError& e) {
    throw ConfigError(*candidate + ": " + e.what());
  }
  return cfg;
}

}  // namespace orvelle
