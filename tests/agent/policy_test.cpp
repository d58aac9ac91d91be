// Reading the server's policy: one ping reply applied to the agent's policy, as a table.
#include "agent/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace orvelle {
namespace {

struct PolicyCase {
  const char* name;
  const char* reply;  // nullptr: no reply at all
  bool local_shots = true;
  std::function<void(const Policy&)> check;
};

Policy starting_policy() {
  Policy p;
  // Rules the settings file gave; "myeditor" is productive only through them.
  p.rules = merge_rules(Json::parse(R"({"productive": ["myeditor"]})"));
  return p;
}

TEST(PolicyReply, MembersApplyAsTheRulesSay) {
  const std::vector<PolicyCase> cases = {
      {"no reply: offline, nothing else changes", nullptr, true,
       [](const Policy& p) {
         Policy expected = starting_policy();  // online is false there
         expected.rules = p.rules;
         EXPECT_EQ(p, expected);
       }},
      {"{} counts as no reply", "{}", true,
       [](const Policy& p) {
         EXPECT_FALSE(p.online);
         EXPECT_TRUE(p.private_allowed);
         EXPECT_EQ(p.company_name, "Tarnwick Software Solutions");
       }},
      {"identity; no name falls back to the new username",
       R"({"user": "ann", "role": "dev", "company": "Acme"})", true,
       [](const Policy& p) {
         EXPECT_TRUE(p.online);
         EXPECT_EQ(p.username, "ann");
         EXPECT_EQ(p.display_name, "ann");
         EXPECT_EQ(p.role, "dev");
         EXPECT_EQ(p.company_name, "Acme");
         EXPECT_FALSE(p.private_active);
         EXPECT_TRUE(p.private_allowed);
       }},
      {"texts are taken unchanged, other values as their JSON", R"({"user": 7, "name": " Ann "})",
       true,
       [](const Policy& p) {
         EXPECT_EQ(p.username, "7");
         EXPECT_EQ(p.display_name, " Ann ");
       }},
      {"private_allowed null means not allowed", R"({"user": "a", "private_allowed": null})", true,
       [](const Policy& p) { EXPECT_FALSE(p.private_allowed); }},
      {"the string \"false\" counts as set", R"({"user": "a", "private_active": "false"})", true,
       [](const Policy& p) { EXPECT_TRUE(p.private_active); }},
      {"screenshots on by the server stay off against the local setting",
       R"({"user": "a", "screenshots": {"enabled": true}})", false,
       [](const Policy& p) { EXPECT_FALSE(p.shots_enabled); }},
      {"enabled null switches screenshots off; blur and random when present",
       R"({"user": "a", "screenshots": {"enabled": null, "blur": 1, "random": false}})", true,
       [](const Policy& p) {
         EXPECT_FALSE(p.shots_enabled);
         EXPECT_TRUE(p.shot_blur);
         EXPECT_FALSE(p.shot_random);
       }},
      {"interval 0 keeps the old value; idle_threshold 0 too",
       R"({"user": "a", "screenshots": {"interval": 0}, "idle_threshold": 0})", true,
       [](const Policy& p) {
         EXPECT_EQ(p.shot_interval, 300.0);
         EXPECT_EQ(p.idle_threshold, 180.0);
       }},
      {"numbers may come as decimal strings",
       R"({"user": "a", "screenshots": {"interval": " +120 "}, "idle_threshold": 42.5})", true,
       [](const Policy& p) {
         EXPECT_EQ(p.shot_interval, 120.0);
         EXPECT_EQ(p.idle_threshold, 42.5);
       }},
      {"rules {} give the built-in rules alone", R"({"user": "a", "rules": {}})", true,
       [](const Policy& p) {
         EXPECT_EQ(categorize(*p.rules, "myeditor", "x"), "neutral");
         EXPECT_EQ(categorize(*p.rules, "code", "x"), "productive");
       }},
      {"rules from the server replace the file's rules",
       R"({"user": "a", "rules": {"unproductive": ["solitaire"]}})", true,
       [](const Policy& p) {
         EXPECT_EQ(categorize(*p.rules, "myeditor", "x"), "neutral");
         EXPECT_EQ(categorize(*p.rules, "Solitaire", "x"), "unproductive");
       }},
      {"rules as an array leave the rules as they are", R"({"user": "a", "rules": ["x"]})", true,
       [](const Policy& p) { EXPECT_EQ(categorize(*p.rules, "myeditor", "x"), "productive"); }},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = starting_policy();
    p.online = true;  // a missing reply must clear it
    std::optional<Json> reply;
    if (c.reply) reply = Json::parse(c.reply);
    apply_policy_reply(p, reply, c.local_shots);
    c.check(p);
  }
}

TEST(PolicyReply, AnUnreadableMemberFailsThereAndKeepsWhatCameBefore) {
  struct C {
    const char* reply;
    const char* error;
  };
  for (const C& c : {
           C{R"({"user": "ann", "screenshots": "yes", "idle_threshold": 5})",
             "PolicyError: screenshots: expected an object, got string"},
           C{R"({"user": "ann", "screenshots": {"interval": "soon"}, "idle_threshold": 5})",
             "PolicyError: interval: could not convert string to a number: 'soon'"},
           C{R"({"user": "ann", "idle_threshold": [1], "rules": {"productive": ["x"]}})",
             "PolicyError: idle_threshold: expected a number, got array"},
       }) {
    SCOPED_TRACE(c.reply);
    Policy p = starting_policy();
    const RulesPtr rules = p.rules;
    try {
      apply_policy_reply(p, Json::parse(c.reply), true);
      ADD_FAILURE() << "expected a PolicyError";
    } catch (const PolicyError& e) {
      EXPECT_EQ(describe(e), c.error);
    }
    EXPECT_TRUE(p.online);
    EXPECT_EQ(p.username, "ann");
    EXPECT_EQ(p.idle_threshold, 180.0);
    EXPECT_EQ(p.rules, rules);
  }
}

TEST(PolicyReply, ServerTimeAndClockMessages) {
  EXPECT_EQ(reply_server_time(Json::parse(R"({"server_time": 12.5})")), 12.5);
  EXPECT_EQ(reply_server_time(Json::parse(R"({"server_time": "12"})")), std::nullopt);
  EXPECT_EQ(reply_server_time(Json::parse("{}")), std::nullopt);
  struct C {
    double skew;
    const char* line;  // nullptr: none
  };
  for (const C& c : {C{-200,
                       "[orvelle] WARNING: clock skew -200s vs server. Fix system time "
                       "(NTP) for accurate tracking."},
                     C{119.96, "[orvelle] clock offset +120.0s vs server"},
                     C{120,
                       "[orvelle] WARNING: clock skew +120s vs server. Fix system time "
                       "(NTP) for accurate tracking."},
                     C{45.04, "[orvelle] clock offset +45.0s vs server"},
                     C{-30, "[orvelle] clock offset -30.0s vs server"}, C{29.9, nullptr}}) {
    SCOPED_TRACE(c.skew);
    const auto line = clock_skew_message(c.skew);
    if (c.line) {
      EXPECT_EQ(line, c.line);
    } else {
      EXPECT_EQ(line, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace orvelle
