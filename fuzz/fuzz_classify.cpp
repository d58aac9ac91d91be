// Title and URL inference and categorisation, as the agent does them for every sample: with the
// built-in rules, with rules the server sends in its ping reply, and with rules from a settings
// file.
//
// Input: a mode byte, then app name, title, given URL and the rules text (JSON for the server's
// reply, TOML for a settings file).
//
// Invariants:
// - extract_url gives valid UTF-8 without surrounding white space, the same on a second call; a
//   full URL it finds is a piece of the (sanitised) title.
// - categorize gives one of the three categories, the same on a second call, and the same as a
//   plain reference (sanitise, lower-case, trim, substring search) that has none of the fast
//   paths (ASCII shortcuts, the byte-pair filter, the reused per-thread buffers).
// - merged rules keep every built-in needle, first, under its key.
#include <fuzzer/FuzzedDataProvider.h>

#include <fstream>

#include "agent/agent_config.h"
#include "agent/policy.h"
#include "core/category_rules.h"
#include "core/json.h"
#include "core/monitor.h"
#include "core/text.h"
#include "fuzz_support.h"

namespace orvelle {
namespace {

std::string_view without_leading_dots(std::string_view s) {
  size_t i = s.find_first_not_of('.');
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

const RuleList& list_of(const Rules& rules, const char* key) {
  static const RuleList empty;
  const RuleList* l = find_rules(rules, key);
  return l ? *l : empty;
}

std::string ref_needle(const std::string& needle) {
  return text::lower(text::trim(needle));
}

bool ref_domain_matches(const std::string& domain, const RuleList& needles) {
  const std::string lowered = text::lower(text::sanitize_utf8(domain));
  std::string_view d = without_leading_dots(lowered);
  if (d.empty()) return false;
  for (const auto& needle : needles) {
    const std::string n_text = ref_needle(needle);
    std::string_view n = without_leading_dots(n_text);
    if (!n.empty() && d.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string ref_categorize(const Rules& rules, const std::string& app, const std::string& title,
                           const std::string& url) {
  const std::string domain = _activity_domain(app, title, url);
  if (!domain.empty()) {
    if (ref_domain_matches(domain, list_of(rules, SITES_UNPRODUCTIVE))) return UNPRODUCTIVE;
    if (ref_domain_matches(domain, list_of(rules, SITES_PRODUCTIVE))) return PRODUCTIVE;
  }
  const std::string hay = text::lower(text::sanitize_utf8(app + " " + title));
  for (const char* key : {UNPRODUCTIVE, PRODUCTIVE}) {
    for (const auto& needle : list_of(rules, key)) {
      if (hay.find(ref_needle(needle)) != std::string::npos) return key;
    }
  }
  return NEUTRAL;
}

void check_builtins_kept(const Rules& merged) {
  for (const Rules* builtin : {&DEFAULT_RULES(), &DEFAULT_SITE_RULES()}) {
    for (const auto& [key, needles] : *builtin) {
      const RuleList* got = find_rules(merged, key);
      FUZZ_CHECK(got != nullptr);
      FUZZ_CHECK(got->size() >= needles.size());
      FUZZ_CHECK(std::equal(needles.begin(), needles.end(), got->begin()));
    }
  }
}

// Rules as the server sends them: the "rules" member of a ping reply.
RulesPtr rules_from_server(const std::string& json) {
  Json rules = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (rules.is_discarded()) return nullptr;
  Policy policy;
  policy.rules = merge_rules();
  Json reply = Json::object();
  reply["rules"] = std::move(rules);
  apply_policy_reply(policy, reply, true);  // only "rules" is there: nothing to throw about
  return policy.rules;
}

// Rules as a settings file holds them, read by the settings loader itself.
RulesPtr rules_from_settings(const std::string& toml) {
  const std::string path = fuzz::scratch_dir() + "/classify-agent.toml";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << toml;
  }
  try {
    return load_agent_config(path, fuzz::scratch_env(), std::vector<std::string>{}).rules;
  } catch (const SettingsError&) {
    return nullptr;
  }
}

void check_one(const Rules& rules, const std::string& app, const std::string& title,
               const std::string& url) {
  const std::string got = categorize(rules, app, title, url);
  FUZZ_CHECK(got == PRODUCTIVE || got == UNPRODUCTIVE || got == NEUTRAL);
  FUZZ_CHECK(categorize(rules, app, title, url) == got);
  FUZZ_CHECK(ref_categorize(rules, app, title, url) == got);
}

}  // namespace
}  // namespace orvelle

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelle;
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange(0, 2);
  const std::string app = in.ConsumeRandomLengthString(128);
  const std::string title = in.ConsumeRandomLengthString(512);
  const std::string url = in.ConsumeRandomLengthString(128);
  const std::string rules_text = in.ConsumeRemainingBytesAsString();

  RulesPtr rules;
  if (mode == 0) {
    rules = merge_rules();
  } else if (mode == 1) {
    rules = rules_from_server(rules_text);
  } else {
    rules = rules_from_settings(rules_text);
  }
  if (!rules) return -1;  // not rules at all: keep such inputs out of the corpus
  check_builtins_kept(*rules);

  // The agent's own path: the URL inferred from the title, then the category with it.
  const std::string inferred = extract_url(app, title);
  FUZZ_CHECK(text::is_valid_utf8(inferred));
  FUZZ_CHECK(text::trim(inferred) == inferred);
  FUZZ_CHECK(extract_url(app, title) == inferred);
  if (inferred.find("://") != std::string::npos) {
    FUZZ_CHECK(text::sanitize_utf8(title).find(inferred) != std::string::npos);
  }
  FUZZ_CHECK(text::is_valid_utf8(extract_domain(inferred)));
  FUZZ_CHECK(text::is_valid_utf8(extract_domain(url)));

  check_one(*rules, app, title, inferred);
  check_one(*rules, app, title, url);
  return 0;
}
