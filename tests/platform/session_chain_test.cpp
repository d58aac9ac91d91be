// The method chain of a desktop capability, over fake methods: what the session offers decides
// which method serves, a method whose first answer is invalid is passed over, a failing method
// makes the chain look again, and a session offering nothing is probed only now and then.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/session.h"

namespace orvelle {
namespace {

// A fake method: whether its set-up works, and the answers it gives in turn (absent: a failure);
// once they run out it repeats the last one.
struct Fake {
  std::string name;
  bool sets_up = true;
  std::deque<std::optional<int>> answers{1};
  int set_ups = 0;
  bool advise = false;

  SessionMethod<int> method() {
    return {name,
            [this](std::string& why) {
              ++set_ups;
              if (!sets_up) why = name + " is not offered";
              return sets_up;
            },
            [this]() {
              std::optional<int> a = answers.front();
              if (answers.size() > 1) answers.pop_front();
              return a;
            },
            advise};
  }
};

struct Case {
  const char* what;
  std::vector<Fake> fakes;
  const char* serves;        // the method described after the first ask
  std::optional<int> first;  // the first answer
};

TEST(SessionChain, WhatIsOfferedDecidesTheMethod) {
  const std::vector<Case> cases = {
      {"the first one offered", {{"a", true, {7}}, {"b", true, {8}}}, "a", 7},
      // The one serving in place of the first says why the first does not.
      {"the first not offered", {{"a", false}, {"b", true, {8}}}, "b", 8},
      {"first answer invalid: the next one",
       {{"a", true, {std::nullopt}}, {"b", true, {8}}},
       "b",
       8},
      // One serving in place of a method that advises says why that one does not.
      {"an advising method passed over",
       {{"a", false, {1}, 0, true}, {"b", true, {8}}},
       "b (a is not offered)",
       8},
      {"a valid answer of 0 counts", {{"a", true, {0}}, {"b", true, {8}}}, "a", 0},
      {"nothing offered",
       {{"a", false}, {"b", false}},
       "no method: a is not offered",
       std::nullopt},
      {"offered but never answering",
       {{"a", true, {std::nullopt}}},
       "no method: a gives no answer",
       std::nullopt},
      {"no methods at all", {}, "no method: none is known here", std::nullopt},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SessionMethod<int>> methods;
    for (Fake& f : c.fakes) methods.push_back(f.method());
    SessionChain<int> chain("window", methods, 30);
    EXPECT_EQ(chain.ask(100), c.first);
    EXPECT_EQ(chain.describe(), c.serves);
  }
}

TEST(SessionChain, AFailingMethodMakesTheChainLookAgainAndTheUserIsToldOnce) {
  Fake a{"a", true, {1, 2, std::nullopt, std::nullopt}};
  Fake b{"b", true, {5}};
  SessionChain<int> chain("idle", {a.method(), b.method()}, 30);
  std::vector<std::string> told;
  chain.on_change([&](const std::string& line, bool) { told.push_back(line); });

  EXPECT_EQ(chain.ask(0), 1);
  EXPECT_EQ(chain.ask(5), 2);
  // The chosen method is asked alone while it answers: no set-up again.
  EXPECT_EQ(a.set_ups, 1);
  EXPECT_EQ(b.set_ups, 0);
  // It fails: the chain is probed again at once, from the start; a fails its first answer there.
  EXPECT_EQ(chain.ask(10), 5);
  EXPECT_EQ(chain.describe(), "b");
  EXPECT_EQ(a.set_ups, 2);
  EXPECT_EQ(chain.ask(15), 5);
  EXPECT_EQ(told, (std::vector<std::string>{"idle: a", "idle: b"}));
}

TEST(SessionChain, ASessionOfferingNothingIsProbedOnlyAfterTheRetryTimeAndSaidOnce) {
  Fake a{"a", false};
  SessionChain<int> chain("window", {a.method()}, 30);
  std::vector<std::string> told;
  chain.on_change([&](const std::string& line, bool) { told.push_back(line); });

  for (double t = 0; t < 30; t += 5) EXPECT_EQ(chain.ask(t), std::nullopt);
  EXPECT_EQ(a.set_ups, 1);
  EXPECT_EQ(chain.ask(30), std::nullopt);
  EXPECT_EQ(a.set_ups, 2);
  EXPECT_EQ(told, (std::vector<std::string>{"window: unavailable (a is not offered)"}));

  // The compositor came back: the next probe takes it, and the user hears of it.
  a.sets_up = true;
  EXPECT_EQ(chain.ask(45), std::nullopt);  // still inside the retry time
  EXPECT_EQ(chain.ask(60), 1);
  EXPECT_EQ(told.back(), "window: a");
}

}  // namespace
}  // namespace orvelle
