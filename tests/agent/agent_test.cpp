#include "agent_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

namespace orvelle::testing {
namespace {

using ::testing::HasSubstr;

// A tracking server on 127.0.0.1 whose answers each test scripts.
class ScriptedServer {
 public:
  std::mutex mu;
  int ping_status = 200;
  std::string ping_body = "{}";
  std::function<int(int index)> activity_status = [](int) { return 200; };
  std::function<int(int index)> shot_status = [](int) { return 200; };
  std::vector<Json> activity_posts;
  std::vector<std::map<std::string, std::string>> shot_bodies;  // multipart fields of each
  std::atomic<int> pings{0};

  ScriptedServer() {
    auto& s = http.server();
    s.Get("/api/v1/ping", [this](const httplib::Request&, httplib::Response& res) {
      ++pings;
      std::lock_guard lock(mu);
      res.status = ping_status;
      res.set_content(ping_body, "application/json");
    });
    s.Post("/api/v1/activities", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      int index = static_cast<int>(activity_posts.size());
      activity_posts.push_back(Json::parse(req.body));
      res.status = activity_status(index);
      res.set_content("{}", "application/json");
    });
    s.Post("/api/v1/screenshots", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      int index = static_cast<int>(shot_bodies.size());
      std::map<std::string, std::string> fields;
      for (const auto& [name, file] : req.files) fields[name] = file.content;
      shot_bodies.push_back(std::move(fields));
      res.status = shot_status(index);
    });
    http.start();
  }
  std::string url() const { return http.url(); }
  void set_ping(int status, std::string body) {
    std::lock_guard lock(mu);
    ping_status = status;
    ping_body = std::move(body);
  }

  TestHttpServer http;
};

// ---------------------------------------------------------------------------------------------
// The run loop's schedule, driven by a clock the test advances.

TEST(RunLoop, SleepsAtLeastOneSecondAndStopsAfterAFullTickWithFinalSync) {
  AgentRig rig;
  ScriptedServer server;
  auto cfg = rig.make_config(server.url());
  cfg.poll_interval = 0.0;
  auto agent = rig.make(std::move(cfg));
  agent->_running = true;
  int ticks = 0;
  rig.clock.on_sleep = [&] {
    if (++ticks == 3) agent->stop();  // a stop during the sleep: this tick still runs
  };
  agent->_run_loop();

  EXPECT_EQ(rig.clock.sleeps, (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(rig.platform.calls, 6);  // three samples, each idle time then window
  // The final synchronisation sent the span, the buffer is closed, and a late flush is harmless.
  ASSERT_EQ(server.activity_posts.size(), 1u);
  EXPECT_EQ(server.activity_posts[0]["activities"][0]["duration"].get<double>(), 3.0);
  EXPECT_THAT(rig.out.str(), HasSubstr("[quillmoor-agent] stopped.\n"));
  EXPECT_FALSE(agent->buffer.is_open());
  EXPECT_EQ(agent->flush(), std::make_pair(0LL, 0LL));
}

TEST(RunLoop, CapsElapsedAtThreeIntervalsAndRunsEachDueTaskOnceAfterAStall) {
  AgentRig rig;
  ScriptedServer server;
  server.activity_status = [](int) { return 500; };  // keep spans in the buffer to inspect them
  auto cfg = rig.make_config(server.url());
  cfg.poll_interval = 5.0;
  cfg.flush_interval = 30.0;
  auto agent = rig.make(std::move(cfg));
  agent->_running = true;
  int ticks = 0;
  rig.clock.on_sleep = [&] {
    ++ticks;
    if (ticks == 1) rig.clock.advance(55.0);  // the first sleep stalls for 60 s in all
    if (ticks == 2) agent->stop();
  };
  int pings_before = server.pings;
  agent->_run_loop();

  AgentBuffer b(agent->config.buffer_path);
  auto rows = b.unsynced_activities(-1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].duration, 15.0 + 5.0);
  // One policy refresh at the stalled tick (not two), one flush then, and the final one.
  EXPECT_EQ(server.pings - pings_before, 1);
  EXPECT_EQ(server.activity_posts.size(), 2u);
}

struct ShotCase {
  const char* name;
  double interval;
  bool random;
  std::vector<double> expect_capture_at;  // seconds after the loop started
};

TEST(RunLoop, ScreenshotScheduleFollowsTheIntervalAndItsFloor) {
  for (const ShotCase& c : {ShotCase{"30 s without randomisation means 60 s", 30, false, {60, 120}},
                            ShotCase{"interval 90", 90, false, {90}}}) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
    agent->_shot_interval = c.interval;
    agent->_shot_random = c.random;
    agent->config.poll_interval = 5.0;
    agent->_running = true;
    const double start = rig.clock.mono;
    rig.clock.on_sleep = [&] {
      if (rig.clock.mono - start >= 125) agent->stop();
    };
    agent->_run_loop();
    std::vector<double> at;
    for (double t : rig.capture_times) at.push_back(t - start);
    EXPECT_EQ(at, c.expect_capture_at);
  }
}

TEST(RunLoop, RandomisedDelayLiesBetween35PercentAndTheFullBase) {
  AgentRig rig;
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  agent->_shot_interval = 30;
  agent->_shot_random = true;
  for (int i = 0; i < 2000; ++i) {
    double d = agent->next_shot_delay();
    ASSERT_GE(d, 21.0);
    ASSERT_LT(d, 60.0);
  }
  agent->_shot_random = false;
  agent->_shot_interval = 300;
  EXPECT_EQ(agent->next_shot_delay(), 300.0);
}

TEST(RunLoop, ScreenshotDueWhileOffIsTakenAtOnceWhenSwitchedOnAgain) {
  AgentRig rig;
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  agent->_shot_random = false;
  agent->_shot_interval = 60;
  agent->_shots_enabled = false;
  agent->config.poll_interval = 5.0;
  agent->_running = true;
  const double start = rig.clock.mono;
  rig.clock.on_sleep = [&] {
    double t = rig.clock.mono - start;
    if (t >= 100) agent->_shots_enabled = true;  // long after the 60 s deadline
    if (t >= 130) agent->stop();
  };
  agent->_run_loop();
  // Taken on the first tick with screenshots on; the next one is due 60 s after that tick.
  EXPECT_EQ(rig.capture_times, std::vector<double>{start + 100});
}

TEST(RunLoop, PrivateTimeTakesNoSampleAndNoScreenshotButStillSyncs) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "ann", "private_active": true})");
  auto cfg = rig.make_config(server.url());
  cfg.poll_interval = 5.0;
  cfg.flush_interval = 10.0;
  auto agent = rig.make(std::move(cfg));
  agent->refresh_server_policy();
  agent->_shot_interval = 0;
  agent->_shot_random = false;
  agent->_running = true;
  rig.clock.on_sleep = [&] {
    if (rig.clock.mono - 1000.0 >= 70) agent->stop();
  };
  const int pings = server.pings;
  agent->_run_loop();
  EXPECT_EQ(rig.platform.calls, 0);
  EXPECT_EQ(rig.captures, 0);
  EXPECT_EQ(server.pings - pings, 2);  // at 30 s and 60 s
  EXPECT_TRUE(server.activity_posts.empty());
}

TEST(RunLoop, GuardPrintsATaskFailureAndTheLoopGoesOn) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "ann", "idle_threshold": [1]})");
  auto cfg = rig.make_config(server.url());
  cfg.poll_interval = 30.0;
  auto agent = rig.make(std::move(cfg));
  agent->_running = true;
  int ticks = 0;
  rig.clock.on_sleep = [&] {
    if (++ticks == 2) agent->stop();
  };
  agent->_run_loop();
  EXPECT_THAT(rig.out.str(),
              HasSubstr("[quillmoor-agent] error in refresh_server_policy: PolicyError: "
                        "idle_threshold: expected a number, got array\n"));
  EXPECT_EQ(rig.platform.calls, 4);  // both ticks still sampled
  EXPECT_TRUE(agent->online());      // set before the failing member
}

TEST(Run, BannerShowsDefaultsAndTheHeadlessFallback) {
  AgentRig rig;
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  rig.clock.on_sleep = [&] { agent->stop(); };
  agent->run(true);
  std::string out = rig.out.str();
  EXPECT_THAT(out, HasSubstr("[quillmoor-agent] backend='fake' user=?? org=Tarnwick Software "
                             "Solutions server=http://127.0.0.1:1 shots=on blur=off private=off "
                             "tray=on\n"
                             "[quillmoor-agent] tray unavailable (install "
                             "libayatana-appindicator3-1); running headless\n"));
  EXPECT_THAT(out, HasSubstr("[quillmoor-agent] stopped.\n"));
}

// ---------------------------------------------------------------------------------------------
// Sampling and the idle state.

TEST(Sampling, RecordsClassifiedSpansAndIdleSamplesAsNeutral) {
  AgentRig rig;
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  agent->config.idle_threshold = 180;
  rig.platform.window = ActiveWindow{"firefox", "Watch - YouTube - youtube.com", 7};
  agent->sample_activity(5, 100.0);
  agent->sample_activity(5, 105.0);
  rig.platform.idle = 200;
  agent->sample_activity(5, 110.0);
  rig.platform.window.reset();
  rig.platform.idle = 0;
  agent->sample_activity(5, 115.0);

  auto rows = agent->buffer.unsynced_activities(-1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].category, "unproductive");
  EXPECT_EQ(rows[0].url, "youtube.com");
  EXPECT_DOUBLE_EQ(rows[0].duration, 10);
  EXPECT_EQ(rows[1].category, "neutral");
  EXPECT_TRUE(rows[1].idle);
  EXPECT_EQ(rows[1].url, "");
  EXPECT_EQ(rows[2].app, "unknown");
  EXPECT_EQ(rows[2].title, "");
  EXPECT_EQ(agent->last_window(), std::make_pair(std::string("unknown"), std::string()));
}

// One step of the idle state machine: an idle (or active) sample at a time, or the completion
// of the oldest pending countdown.
struct IdleStep {
  enum Kind { kSample, kCountdownDone, kPrivateOn, kPrivateOff } kind;
  double now = 0;
  double idle_seconds = 0;
  // Expected afterwards:
  bool was_idle, pending, offline;
  std::vector<double> welcomes;  // all welcome-backs so far
  size_t countdowns;
};

struct IdleCase {
  const char* name;
  double threshold;
  std::vector<IdleStep> steps;
};

TEST(Sampling, IdleStateMachine) {
  using K = IdleStep;
  const std::vector<IdleCase> cases = {
      {"threshold reached exactly: countdown, offline, greeted back from the last input",
       180,
       {{K::kSample, 1000, 179, false, false, false, {}, 0},
        {K::kSample, 1005, 180, true, true, false, {}, 1},
        {K::kSample, 1010, 185, true, true, false, {}, 1},
        {K::kCountdownDone, 0, 0, true, false, true, {}, 1},
        {K::kSample, 1300, 0, false, false, false, {1300 - 825}, 1}}},
      {"back during the countdown, then the countdown completes: greeted twice",
       180,
       {{K::kSample, 1000, 180, true, true, false, {}, 1},
        {K::kSample, 1002, 0.5, false, false, false, {182}, 1},
        {K::kCountdownDone, 0, 0, false, false, true, {182}, 1},
        {K::kSample, 1007, 3, false, false, false, {182, 3}, 1}}},
      {"private time freezes the state; the welcome counts the hour under it",
       180,
       {{K::kSample, 1000, 200, true, true, false, {}, 1},
        {K::kCountdownDone, 0, 0, true, false, true, {}, 1},
        {K::kPrivateOn, 0, 0, true, false, true, {}, 1},
        {K::kSample, 2000, 0, true, false, true, {}, 1},
        {K::kPrivateOff, 0, 0, true, false, true, {}, 1},
        {K::kSample, 4600, 1, false, false, false, {4600 - 800}, 1}}},
      {"short threshold: idle again while offline-pending starts a second countdown",
       2,
       {{K::kSample, 1000, 2, true, true, false, {}, 1},
        {K::kSample, 1001, 0, false, false, false, {3}, 1},
        {K::kCountdownDone, 0, 0, false, false, true, {3}, 1},
        {K::kSample, 1006, 5, true, true, true, {3}, 2}}},
      {"a platform that always reports 0.0 never starts a countdown",
       180,
       {{K::kSample, 1000, 0, false, false, false, {}, 0},
        {K::kSample, 5000, 0, false, false, false, {}, 0}}},
  };
  for (const IdleCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
    agent->config.idle_threshold = c.threshold;
    size_t done = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const IdleStep& s = c.steps[i];
      switch (s.kind) {
        case K::kSample:
          rig.platform.idle = s.idle_seconds;
          agent->sample_activity(5, s.now);
          break;
        case K::kCountdownDone:
          ASSERT_LT(done, rig.idle_ui.countdowns.size());
          rig.idle_ui.countdowns[done++]();
          break;
        case K::kPrivateOn:
          agent->set_private(true);
          break;
        case K::kPrivateOff:
          agent->set_private(false);
          break;
      }
      EXPECT_EQ(agent->was_idle(), s.was_idle);
      EXPECT_EQ(agent->idle_countdown_pending(), s.pending);
      EXPECT_EQ(agent->user_offline(), s.offline);
      EXPECT_EQ(rig.idle_ui.welcomes, s.welcomes);
      EXPECT_EQ(rig.idle_ui.countdowns.size(), s.countdowns);
    }
  }
}

TEST(Sampling, ACountdownThatOutlivesTheAgentTouchesNothingFreed) {
  AgentRig rig;
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  rig.platform.idle = 500;
  agent->sample_activity(5, 1000);
  ASSERT_EQ(rig.idle_ui.countdowns.size(), 1u);
  agent.reset();
  rig.idle_ui.countdowns[0]();  // must not crash (runs under sanitizers in debug builds)
}

// ---------------------------------------------------------------------------------------------
// The server's policy.

struct PolicyCase {
  const char* name;
  const char* reply;
  std::function<void(Agent&)> check;
};

TEST(Policy, RepliesApplyAsTheRulesSay) {
  const std::vector<PolicyCase> cases = {
      {"{} counts as no reply", "{}",
       [](Agent& a) {
         EXPECT_FALSE(a.online());
         EXPECT_TRUE(a.private_allowed());
         EXPECT_EQ(a.company_name.get(), "Tarnwick Software Solutions");
       }},
      {"identity; no name falls back to the new username",
       R"({"user": "ann", "role": "dev", "company": "Acme"})",
       [](Agent& a) {
         EXPECT_TRUE(a.online());
         EXPECT_EQ(a.username.get(), "ann");
         EXPECT_EQ(a.display_name.get(), "ann");
         EXPECT_EQ(a.role.get(), "dev");
         EXPECT_EQ(a.company_name.get(), "Acme");
         EXPECT_FALSE(a.private_());
         EXPECT_TRUE(a.private_allowed());
       }},
      {"private_allowed null means not allowed", R"({"user": "a", "private_allowed": null})",
       [](Agent& a) { EXPECT_FALSE(a.private_allowed()); }},
      {"the string \"false\" counts as set", R"({"user": "a", "private_active": "false"})",
       [](Agent& a) { EXPECT_TRUE(a.private_()); }},
      {"screenshots on by the server stay off against the local setting",
       R"({"user": "a", "screenshots": {"enabled": true}})",
       [](Agent& a) { EXPECT_FALSE(a.shots_enabled()); }},
      {"enabled null switches screenshots off; blur and random when present",
       R"({"user": "a", "screenshots": {"enabled": null, "blur": 1, "random": false}})",
       [](Agent& a) {
         EXPECT_FALSE(a.shots_enabled());
         EXPECT_TRUE(a.shot_blur());
         EXPECT_FALSE(a.shot_random());
       }},
      {"interval 0 keeps the old value; idle_threshold 0 too",
       R"({"user": "a", "screenshots": {"interval": 0}, "idle_threshold": 0})",
       [](Agent& a) {
         EXPECT_EQ(a.shot_interval(), 300.0);
         EXPECT_EQ(a.config.idle_threshold.load(), 180.0);
       }},
      {"numbers may come as decimal strings",
       R"({"user": "a", "screenshots": {"interval": "120"}, "idle_threshold": 42.5})",
       [](Agent& a) {
         EXPECT_EQ(a.shot_interval(), 120.0);
         EXPECT_EQ(a.config.idle_threshold.load(), 42.5);
       }},
      {"rules {} give the built-in rules alone", R"({"user": "a", "rules": {}})",
       [](Agent& a) {
         EXPECT_EQ(a.config.categorize("myeditor", "x"), "neutral");
         EXPECT_EQ(a.config.categorize("code", "x"), "productive");
       }},
      {"rules from the server replace the file's rules",
       R"({"user": "a", "rules": {"unproductive": ["solitaire"]}})",
       [](Agent& a) {
         EXPECT_EQ(a.config.categorize("myeditor", "x"), "neutral");
         EXPECT_EQ(a.config.categorize("Solitaire", "x"), "unproductive");
       }},
      {"rules as an array leave the rules as they are", R"({"user": "a", "rules": ["x"]})",
       [](Agent& a) { EXPECT_EQ(a.config.categorize("myeditor", "x"), "productive"); }},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    ScriptedServer server;
    server.set_ping(200, c.reply);
    auto cfg = rig.make_config(server.url());
    cfg.screenshots_enabled = std::string(c.name).find("local setting") == std::string::npos;
    // Rules the settings file gave; "myeditor" is productive only through them.
    cfg.set_rules(merge_rules(Json::parse(R"({"productive": ["myeditor"]})")));
    auto agent = rig.make(std::move(cfg));
    agent->refresh_server_policy();
    c.check(*agent);
  }
}

TEST(Policy, AFailedRefreshKeepsWhatTheLastGoodOneSet) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "ann", "name": "Ann", "private_active": true,
                          "screenshots": {"blur": true, "interval": 90}})");
  auto agent = rig.make(rig.make_config(server.url()));
  agent->refresh_server_policy();
  server.set_ping(401, R"({"error": "bad token"})");
  agent->refresh_server_policy();
  EXPECT_FALSE(agent->online());
  EXPECT_TRUE(agent->private_());
  EXPECT_TRUE(agent->shot_blur());
  EXPECT_EQ(agent->shot_interval(), 90.0);
  EXPECT_EQ(agent->display_name.get(), "Ann");
  // A later reply with a name replaces it; without one the name stays.
  server.set_ping(200, R"({"user": "bob"})");
  agent->refresh_server_policy();
  EXPECT_EQ(agent->display_name.get(), "Ann");
}

TEST(Policy, ClockMessagesAndTheirFormats) {
  struct C {
    double skew;  // local minus server
    const char* expected;
  };
  for (const C& c : {C{-200, "[orvelle] WARNING: clock skew -200s vs server. Fix system time "
                             "(NTP) for accurate tracking.\n"},
                     C{45.04, "[orvelle] clock offset +45.0s vs server\n"},
                     C{120, "[orvelle] WARNING: clock skew +120s vs server. Fix system time "
                            "(NTP) for accurate tracking.\n"},
                     C{-30, "[orvelle] clock offset -30.0s vs server\n"}, C{29.9, ""}}) {
    SCOPED_TRACE(c.skew);
    AgentRig rig;
    ScriptedServer server;
    server.set_ping(200, "{\"user\": \"a\", \"server_time\": " +
                             std::to_string(rig.clock.wall_time - c.skew) + "}");
    auto agent = rig.make(rig.make_config(server.url()));
    agent->refresh_server_policy();
    EXPECT_EQ(rig.out.str(), c.expected);
  }
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "a", "server_time": "12"})");  // a string: no check
  auto agent = rig.make(rig.make_config(server.url()));
  agent->refresh_server_policy();
  EXPECT_EQ(rig.out.str(), "");
}

TEST(Policy, WrongMemberTypesFailAtThatMember) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "ann", "screenshots": "yes", "idle_threshold": 5})");
  auto agent = rig.make(rig.make_config(server.url()));
  try {
    agent->refresh_server_policy();
    FAIL() << "expected a PolicyError";
  } catch (const PolicyError& e) {
    EXPECT_EQ(describe(e), "PolicyError: screenshots: expected an object, got string");
  }
  EXPECT_TRUE(agent->online());
  EXPECT_EQ(agent->username.get(), "ann");
  EXPECT_EQ(agent->config.idle_threshold.load(), 180.0);  // after the failing member
}

// ---------------------------------------------------------------------------------------------
// Synchronisation.

void fill_spans(Agent& agent, int n) {
  for (int i = 0; i < n; ++i)
    agent.buffer.add_activity("app" + std::to_string(i), "t", "neutral", false, 1, 1000.0 + 10 * i);
}

std::string add_shot(AgentRig& rig, Agent& agent, int i, bool with_file = true) {
  std::string path = rig.dir.file("shots/s" + std::to_string(i) + ".jpg");
  if (with_file) std::ofstream(path, std::ios::binary) << "JPEG" << i;
  agent.buffer.add_screenshot(2000.0 + i, path, "app", "title " + std::to_string(i), 640, 360);
  return path;
}

TEST(Flush, ActivityBatches) {
  struct C {
    const char* name;
    int spans;
    long long batch;
    int failing_post;  // index of the post that fails, -1 for none
    std::vector<size_t> posts;
    long long synced;
  };
  for (const C& c : {C{"450 spans", 450, 200, -1, {200, 200, 50}, 450},
                     C{"exactly 400", 400, 200, -1, {200, 200}, 400},
                     C{"first post fails", 450, 200, 0, {200}, 0},
                     C{"second post fails", 450, 200, 1, {200, 200}, 200},
                     C{"batch size 0 posts nothing", 10, 0, -1, {}, 0},
                     C{"empty buffer", 0, 200, -1, {}, 0}}) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    ScriptedServer server;
    server.activity_status = [&](int i) { return i == c.failing_post ? 500 : 200; };
    auto cfg = rig.make_config(server.url());
    cfg.batch_size = c.batch;
    auto agent = rig.make(std::move(cfg));
    fill_spans(*agent, c.spans);
    auto [activities, shots] = agent->flush();
    EXPECT_EQ(activities, c.synced);
    EXPECT_EQ(shots, 0);
    std::vector<size_t> sizes;
    for (auto& p : server.activity_posts) sizes.push_back(p["activities"].size());
    EXPECT_EQ(sizes, c.posts);
    EXPECT_EQ(agent->buffer.pending_counts().first, c.spans - c.synced);
  }
}

TEST(Flush, SpanObjectsCarryTheMembersInOrder) {
  AgentRig rig;
  ScriptedServer server;
  auto agent = rig.make(rig.make_config(server.url()));
  agent->buffer.add_activity("firefox", "Ünïcode 😀", "productive", true, 5, 1005.0, "github.com");
  agent->flush();
  ASSERT_EQ(server.activity_posts.size(), 1u);
  EXPECT_EQ(server.activity_posts[0].dump(),
            R"({"activities":[{"app":"firefox","title":"Ünïcode 😀","url":"github.com",)"
            R"("category":"productive","idle":true,"start_ts":1000.0,"end_ts":1005.0,)"
            R"("duration":5.0}]})");
}

TEST(Flush, ScreenshotPhase) {
  AgentRig rig;
  ScriptedServer server;
  server.activity_status = [](int) { return 500; };  // a failed activity post: shots still go
  auto agent = rig.make(rig.make_config(server.url()));
  fill_spans(*agent, 3);
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) paths.push_back(add_shot(rig, *agent, i, i != 0));
  agent->_shot_blur = true;
  auto [activities, shots] = agent->flush();
  EXPECT_EQ(activities, 0);
  EXPECT_EQ(shots, 49);  // 50 looked at; the first had no file and was dropped uncounted
  EXPECT_EQ(agent->buffer.pending_counts(), std::make_pair(3LL, 10LL));
  for (int i = 1; i < 50; ++i) EXPECT_FALSE(std::filesystem::exists(paths[i]));
  for (int i = 50; i < 60; ++i) EXPECT_TRUE(std::filesystem::exists(paths[i]));
  EXPECT_EQ(server.shot_bodies.at(0),
            (std::map<std::string, std::string>{{"ts", "2001.0"},
                                                {"app", "app"},
                                                {"title", "title 1"},
                                                {"width", "640"},
                                                {"height", "360"},
                                                {"blurred", "1"},
                                                {"image", "JPEG1"}}));
}

TEST(Flush, AFailedUploadEndsTheSynchronisation) {
  AgentRig rig;
  ScriptedServer server;
  server.shot_status = [](int i) { return i == 2 ? 503 : 200; };
  auto agent = rig.make(rig.make_config(server.url()));
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(add_shot(rig, *agent, i));
  auto [activities, shots] = agent->flush();
  EXPECT_EQ(shots, 2);
  EXPECT_EQ(server.shot_bodies.size(), 3u);
  EXPECT_EQ(agent->buffer.pending_counts().second, 3);
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(std::filesystem::exists(paths[i]));
}

TEST(Flush, ServerDownKeepsEverything) {
  AgentRig rig;
  auto agent = rig.make(rig.make_config("http://127.0.0.1:" + std::to_string(free_port())));
  fill_spans(*agent, 5);
  add_shot(rig, *agent, 1);
  EXPECT_EQ(agent->flush(), std::make_pair(0LL, 0LL));
  EXPECT_EQ(agent->buffer.pending_counts(), std::make_pair(5LL, 1LL));
}

// ---------------------------------------------------------------------------------------------
// Screenshots.

TEST(Capture, StoresAPrivateFileLabelledWithTheLastWindow) {
  AgentRig rig;
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  agent->sample_activity(5, 100);
  ASSERT_TRUE(agent->capture_screenshot(123.5));
  auto shots = agent->buffer.unsynced_screenshots();
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].ts, 123.5);
  EXPECT_EQ(shots[0].app, "code");
  EXPECT_EQ(shots[0].title, "main.cpp - project");
  EXPECT_EQ(shots[0].width, 640);
  EXPECT_EQ(shots[0].height, 360);
  std::string name = std::filesystem::path(shots[0].path).filename().string();
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(name.substr(32), ".jpg");
  struct stat st {};
  ASSERT_EQ(stat(shots[0].path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 4);
  struct stat dst {};
  ASSERT_EQ(stat(agent->config.shots_dir.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
}

TEST(Capture, NothingStoredWhenOffPrivateOrNoPicture) {
  AgentRig rig;
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  agent->_shots_enabled = false;
  EXPECT_FALSE(agent->capture_screenshot());
  agent->_shots_enabled = true;
  agent->set_private(true);
  EXPECT_FALSE(agent->capture_screenshot());
  agent->set_private(false);
  rig.next_capture.reset();
  EXPECT_FALSE(agent->capture_screenshot());
  EXPECT_EQ(rig.captures, 1);
  EXPECT_EQ(agent->buffer.pending_counts().second, 0);
}

TEST(Capture, AnUnwritableShotsDirectoryIsTheGuardsErrorAndNoRow) {
  AgentRig rig;
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  std::filesystem::remove_all(agent->config.shots_dir);
  std::ofstream(agent->config.shots_dir) << "a file where the directory was";
  agent->_shot_random = false;
  agent->_shot_interval = 60;
  agent->config.poll_interval = 30;
  agent->_running = true;
  int ticks = 0;
  rig.clock.on_sleep = [&] {
    if (++ticks == 2) agent->stop();
  };
  agent->_run_loop();
  EXPECT_THAT(rig.out.str(), HasSubstr("[quillmoor-agent] error in capture_screenshot: OSError: "
                                       "cannot create "));
  AgentBuffer b(agent->config.buffer_path);
  EXPECT_EQ(b.pending_counts().second, 0);
}

}  // namespace
}  // namespace orvelle::testing
