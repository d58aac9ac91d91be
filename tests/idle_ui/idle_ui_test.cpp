// The idle user interface without a desktop: duration texts, the console fallbacks, the
// notification countdown and the plugin loader's checks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "idle_ui/support.h"
#include "ui/idle_ui.h"
#include "ui/overlay_helper.h"
#include "ui/ui_plugins.h"

namespace orvelle {
namespace {

using testing::CaptureCout;
using testing::CountdownRecord;
using testing::ScopedEnv;
using testing::TempDir;

namespace fs = std::filesystem;

TEST(IdleUiDuration, Table) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "0s"},         {59.9, "59s"},        {-5, "0s"},        {-0.5, "0s"},
      {60, "1m 0s"},     {3599, "59m 59s"},    {3600, "1h 0m"},   {3661, "1h 1m"},
      {90061, "25h 1m"}, {7325.99, "2h 2m"},   {0.4, "0s"},       {1e300, "2562047788015215h 30m"},
      {-1e300, "0s"},    {std::nan(""), "0s"}, {-INFINITY, "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_duration(c.seconds), c.text) << c.seconds;
}

// Without notify-send on the PATH every notification becomes a console line.
class IdleUiWithoutNotifySend : public ::testing::Test {
 protected:
  TempDir empty_path;
  ScopedEnv path{"PATH", empty_path.path().string()};
};

TEST_F(IdleUiWithoutNotifySend, NotifyPrintsTheConsoleLine) {
  std::ostringstream out;
  notify("Title: x", "Body \u2026 \"quoted\"", out);
  EXPECT_EQ(out.str(), "[orvelle] Title: x: Body \u2026 \"quoted\"\n");
}

TEST_F(IdleUiWithoutNotifySend, WelcomeBackPrintsBothLines) {
  const struct {
    double seconds;
    const char* dur;
  } cases[] = {{0.4, "0s"}, {3661, "1h 1m"}};
  for (const auto& c : cases) {
    std::ostringstream out;
    welcome_back(c.seconds, out);
    EXPECT_EQ(out.str(), fmt::format("[orvelle] Welcome again: Total offline time: {0}\n"
                                     "[orvelle] Welcome again \u2014 offline for {0}\n",
                                     c.dur));
  }
}

// With no loadable overlay the countdown is one notification (here: console line) a second.
TEST_F(IdleUiWithoutNotifySend, CountdownFallsBackToNotifications) {
  TempDir no_plugins;
  ScopedEnv plugin_dir("ORVELLE_PLUGIN_DIR", no_plugins.path().string());
  const struct {
    int seconds;
    int throw_at;  // on_tick fails at this number
    std::vector<int> ticks;
  } cases[] = {{2, 2, {2, 1}}, {1, -1, {1}}, {0, -1, {}}, {-2, -1, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::string lines;
    CountdownRecord record;
    {
      CaptureCout capture;
      show_going_offline_countdown(c.seconds, record.on_tick(c.throw_at), record.on_done());
      ASSERT_TRUE(record.wait_done());
      lines = capture.text();
    }
    EXPECT_EQ(record.ticks_at_done, c.ticks);
    EXPECT_NE(record.done_thread, std::this_thread::get_id());
    EXPECT_EQ(record.done_thread_name, "orvelle-idle-co");
    std::string expected;
    for (int n : c.ticks) expected += fmt::format("[orvelle] Going offline: {}\u2026\n", n);
    EXPECT_EQ(lines, expected);
  }
}

TEST(IdleUiCountdown, WithoutCallbacksStillRuns) {
  TempDir no_plugins;
  ScopedEnv plugin_dir("ORVELLE_PLUGIN_DIR", no_plugins.path().string());
  CountdownRecord record;
  show_going_offline_countdown(0, {}, record.on_done());
  EXPECT_TRUE(record.wait_done());
}

// With no callback at all there is nothing to wait for: a process of its own shows that the
// countdown neither blocks nor crashes, and no thread of it can outlive the plugin directory set.
TEST(IdleUiCountdownDeathTest, WithoutAnyCallbackNeitherBlocksNorCrashes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("ORVELLE_PLUGIN_DIR", "/nonexistent/orvelle-plugins", 1);
        show_going_offline_countdown(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UiPlugins, LoadFailuresSayWhy) {
  ScopedEnv plugin_dir("ORVELLE_PLUGIN_DIR", ORVELLE_TEST_PLUGIN_DIR);
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"absent", "liborvelle-absent.so: cannot open shared object file"},
      {"test_no_entry", "undefined symbol: orvelle_ui_plugin"},
      {"test_old_abi", "plugin test_old_abi has interface version 0, this agent needs 3"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(load_ui_plugin(c.name, &error), nullptr) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

#if !ORVELLE_BUNDLED
// The overlay runs in the helper process (none of the GTK plugin is loaded here): the helper's
// report decides. Its numbers reach on_tick, its exit status says whether the overlay ran to its
// end, its error line gives the reason. Stand-in helpers play the rare endings.
TEST(IdleUiOverlay, TheHelpersReportDecides) {
  const struct {
    const char* what;
    const char* script;  // the body of the helper, a shell script; $1 is the countdown's length
    bool ok;
    std::vector<int> ticks;
    std::string reason;
  } cases[] = {
      {"ran to its end", "echo \"tick $1\"; echo 'tick 1'", true, {3, 1}, ""},
      {"failed midway",
       "echo 'tick 3'; echo 'error the display went away'; exit 1",
       false,
       {3},
       "the display went away"},
      {"failed silently", "exit 1", false, {}, "the overlay helper failed"},
      {"killed", "echo 'tick 3'; kill -9 $$", false, {3}, "the overlay helper failed"},
      {"other lines ignored", "echo 'tick x'; echo '(gtk) warning'; echo 'tick 2'", true, {2}, ""},
      {"no helper", nullptr, false, {}, "no overlay helper at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto helper = dir.path() / "orvelle-overlay";
    if (c.script) {
      std::ofstream(helper) << "#!/bin/sh\n" << c.script << "\n";
      fs::permissions(helper, fs::perms::owner_all);
    }
    ScopedEnv plugin_dir("ORVELLE_PLUGIN_DIR", dir.path().string());
    CountdownRecord record;
    std::string error;
    EXPECT_EQ(_gtk_countdown(3, record.on_tick(/*throw_at=*/1), &error), c.ok);
    EXPECT_EQ(record.ticks, c.ticks);
    if (c.script)
      EXPECT_EQ(error, c.ok ? "" : c.reason);
    else
      EXPECT_EQ(error, c.reason + helper.string());
  }
}

// The helper program's own command line: one number.
TEST(IdleUiOverlayHelper, RefusesAnythingButOneNumber) {
  const std::vector<std::vector<const char*>> argvs = {{"orvelle-overlay"},
                                                       {"orvelle-overlay", "5x"},
                                                       {"orvelle-overlay", ""},
                                                       {"orvelle-overlay", "99999999999"},
                                                       {"orvelle-overlay", "5", "6"}};
  for (const auto& argv : argvs) {
    std::ostringstream out;
    EXPECT_EQ(overlay_helper_main(static_cast<int>(argv.size()), argv.data(), out), 2);
    EXPECT_EQ(out.str(), "error usage: orvelle-overlay SECONDS\n");
  }
}
#endif

// Without a display GTK cannot start: the overlay says so and the countdown falls back.
TEST(IdleUiOverlay, WithoutDisplayFailsWithTheReason) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  std::string error;
  EXPECT_FALSE(_gtk_countdown(1, {}, &error));
#if ORVELLE_BUNDLED
  EXPECT_EQ(error, "the overlay is not part of a packaged build");
#else
  EXPECT_EQ(error, "GTK cannot open the display (DISPLAY is not set)");
#endif
}

}  // namespace
}  // namespace orvelle
