#include "core/category_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/errors.h"
#include "core/toml_json.h"
#include "support/test_util.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::TempDir;

std::vector<std::string> keys_of(const Rules& rules) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : rules) keys.push_back(k);
  return keys;
}

TEST(BuiltInRules, KeysInOrderAndEveryKeywordClassifiesUnderItsOwnKey) {
  const Rules& kw = DEFAULT_RULES();
  ASSERT_EQ(keys_of(kw), (std::vector<std::string>{"productive", "unproductive"}));
  const Rules& sites = DEFAULT_SITE_RULES();
  ASSERT_EQ(keys_of(sites), (std::vector<std::string>{"sites_productive", "sites_unproductive"}));
  // No built-in keyword is shadowed by one of another category.
  const Rules merged = *merge_rules();
  for (const auto& [key, needles] : kw) {
    for (const std::string& needle : needles) {
      EXPECT_EQ(categorize(merged, "app", "x" + needle + "x"), key) << needle;
    }
  }
}

TEST(MergeRules, ShapesKeysAndOrder) {
  auto merged = merge_rules(ordered_json::parse(R"({
    "Productive": ["dashboard"],
    "neutral": "lunch",
    "unproductive": ["a", 1, 2.5, 1e16, true, null, ["b"], {"c": 1}, -7],
    "productive": "solo",
    "sites_productive": 42,
    "sites_unproductive": {"x": ["y"]},
    "productive ": ["z"]
  })"));
  EXPECT_EQ(keys_of(*merged),
            (std::vector<std::string>{"productive", "unproductive", "sites_productive",
                                      "sites_unproductive", "neutral"}));
  // The user's needles come after the built-in ones, converted to text, in their order.
  const Rules builtin = *merge_rules();
  const RuleList& base_un = *find_rules(builtin, "unproductive");
  RuleList expected_un = base_un;
  for (const char* n : {"a", "1", "2.5", "1e+16", "-7"}) expected_un.push_back(n);
  EXPECT_EQ(*find_rules(*merged, "unproductive"), expected_un);
  RuleList expected_pro = *find_rules(builtin, "productive");
  expected_pro.push_back("solo");
  EXPECT_EQ(*find_rules(*merged, "productive"), expected_pro);
  EXPECT_EQ(*find_rules(*merged, "neutral"), RuleList{"lunch"});
  EXPECT_EQ(*find_rules(*merged, "sites_productive"), *find_rules(builtin, "sites_productive"));
  EXPECT_EQ(*find_rules(*merged, "sites_unproductive"), *find_rules(builtin, "sites_unproductive"));

  // A later merge starts again from the built-ins; the built-ins themselves are untouched.
  auto again = merge_rules(ordered_json{{"neutral", {"x"}}});
  EXPECT_EQ(*find_rules(*again, "unproductive"), base_un);
  EXPECT_EQ(DEFAULT_RULES()[1].second, base_un);
  for (const char* shape : {"42", "null", "true", R"({"x": ["y"]})"}) {
    auto m = merge_rules(ordered_json{{"productive", ordered_json::parse(shape)},
                                      {"neutral", ordered_json::parse(shape)}});
    EXPECT_EQ(*find_rules(*m, "productive"), *find_rules(builtin, "productive")) << shape;
    EXPECT_EQ(find_rules(*m, "neutral"), nullptr) << shape;
  }
  for (const ordered_json& none : {ordered_json(), ordered_json::object(), ordered_json::array()})
    EXPECT_EQ(merge_rules(none)->size(), 4u) << none;
}

struct CatCase {
  std::string app, title, url;
  const char* expected;
};

TEST(Categorize, BuiltInRules) {
  auto rules = merge_rules();
  const CatCase cases[] = {
      // Unproductive keywords win over productive ones.
      {"code", "watching youtube tutorial", "", "unproductive"},
      // Website rules come first and are inferred from the title when no URL is given.
      {"firefox", "octo/repo - GitHub.com", "", "productive"},
      {"code", "Some video - youtube.com", "", "unproductive"},
      {"firefox", "Pull requests", "https://github.com/octo/repo", "productive"},
      {"firefox", "Watch", "  https://user@WWW.YouTube.com:443/watch?v=1 ", "unproductive"},
      {"firefox", "Inbox - mail.docs.google.com", "", "productive"},
      // The X needle matches inside any domain containing it.
      {"firefox", "Home - box.com", "", "unproductive"},
      // No domain and no keyword; no built-in keyword names a browser.
      {"firefox", "New Tab - Mozilla Firefox", "", "neutral"},
      {"firefox", "Dashboard", "http://[::1]:8000/", "neutral"},
      {"unknown", "", "", "neutral"},
      // Keywords are substrings of "app title", lower-cased the Unicode way.
      {"firefox", "Unicode tables", "", "productive"},
      {"Firefox", "YOUTUBE", "", "unproductive"},
      {"\u00C9cran", "R\u00E9union \u2014 TEAMS", "", "productive"},
      {"\u212Aitty", "~", "", "productive"},
      {"\xFF", "Slack \xFE", "", "productive"},
      // The keyword " x.com" is trimmed: it matches inside "fox.com" when the site rules do not.
      {"notes", "read fox.com later", "https://example.org", "unproductive"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(categorize(*rules, c.app, c.title, c.url), c.expected)
        << c.app << " | " << c.title << " | " << c.url;
  }
}

TEST(Categorize, UserRules) {
  struct RuleCase {
    const char* rules;
    CatCase sample;
  };
  const RuleCase cases[] = {
      // A blank keyword needle matches every sample that reaches it.
      {R"({"productive": ["  "]})", {"firefox", "Dashboard", "", "productive"}},
      {R"({"unproductive": [""]})", {"code", "main.cpp - Code", "", "unproductive"}},
      // Blank website needles are skipped.
      {R"({"sites_productive": ["", " ", "."]})",
       {"firefox", "Dashboard", "https://example.org", "neutral"}},
      // Website needles are compared trimmed, lower-cased and without leading dots.
      {R"({"sites_productive": [" ..Example.ORG "]})",
       {"firefox", "Dashboard", "https://docs.example.org/x", "productive"}},
      // Unproductive sites win over productive ones.
      {R"({"sites_productive": ["youtube.com"]})",
       {"firefox", "Watch", "https://youtube.com", "unproductive"}},
      // Keys are case-sensitive; neutral is kept but never decides.
      {R"({"Productive": ["dashboard"]})", {"firefox", "Dashboard", "", "neutral"}},
      {R"({"neutral": ["dashboard"]})", {"firefox", "Dashboard", "", "neutral"}},
      {R"({"productive": [" DashBoard "]})", {"firefox", "my dashboard", "", "productive"}},
  };
  for (const auto& c : cases) {
    auto rules = merge_rules(ordered_json::parse(c.rules));
    EXPECT_EQ(categorize(*rules, c.sample.app, c.sample.title, c.sample.url), c.sample.expected)
        << c.rules;
  }
  EXPECT_EQ(Config{}.categorize("code", "youtube"), "neutral");
  Config cfg;
  cfg.rules = merge_rules();
  EXPECT_EQ(cfg.categorize("code", "main.cpp"), "productive");
}

TEST(DomainMatches, EdgeCases) {
  const RuleList needles = {"  ", "Example.COM"};
  EXPECT_TRUE(_domain_matches("..EXAMPLE.com", needles));
  EXPECT_TRUE(_domain_matches("sub.example.com", needles));
  EXPECT_TRUE(_domain_matches("myexample.community", needles));
  EXPECT_FALSE(_domain_matches("...", needles));
  EXPECT_FALSE(_domain_matches("example.org", needles));
  EXPECT_EQ(_activity_domain("firefox", "x - www.a.example", "   "), "a.example");
}

// Writes `content` to `name` in `dir`; the file's path.
std::string write_in(const TempDir& dir, const std::string& name, const std::string& content) {
  std::ofstream(dir / name) << content;
  return dir.file(name);
}

TEST(LoadConfig, MissingOrNotAFileGivesDefaults) {
  TempDir dir;
  for (const std::string& p : {(dir.path() / "absent.toml").string(), dir.path().string()}) {
    Config cfg = load_config(p);
    EXPECT_EQ(cfg.port, 8000);
    EXPECT_EQ(cfg.host, "127.0.0.1");
    EXPECT_EQ(cfg.poll_interval, 5.0);
    EXPECT_EQ(cfg.db_path, DEFAULT_DB_PATH());
    ASSERT_TRUE(cfg.rules);
    EXPECT_EQ(cfg.rules->size(), 4u);
  }
}

TEST(LoadConfig, Values) {
  TempDir dir;
  const std::pair<const char*, long long> ports[] = {
      {"port = 8080.7", 8080}, {"port = -3.9", -3}, {"port = \" +81 \"", 81}, {"port = 80", 80}};
  for (const auto& [line, port] : ports) {
    Config cfg = load_config(write_in(dir, "p.toml", line));
    EXPECT_EQ(cfg.port, port) << line;
    EXPECT_EQ(cfg.host, "127.0.0.1");
    EXPECT_EQ(cfg.idle_threshold, 180.0);
  }

  Config cfg = load_config(write_in(dir, "full.toml", R"(
db_path = "/srv/tracker.db"
poll_interval = "2.5"
idle_threshold = 60
host = "0.0.0.0"
other = [1, 2]
[rules]
productive = ["dashboard", 7]
neutral = ["lunch"]
)"));
  EXPECT_EQ(cfg.db_path, "/srv/tracker.db");
  EXPECT_EQ(cfg.poll_interval, 2.5);
  EXPECT_EQ(cfg.idle_threshold, 60.0);
  EXPECT_EQ(cfg.host, "0.0.0.0");
  EXPECT_EQ(find_rules(*cfg.rules, "productive")->back(), "7");
  EXPECT_EQ(cfg.rules->size(), 5u);
  EXPECT_EQ(cfg.categorize("firefox", "Dashboard"), "productive");
}

TEST(LoadConfig, FailuresAreConfigErrors) {
  TempDir dir;
  const char* bad[] = {
      "port = = 1",              // not TOML
      "rules = \"productive\"",  // rules not a table
      "port = \"80a\"",          // not an integer
      "port = nan",              // no integer value
      "poll_interval = \"fast\"",
      "idle_threshold = true",
      "host = [\"a\"]",
      "db_path = \"\xFF\"",  // not UTF-8
  };
  for (const char* content : bad) {
    std::string p = write_in(dir, "bad.toml", content);
    try {
      load_config(p);
      ADD_FAILURE() << "no error for: " << content;
    } catch (const ConfigError& e) {
      EXPECT_EQ(describe(e).rfind("ConfigError: ", 0), 0u) << describe(e);
    }
  }
}

TEST(DefaultConfigPaths, FourCandidates) {
  auto paths = default_config_paths();
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], (fs::current_path() / "config.toml").string());
  for (const auto& p : paths) EXPECT_EQ(fs::path(p).filename(), "config.toml");
  EXPECT_EQ(fs::path(paths[3]).parent_path().filename(), "quillmoor");
}

TEST(TomlToJson, KeepsTypes) {
  auto doc = toml::parse(
      "b = 1\na = 2.0\nd = 1979-05-27T07:32:00Z\nt = 07:32:00\n"
      "[c]\nz = [true, \"s\"]\n");
  // toml++ tables iterate in key order; arrays keep theirs.
  auto j = toml_to_json(doc);
  EXPECT_EQ(j.dump(),
            R"({"a":2.0,"b":1,"c":{"z":[true,"s"]},"d":"1979-05-27T07:32:00Z","t":"07:32:00"})");
  EXPECT_TRUE(j["b"].is_number_integer());
}

}  // namespace
}  // namespace orvelle
