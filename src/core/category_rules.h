// Category rules and the classifier: constants, built-in keyword and website rules, merge_rules,
// the classifier and the stand-alone tracker's settings record Config with load_config.
#pragma once

#include <nlohmann/json.hpp>

#include "core/errors.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvelle {

inline constexpr const char* PRODUCTIVE = "productive";
inline constexpr const char* UNPRODUCTIVE = "unproductive";
inline constexpr const char* NEUTRAL = "neutral";
inline constexpr const char* SITES_PRODUCTIVE = "sites_productive";
inline constexpr const char* SITES_UNPRODUCTIVE = "sites_unproductive";

// An ordered mapping from rule key to its ordered needles, stored unchanged.
using RuleList = std::vector<std::string>;
using Rules = std::vector<std::pair<std::string, RuleList>>;
// A mapping returned by merge_rules is never changed afterwards; holders swap it whole.
using RulesPtr = std::shared_ptr<const Rules>;

const std::vector<std::string>& VALID_CATEGORIES();
const std::vector<std::string>& VALID_RULE_KEYS();
const Rules& DEFAULT_RULES();
const Rules& DEFAULT_SITE_RULES();

// Looks a key up in a mapping; nullptr when absent.
const RuleList* find_rules(const Rules& rules, const std::string& key);

// Built-ins extended by user rules (a JSON object, as from the server or converted from TOML;
// null or empty means none). Lone text under a key counts as a one-element list; other shapes
// are skipped; elements that are neither text nor number are skipped.
RulesPtr merge_rules(const nlohmann::ordered_json& user_rules = nullptr);

std::string _activity_domain(const std::string& app, const std::string& title,
                             const std::string& url);
bool _domain_matches(const std::string& domain, const RuleList& needles);
// Category text ("productive", "unproductive" or "neutral") under the given rules.
std::string categorize(const Rules& rules, const std::string& app, const std::string& title = "",
                       const std::string& url = "");

std::string DEFAULT_DB_PATH();

// The stand-alone tracker's settings record (the agent uses only `rules` through categorize).
struct Config {
  std::string db_path = DEFAULT_DB_PATH();
  double poll_interval = 5.0;
  double idle_threshold = 180.0;
  RulesPtr rules = std::make_shared<const Rules>();
  std::string host = "127.0.0.1";
  long long port = 8000;

  std::string categorize(const std::string& app, const std::string& title = "",
                         const std::string& url = "") const;
};

// A configuration file that cannot be read, parsed or converted.
class ConfigError : public Error {
 public:
  explicit ConfigError(const std::string& message) : Error("ConfigError", message) {}
};

std::vector<std::string> default_config_paths();
// Throws ConfigError ("ConfigError: ...") on an unreadable or invalid file.
Config load_config(const std::optional<std::string>& path = std::nullopt);

}  // namespace orvelle
