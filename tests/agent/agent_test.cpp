#include "agent_fixture.h"
#include "platform/file_lock.h"
#include "scripted_server.h"
#include "support/failing_disk.h"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace orvelle::testing {
namespace {

using ::testing::HasSubstr;

// ---------------------------------------------------------------------------------------------
// The run loop's schedule, driven by a clock the test advances.

TEST(RunLoop, SleepsAtLeastOneSecondAndStopsAfterAFullTickWithFinalSync) {
  AgentRig rig;
  ScriptedServer server;
  auto cfg = rig.make_config(server.url());
  cfg.poll_interval = 0.0;
  auto agent = rig.make(std::move(cfg));
  int ticks = 0;
  rig.clock.on_sleep = [&] {
    if (++ticks == 3) agent->stop();  // a stop during the sleep: this tick still runs
  };
  agent->run();

  EXPECT_EQ(rig.clock.sleeps, (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(rig.platform.calls, 6);  // three samples, each idle time then window
  // The final synchronisation sent the span, the buffer is closed, and a late flush is harmless.
  ASSERT_EQ(server.activity_posts().size(), 1u);
  EXPECT_EQ(server.activity_posts()[0]["activities"][0]["duration"].get<double>(), 3.0);
  EXPECT_THAT(rig.out.str(), HasSubstr("[quillmoor-agent] stopped.\n"));
  EXPECT_FALSE(agent->status().running);
  EXPECT_EQ(agent->flush(), (SyncCounts{0, 0}));
  EXPECT_FALSE(agent->capture_screenshot());
}

TEST(RunLoop, CapsElapsedAtThreeIntervalsAndRunsEachDueTaskOnceAfterAStall) {
  AgentRig rig;
  ScriptedServer server;
  // Keep spans in the buffer to inspect them.
  server.script([&] { server.activity_status = [](int) { return 500; }; });
  auto cfg = rig.make_config(server.url());
  cfg.poll_interval = 5.0;
  cfg.flush_interval = 30.0;
  auto agent = rig.make(std::move(cfg));
  int ticks = 0;
  rig.clock.on_sleep = [&] {
    ++ticks;
    if (ticks == 1) rig.clock.advance(55.0);  // the first sleep stalls for 60 s in all
    if (ticks == 2) agent->stop();
  };
  agent->run();

  auto rows = rig.buffer().unsynced_activities(-1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].duration, 15.0 + 5.0);
  // The first refresh, then one at the stalled tick (not two); one flush then, and the final one.
  EXPECT_EQ(server.pings, 2);
  EXPECT_EQ(server.activity_posts().size(), 2u);
}

struct ShotCase {
  const char* name;
  const char* policy;
  std::vector<double> expect_capture_at;  // seconds after the loop started
};

TEST(RunLoop, ScreenshotScheduleFollowsTheIntervalAndItsFloor) {
  for (const ShotCase& c :
       {ShotCase{"30 s without randomisation means 60 s",
                 R"({"user": "a", "screenshots": {"interval": 30, "random": false}})",
                 {60, 120}},
        ShotCase{"interval 90",
                 R"({"user": "a", "screenshots": {"interval": 90, "random": 0}})",
                 {90}}}) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    ScriptedServer server;
    server.set_ping(200, c.policy);
    auto cfg = rig.make_config(server.url());
    cfg.poll_interval = 5.0;
    auto agent = rig.make(std::move(cfg));
    const double start = rig.clock.mono;
    rig.clock.on_sleep = [&] {
      if (rig.clock.mono - start >= 125) agent->stop();
    };
    agent->run();
    std::vector<double> at;
    for (double t : rig.capture_times) at.push_back(t - start);
    EXPECT_EQ(at, c.expect_capture_at);
  }
}

TEST(RunLoop, RandomisedDelayLiesBetween35PercentAndTheFullBase) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "a", "screenshots": {"interval": 30, "random": true}})");
  auto agent = rig.make(rig.make_config(server.url()));
  agent->refresh_server_policy();
  for (int i = 0; i < 2000; ++i) {
    double d = agent->next_shot_delay();
    ASSERT_GE(d, 21.0);
    ASSERT_LT(d, 60.0);
  }
  server.set_ping(200, R"({"user": "a", "screenshots": {"interval": 300, "random": false}})");
  agent->refresh_server_policy();
  EXPECT_EQ(agent->next_shot_delay(), 300.0);
}

TEST(RunLoop, ScreenshotDueWhileOffIsTakenAtOnceWhenSwitchedOnAgain) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "a", "screenshots": {"enabled": false, "interval": 60,
                                                       "random": false}})");
  auto cfg = rig.make_config(server.url());
  cfg.poll_interval = 5.0;
  auto agent = rig.make(std::move(cfg));
  const double start = rig.clock.mono;
  rig.clock.on_sleep = [&] {
    double t = rig.clock.mono - start;
    if (t == 90) {  // long after the 60 s deadline; the refresh of this tick switches them on
      server.set_ping(200, R"({"user": "a", "screenshots": {"enabled": true, "interval": 60,
                                                           "random": false}})");
    }
    if (t >= 130) agent->stop();
  };
  agent->run();
  // Taken on the first tick with screenshots on; the next one is due 60 s after that tick.
  EXPECT_EQ(rig.capture_times, std::vector<double>{start + 90});
}

TEST(RunLoop, PrivateTimeTakesNoSampleAndNoScreenshotButStillSyncs) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "ann", "private_active": true,
                          "screenshots": {"interval": 60, "random": false}})");
  auto cfg = rig.make_config(server.url());
  cfg.poll_interval = 5.0;
  cfg.flush_interval = 10.0;
  auto agent = rig.make(std::move(cfg));
  rig.clock.on_sleep = [&] {
    if (rig.clock.mono - 1000.0 >= 70) agent->stop();
  };
  agent->run();
  EXPECT_EQ(rig.platform.calls, 0);
  EXPECT_EQ(rig.captures, 0);
  EXPECT_EQ(server.pings, 3);  // at the start, at 30 s and at 60 s
  EXPECT_TRUE(server.activity_posts().empty());
}

TEST(RunLoop, GuardPrintsATaskFailureAndTheLoopGoesOn) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "ann", "idle_threshold": [1]})");
  auto cfg = rig.make_config(server.url());
  cfg.poll_interval = 30.0;
  auto agent = rig.make(std::move(cfg));
  int ticks = 0;
  rig.clock.on_sleep = [&] {
    if (++ticks == 2) agent->stop();
  };
  agent->run();
  EXPECT_THAT(rig.out.str(),
              HasSubstr("[quillmoor-agent] error in refresh_server_policy: PolicyError: "
                        "idle_threshold: expected a number, got array\n"));
  EXPECT_EQ(rig.platform.calls, 4);  // both ticks still sampled
  EXPECT_TRUE(agent->online());      // set before the failing member
  EXPECT_EQ(agent->status().policy.username, "ann");
}

TEST(Run, BannerShowsDefaultsAndTheHeadlessFallback) {
  AgentRig rig;
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  rig.clock.on_sleep = [&] { agent->stop(); };
  // No back end can be found: every candidate says why, then the agent goes on headless.
  const TempDir no_plugins("orvelle-no-plugins");
  setenv("ORVELLE_PLUGIN_DIR", no_plugins.str().c_str(), 1);
  unsetenv("TRAY_BACKEND");
  run_agent(*agent, true, rig.tray);
  unsetenv("ORVELLE_PLUGIN_DIR");
  std::string out = rig.out.str();
  EXPECT_THAT(out, HasSubstr("[quillmoor-agent] backend='fake' user=?? org=Tarnwick Software "
                             "Solutions server=http://127.0.0.1:1 shots=on blur=off private=off "
                             "tray=on\n"));
  EXPECT_THAT(out, HasSubstr("[orvelle] tray backend 'xorg' unavailable: PluginError: "));
  // No library is missing here (the plugins are): nothing to install.
  EXPECT_THAT(out, HasSubstr("[quillmoor-agent] tray unavailable; running headless\n"));
  EXPECT_THAT(out, HasSubstr("[quillmoor-agent] stopped.\n"));
}

// A tray that starts the loop, lets it tick and is quit; one that cannot come up at all; and one
// whose event loop fails after it has started the run loop.
class ScriptedTray final : public TrayUi {
 public:
  enum Mode { kQuit, kFailBefore, kFailAfterReady };
  ScriptedTray(AgentRig& rig, Mode mode) : rig_(rig), mode_(mode) {}
  void run(const std::function<void()>& on_ready) override {
    if (mode_ == kFailBefore) throw std::runtime_error("no back end could be loaded");
    on_ready();
    EXPECT_TRUE(eventually([&] { return rig_.platform.calls >= 6; }));
    if (mode_ == kFailAfterReady) throw std::runtime_error("the event loop broke");
    // Quit: the tray's loop ends here; the agent's run loop is still going.
  }

 private:
  AgentRig& rig_;
  Mode mode_;
};

TEST(Run, WithATrayTheLoopRunsInTheBackgroundAndQuitWaitsForItsFinalSync) {
  AgentRig rig;
  ScriptedServer server;
  bool made = false;
  rig.tray = [&](Agent&) {
    made = true;
    return std::make_unique<ScriptedTray>(rig, ScriptedTray::kQuit);
  };
  // The fake clock does not sleep: give the test thread room between ticks.
  rig.clock.on_sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  auto agent = rig.make(rig.make_config(server.url()));
  run_agent(*agent, true, rig.tray);

  ASSERT_TRUE(made);
  EXPECT_NE(rig.platform.sampled_on.load(), std::this_thread::get_id());
  // run returned only after the loop's final synchronisation and its last line.
  EXPECT_THAT(rig.out.str(), HasSubstr("[quillmoor-agent] stopped.\n"));
  EXPECT_EQ(rig.buffer().pending_counts().first, 0);
  EXPECT_FALSE(server.activity_posts().empty());
}

TEST(Run, ATrayThatFailsFallsBackToTheHeadlessLoop) {
  AgentRig rig;
  rig.tray = [&](Agent&) { return std::make_unique<ScriptedTray>(rig, ScriptedTray::kFailBefore); };
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  rig.clock.on_sleep = [&] { agent->stop(); };
  run_agent(*agent, true, rig.tray);
  EXPECT_THAT(rig.out.str(), HasSubstr("[quillmoor-agent] tray failed ("));
  EXPECT_THAT(rig.out.str(), HasSubstr("no back end could be loaded); running headless\n"));
  EXPECT_EQ(rig.platform.sampled_on.load(), std::this_thread::get_id());
  EXPECT_THAT(rig.out.str(), HasSubstr("[quillmoor-agent] stopped.\n"));
}

TEST(Run, ATrayThatFailsAfterStartingTheLoopLeavesThatOneLoopRunning) {
  AgentRig rig;
  rig.tray = [&](Agent&) {
    return std::make_unique<ScriptedTray>(rig, ScriptedTray::kFailAfterReady);
  };
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  std::atomic<int> ticks{0};
  rig.clock.on_sleep = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (++ticks == 50) agent->stop();  // as a signal would
  };
  run_agent(*agent, true, rig.tray);
  const std::string out = rig.out.str();
  EXPECT_THAT(out, HasSubstr("[quillmoor-agent] tray failed ("));
  EXPECT_NE(rig.platform.sampled_on.load(), std::this_thread::get_id());
  EXPECT_EQ(ticks, 50);
  EXPECT_EQ(out.find("stopped."), out.rfind("stopped."));  // one loop, one end
}

TEST(Run, FlushStopAndPolicyRefreshFromAnotherThreadWhileTheLoopRuns) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "ann", "name": "Ann"})");
  auto cfg = rig.make_config(server.url());
  cfg.poll_interval = 1.0;
  cfg.flush_interval = 3.0;
  auto agent = rig.make(std::move(cfg));
  // Every sample is a new span (the titles differ), so a span sent twice would show.
  std::atomic<int> tick{0};
  rig.clock.on_sleep = [&] {
    rig.platform.window = ActiveWindow{"code", "file " + std::to_string(++tick), 1};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread loop([&] { agent->run(); });
  long long flushed = 0;
  while (tick < 300) {
    flushed += agent->flush().activities;
    agent->refresh_server_policy();
  }
  agent->stop();
  loop.join();

  std::set<std::string> titles;
  size_t posted = 0;
  for (const Json& post : server.activity_posts()) {
    for (const Json& span : post["activities"]) {
      titles.insert(span["title"].get<std::string>());
      ++posted;
    }
  }
  EXPECT_EQ(posted, titles.size()) << "a span was uploaded twice";
  EXPECT_EQ(rig.buffer().pending_counts().first, 0);
  EXPECT_GT(flushed, 0);
  EXPECT_EQ(agent->status().policy.display_name, "Ann");
  EXPECT_THAT(rig.out.str(), HasSubstr("[quillmoor-agent] stopped.\n"));
}

// ---------------------------------------------------------------------------------------------
// Sampling and the idle state.

TEST(Sampling, RecordsClassifiedSpansAndIdleSamplesAsNeutral) {
  AgentRig rig;
  auto cfg = rig.make_config("http://127.0.0.1:1");
  cfg.idle_threshold = 180;
  auto agent = rig.make(std::move(cfg));
  rig.platform.window = ActiveWindow{"firefox", "Watch - YouTube - youtube.com", 7};
  agent->sample_activity(5, 100.0);
  agent->sample_activity(5, 105.0);
  rig.platform.idle = 200;
  agent->sample_activity(5, 110.0);
  rig.platform.window = std::nullopt;
  rig.platform.idle = 0;
  agent->sample_activity(5, 115.0);

  auto rows = rig.buffer().unsynced_activities(-1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].category, "unproductive");
  EXPECT_EQ(rows[0].url, "youtube.com");
  EXPECT_DOUBLE_EQ(rows[0].duration, 10);
  EXPECT_EQ(rows[1].category, "neutral");
  EXPECT_TRUE(rows[1].idle);
  EXPECT_EQ(rows[1].url, "");
  EXPECT_EQ(rows[2].app, "unknown");
  EXPECT_EQ(rows[2].title, "");
  EXPECT_EQ(agent->status().last_app, "unknown");
  EXPECT_EQ(agent->status().last_title, "");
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
    auto cfg = rig.make_config("http://127.0.0.1:1");
    cfg.idle_threshold = c.threshold;
    auto agent = rig.make(std::move(cfg));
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
      const IdleStatus idle = agent->status().idle;
      EXPECT_EQ(idle.was_idle, s.was_idle);
      EXPECT_EQ(idle.countdown_pending, s.pending);
      EXPECT_EQ(idle.user_offline, s.offline);
      EXPECT_EQ(agent->user_offline(), s.offline);
      EXPECT_EQ(rig.idle_ui.welcomes, s.welcomes);
      EXPECT_EQ(rig.idle_ui.countdowns.size(), s.countdowns);
    }
  }
}

TEST(Sampling, OnASystemWithoutABackendTheAgentKeepsRecordingUnknownTime) {
  AgentRig rig;
  auto cfg = rig.make_config("http://127.0.0.1:1");
  std::unique_ptr<PlatformBackend> fallback = make_backend("FreeBSD");
  AgentDeps deps;
  deps.platform = fallback.get();
  deps.idle_ui = &rig.idle_ui;
  deps.out = &rig.out;
  Agent agent(std::move(cfg), std::move(deps));
  agent.sample_activity(5, 1000);
  agent.sample_activity(5, 1005);
  auto rows = rig.buffer().unsynced_activities(-1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].app, "unknown");
  EXPECT_EQ(rows[0].title, "");
  EXPECT_EQ(rows[0].category, "neutral");
  EXPECT_DOUBLE_EQ(rows[0].duration, 10.0);
  EXPECT_TRUE(rig.idle_ui.countdowns.empty());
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

TEST(Status, ListenersHearOfRefreshesAndOfflineButNotOfEverySample) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "ann"})");
  auto agent = rig.make(rig.make_config(server.url()));
  std::atomic<int> heard{0};
  {
    auto subscription = agent->on_status_change([&] { ++heard; });
    agent->sample_activity(5, 1000);
    EXPECT_EQ(heard, 0);
    agent->refresh_server_policy();
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(agent->status().policy.username, "ann");
    rig.platform.idle = 500;
    agent->sample_activity(5, 1005);
    rig.idle_ui.countdowns.at(0)();  // offline
    EXPECT_EQ(heard, 2);
    rig.platform.idle = 0;
    agent->sample_activity(5, 1010);  // welcome back
    EXPECT_EQ(heard, 3);
  }
  agent->refresh_server_policy();
  EXPECT_EQ(heard, 3);  // the subscription has gone
}

// ---------------------------------------------------------------------------------------------
// The server's policy, as the running agent applies it (the reading itself: policy_test).

TEST(Policy, AFailedRefreshKeepsWhatTheLastGoodOneSet) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "ann", "name": "Ann", "private_active": true,
                          "screenshots": {"blur": true, "interval": 90}})");
  auto agent = rig.make(rig.make_config(server.url()));
  agent->refresh_server_policy();
  server.set_ping(401, R"({"error": "bad token"})");
  agent->refresh_server_policy();
  const Policy p = agent->status().policy;
  EXPECT_FALSE(p.online);
  EXPECT_TRUE(p.private_active);
  EXPECT_TRUE(p.shot_blur);
  EXPECT_EQ(p.shot_interval, 90.0);
  EXPECT_EQ(p.display_name, "Ann");
  // A later reply without a name keeps it.
  server.set_ping(200, R"({"user": "bob"})");
  agent->refresh_server_policy();
  EXPECT_EQ(agent->status().policy.display_name, "Ann");
}

TEST(Policy, RulesFromTheServerReplaceTheFilesRulesForSampling) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "a", "rules": {"unproductive": ["solitaire"]}})");
  auto cfg = rig.make_config(server.url());
  cfg.rules = merge_rules(Json::parse(R"({"productive": ["myeditor"]})"));
  auto agent = rig.make(std::move(cfg));
  EXPECT_EQ(agent->categorize("myeditor", "x"), "productive");
  agent->refresh_server_policy();
  EXPECT_EQ(agent->categorize("myeditor", "x"), "neutral");
  rig.platform.window = ActiveWindow{"Solitaire", "game", 3};
  agent->sample_activity(5, 1000);
  EXPECT_EQ(rig.buffer().unsynced_activities(-1).at(0).category, "unproductive");
}

TEST(Policy, ClockMessagesAndTheirFormats) {
  struct C {
    double skew;  // local minus server
    const char* expected;
  };
  for (const C& c : {C{-200,
                       "[orvelle] WARNING: clock skew -200s vs server. Fix system time "
                       "(NTP) for accurate tracking.\n"},
                     C{45.04, "[orvelle] clock offset +45.0s vs server\n"},
                     C{120,
                       "[orvelle] WARNING: clock skew +120s vs server. Fix system time "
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

TEST(Policy, AWrongMemberTypeFailsTheRefreshAndKeepsWhatCameBefore) {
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
  const Policy p = agent->status().policy;
  EXPECT_TRUE(p.online);
  EXPECT_EQ(p.username, "ann");
  EXPECT_EQ(p.idle_threshold, 180.0);  // after the failing member
}

// ---------------------------------------------------------------------------------------------
// Synchronisation.

void fill_spans(AgentRig& rig, int n) {
  AgentBuffer b = rig.buffer();
  for (int i = 0; i < n; ++i)
    b.add_activity(
        Sample{"app" + std::to_string(i), "t", "neutral", false, 1, 1000.0 + 10 * i, ""});
}

std::string add_shot(AgentRig& rig, int i, bool with_file = true) {
  std::string path = rig.dir.file("shots/s" + std::to_string(i) + ".jpg");
  if (with_file) std::ofstream(path, std::ios::binary) << "JPEG" << i;
  rig.buffer().add_screenshot(2000.0 + i, path, "app", "title " + std::to_string(i), 640, 360);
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
  for (const C& c :
       {C{"450 spans", 450, 200, -1, {200, 200, 50}, 450},
        C{"exactly 400", 400, 200, -1, {200, 200}, 400},
        C{"first post fails", 450, 200, 0, {200}, 0},
        C{"second post fails", 450, 200, 1, {200, 200}, 200},
        C{"batch size 0 posts nothing", 10, 0, -1, {}, 0}, C{"empty buffer", 0, 200, -1, {}, 0}}) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    ScriptedServer server;
    server.script(
        [&] { server.activity_status = [&](int i) { return i == c.failing_post ? 500 : 200; }; });
    auto cfg = rig.make_config(server.url());
    cfg.batch_size = c.batch;
    auto agent = rig.make(std::move(cfg));
    fill_spans(rig, c.spans);
    auto [activities, shots] = agent->flush();
    EXPECT_EQ(activities, c.synced);
    EXPECT_EQ(shots, 0);
    std::vector<size_t> sizes;
    for (auto& p : server.activity_posts()) sizes.push_back(p["activities"].size());
    EXPECT_EQ(sizes, c.posts);
    EXPECT_EQ(rig.buffer().pending_counts().first, c.spans - c.synced);
  }
}

TEST(Flush, SpanObjectsCarryTheMembersInOrder) {
  AgentRig rig;
  ScriptedServer server;
  auto agent = rig.make(rig.make_config(server.url()));
  rig.buffer().add_activity(
      Sample{"firefox", "Ünïcode 😀", "productive", true, 5, 1005.0, "github.com"});
  agent->flush();
  ASSERT_EQ(server.activity_posts().size(), 1u);
  EXPECT_EQ(server.activity_posts()[0].dump(),
            R"({"activities":[{"app":"firefox","title":"Ünïcode 😀","url":"github.com",)"
            R"("category":"productive","idle":true,"start_ts":1000.0,"end_ts":1005.0,)"
            R"("duration":5.0}]})");
}

TEST(Flush, ScreenshotPhase) {
  AgentRig rig;
  ScriptedServer server;
  // A failed activity post: shots still go.
  server.script([&] { server.activity_status = [](int) { return 500; }; });
  server.set_ping(200, R"({"user": "a", "screenshots": {"blur": true}})");
  auto agent = rig.make(rig.make_config(server.url()));
  agent->refresh_server_policy();  // blurred at upload time
  fill_spans(rig, 3);
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) paths.push_back(add_shot(rig, i, i != 0));
  auto [activities, shots] = agent->flush();
  EXPECT_EQ(activities, 0);
  EXPECT_EQ(shots, 49);  // 50 looked at; the first had no file and was dropped uncounted
  EXPECT_EQ(rig.buffer().pending_counts(), std::make_pair(3LL, 10LL));
  for (int i = 1; i < 50; ++i) EXPECT_FALSE(std::filesystem::exists(paths[i]));
  for (int i = 50; i < 60; ++i) EXPECT_TRUE(std::filesystem::exists(paths[i]));
  EXPECT_EQ(server.shot_bodies().at(0), (std::map<std::string, std::string>{{"ts", "2001.0"},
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
  server.script([&] { server.shot_status = [](int i) { return i == 2 ? 503 : 200; }; });
  auto agent = rig.make(rig.make_config(server.url()));
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(add_shot(rig, i));
  auto [activities, shots] = agent->flush();
  EXPECT_EQ(shots, 2);
  EXPECT_EQ(server.shot_bodies().size(), 3u);
  EXPECT_EQ(rig.buffer().pending_counts().second, 3);
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(std::filesystem::exists(paths[i]));
}

TEST(Flush, ServerDownKeepsEverything) {
  AgentRig rig;
  auto agent = rig.make(rig.make_config("http://127.0.0.1:" + std::to_string(free_port())));
  fill_spans(rig, 5);
  add_shot(rig, 1);
  EXPECT_EQ(agent->flush(), (SyncCounts{0, 0}));
  EXPECT_EQ(rig.buffer().pending_counts(), std::make_pair(5LL, 1LL));
}

TEST(Flush, ASynchronisationByAnotherProcessIsNeitherRepeatedNorLengthenedUnderIt) {
  AgentRig rig;
  ScriptedServer server;
  auto agent = rig.make(rig.make_config(server.url()));
  rig.platform.window = ActiveWindow{"vim", "notes.txt", 7};
  agent->sample_activity(5, 100.0);

  // A `flush` command beside the agent (its lock taken here, as another process would).
  FileLock command(sync_lock_path(rig.dir.file("buffer.db")));
  ASSERT_TRUE(command.try_lock());
  EXPECT_EQ(agent->flush(), (SyncCounts{0, 0}));
  EXPECT_TRUE(server.activity_posts().empty());
  EXPECT_EQ(rig.out.str(), "");  // skipped without a word
  // The command may be uploading the span: the next sample starts a new one.
  agent->sample_activity(5, 105.0);
  command.unlock();
  agent->sample_activity(5, 110.0);

  auto rows = rig.buffer().unsynced_activities(-1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_DOUBLE_EQ(rows[0].duration, 5);
  EXPECT_DOUBLE_EQ(rows[1].duration, 10);
  EXPECT_EQ(agent->flush(), (SyncCounts{2, 0}));
}

// ---------------------------------------------------------------------------------------------
// Screenshots.

TEST(Capture, StoresAPrivateFileLabelledWithTheLastWindow) {
  AgentRig rig;
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  agent->sample_activity(5, 100);
  ASSERT_TRUE(agent->capture_screenshot(123.5));
  auto shots = rig.buffer().unsynced_screenshots();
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
  ASSERT_EQ(stat(agent->config().shots_dir.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
}

TEST(Capture, NothingStoredWhenOffPrivateOrNoPicture) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "a", "screenshots": {"enabled": false}})");
  auto agent = rig.make(rig.make_config(server.url()));
  agent->refresh_server_policy();
  EXPECT_FALSE(agent->capture_screenshot());
  server.set_ping(200, R"({"user": "a", "screenshots": {"enabled": true}})");
  agent->refresh_server_policy();
  agent->set_private(true);
  EXPECT_FALSE(agent->capture_screenshot());
  agent->set_private(false);
  rig.next_capture.reset();
  EXPECT_FALSE(agent->capture_screenshot());
  EXPECT_EQ(rig.captures, 1);
  EXPECT_EQ(rig.buffer().pending_counts().second, 0);
}

TEST(Capture, AnUnwritableShotsDirectoryIsTheGuardsErrorAndNoRow) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user": "a", "screenshots": {"interval": 60, "random": false}})");
  auto cfg = rig.make_config(server.url());
  cfg.poll_interval = 30;
  auto agent = rig.make(std::move(cfg));
  std::filesystem::remove_all(agent->config().shots_dir);
  std::ofstream(agent->config().shots_dir) << "a file where the directory was";
  int ticks = 0;
  rig.clock.on_sleep = [&] {
    if (++ticks == 2) agent->stop();
  };
  agent->run();
  EXPECT_THAT(rig.out.str(), HasSubstr("[quillmoor-agent] error in capture_screenshot: OSError: "
                                       "cannot create "));
  EXPECT_EQ(rig.buffer().pending_counts().second, 0);
}

// ---------------------------------------------------------------------------------------------
// A full disk.

std::string integrity(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return result;
}

TEST(FullDisk, SamplesFailThroughTheGuardNothingCommittedIsLostAndTrackingResumes) {
  AgentRig rig;
  SmallDisk disk(rig.dir.file("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  auto cfg = rig.make_config("http://127.0.0.1:" + std::to_string(free_port()));
  const std::string buffer_path = rig.dir.file("disk/buffer.db");
  cfg.buffer_path = buffer_path;
  cfg.shots_dir = rig.dir.file("disk/shots");
  cfg.poll_interval = 5;
  auto agent = rig.make(std::move(cfg));
  const std::string error_line =
      "[quillmoor-agent] error in sample_activity: BufferError: database or disk is full\n";
  auto failures = [&] {
    const std::string out = rig.out.str();
    int n = 0;
    for (size_t at = out.find(error_line); at != std::string::npos;
         at = out.find(error_line, at + 1))
      ++n;
    return n;
  };

  // Every tick samples a window of its own, so that every sample writes a new span.
  int ticks = 0, full_at = 0, committed = 0, freed_at = 0;
  rig.clock.on_sleep = [&] {
    ++ticks;
    rig.platform.window =
        ActiveWindow{"app", "window " + std::to_string(ticks) + std::string(1500, 'w'), 1};
    if (ticks == 5) {
      committed = static_cast<int>(AgentBuffer(buffer_path).unsynced_activities(-1).size());
      disk.fill();
      full_at = ticks;
    }
    if (!freed_at && full_at && failures() >= 3) {
      // A screenshot written on the nearly full disk fails part way and leaves nothing.
      disk.free();
      disk.fill(8192);
      rig.next_capture = JpegShot{std::vector<std::uint8_t>(64 * 1024, 0xAB), 640, 360};
      EXPECT_THROW(agent->capture_screenshot(), std::system_error);
      EXPECT_TRUE(std::filesystem::is_empty(agent->config().shots_dir));
      disk.free();
      freed_at = ticks;
    }
    if ((freed_at && ticks == freed_at + 3) || ticks == 400) agent->stop();
  };
  agent->run();

  ASSERT_GE(committed, 4);
  ASSERT_TRUE(freed_at) << rig.out.str();
  EXPECT_EQ(failures(), 3) << rig.out.str();  // then the loop went on to sample again
  EXPECT_EQ(integrity(buffer_path), "ok");
  const auto rows = AgentBuffer(buffer_path).unsynced_activities(-1);
  // What was committed before the disk filled is all there, and tracking resumed once it had room.
  ASSERT_GE(rows.size(), size_t(committed) + 3);
  for (int i = 0; i < committed; ++i)
    EXPECT_EQ(rows[i].title.substr(0, rows[i].title.find('w', 7)),
              "window " + std::to_string(i + 1));
  EXPECT_EQ(rows.back().title.substr(0, rows.back().title.find('w', 7)),
            "window " + std::to_string(freed_at + 3));
  EXPECT_EQ(AgentBuffer(buffer_path).pending_counts().second, 0);
}

// The server accepted a batch, then the disk had no room to mark it as sent. The spans stay in
// the buffer, and no later synchronisation sends them again: the server would count them twice.
TEST(FullDisk, SpansTheServerAcceptedAreNotSentAgainWhileTheyCannotBeMarked) {
  AgentRig rig;
  SmallDisk disk(rig.dir.file("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScriptedServer server;
  auto cfg = rig.make_config(server.url());
  const std::string buffer_path = rig.dir.file("disk/buffer.db");
  cfg.buffer_path = buffer_path;
  cfg.shots_dir = rig.dir.file("disk/shots");
  auto agent = rig.make(std::move(cfg));
  {
    AgentBuffer b(buffer_path);
    for (int i = 0; i < 30; ++i)
      b.add_activity(
          Sample{"app" + std::to_string(i), "t", "neutral", false, 1, 1000.0 + 10 * i, ""});
  }
  disk.fill();
  EXPECT_THROW(agent->flush(), BufferError);  // accepted, not marked
  ASSERT_EQ(server.activity_posts().size(), 1u);
  EXPECT_EQ(server.activity_posts()[0]["activities"].size(), 30u);
  EXPECT_THROW(agent->flush(), BufferError);  // still no room: nothing goes out
  EXPECT_EQ(server.activity_posts().size(), 1u);

  disk.free();
  EXPECT_EQ(agent->flush(), (SyncCounts{0, 0}));  // marked now, and nothing new to send
  EXPECT_EQ(server.activity_posts().size(), 1u);
  EXPECT_EQ(AgentBuffer(buffer_path).pending_counts().first, 0);
  EXPECT_EQ(integrity(buffer_path), "ok");
}

}  // namespace
}  // namespace orvelle::testing
