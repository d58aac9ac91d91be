// The GTK plugin's one main loop, held by its "gtk" tray as the agent's tray holds it, in both
// orders: the tray before anything else (the loop runs on the tray's thread and overlays are
// marshalled onto it), and the tray after the countdown already started the plugin's own UI thread
// (that thread serves the tray, whose run() waits for stop()). GTK picks its thread once per
// process, so each test needs a process of its own: ctest runs every test of this binary alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "idle_ui/support.h"
#include "plugin_abi/tray.h"
#include "ui/idle_ui.h"
#include "ui/ui_plugins.h"
// Last: Xlib's macros would break what comes after.
#include "support/gtk_tray.h"

namespace orvelle {
namespace {

using namespace std::chrono_literals;

const OrvelleUiPlugin* gtk_ui() {
  std::string error;
  const OrvelleUiPlugin* ui = load_gtk_ui(&error);
  EXPECT_NE(ui, nullptr) << error;
  return ui;
}

// Where and in which order functions handed to the toolkit ran.
struct Trace {
  std::mutex mutex;
  std::thread::id on_running, called, nested;
  bool nested_ran_inside = false;
  const OrvelleUiPlugin* ui = nullptr;
  std::promise<void> running;

  static void record_running(void* self) {
    auto* t = static_cast<Trace*>(self);
    {
      std::lock_guard lock(t->mutex);
      t->on_running = std::this_thread::get_id();
    }
    // Already on the toolkit's thread: call() runs the function at once, before returning.
    char error[256] = "";
    const int ok =
        t->ui->call([](void* p) { static_cast<Trace*>(p)->nested = std::this_thread::get_id(); }, t,
                    error, sizeof error);
    t->nested_ran_inside = ok == 1 && t->nested == t->on_running;
    t->running.set_value();
  }
  static void record_call(void* self) {
    auto* t = static_cast<Trace*>(self);
    std::lock_guard lock(t->mutex);
    t->called = std::this_thread::get_id();
  }
};

TEST(GtkUiLoop, ATrayFirstRunsTheLoopOnItsThreadAndServesCountdownsUntilItStops) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
  const OrvelleUiPlugin* ui = gtk_ui();
  ASSERT_NE(ui, nullptr);
  testing::GtkTray tray;
  ASSERT_TRUE(tray.trayer.running());
  ASSERT_NE(tray.api, nullptr);

  Trace trace;
  trace.ui = ui;
  std::promise<std::pair<int, std::string>> finished;
  std::thread loop([&] {
    std::string error;
    if (!tray.create(&error)) {
      finished.set_value({0, "create: " + error});
      return;
    }
    tray.api->post(Trace::record_running, &trace);
    finished.set_value(tray.run());
  });
  const std::thread::id loop_thread = loop.get_id();
  auto result = finished.get_future();
  if (trace.running.get_future().wait_for(10s) != std::future_status::ready) {
    loop.join();  // the tray gave up without running
    FAIL() << result.get().second;
  }
  EXPECT_EQ(trace.on_running, loop_thread);
  EXPECT_TRUE(trace.nested_ran_inside);

  testing::CountdownRecord record;
  std::string why;
  EXPECT_TRUE(_gtk_countdown(1, record.on_tick(), &why)) << why;
  EXPECT_EQ(record.ticks, (std::vector<int>{1}));

  char message[256] = "";
  EXPECT_EQ(ui->call(Trace::record_call, &trace, message, sizeof message), 1) << message;
  EXPECT_EQ(trace.called, loop_thread);

  tray.api->stop();
  auto [ok, loop_error] = result.get();
  loop.join();
  EXPECT_EQ(ok, 1) << loop_error;
  // The tray's loop was GTK's only loop: nothing is served any more.
  EXPECT_FALSE(_gtk_countdown(1, {}, &why));
  EXPECT_EQ(why, "the UI loop has stopped");
  EXPECT_EQ(ui->call(Trace::record_call, &trace, message, sizeof message), 0);
  EXPECT_STREQ(message, "the UI loop has stopped");
}

TEST(GtkUiLoop, ATrayAfterTheCountdownIsServedByThePluginsUiThread) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
  const OrvelleUiPlugin* ui = gtk_ui();
  ASSERT_NE(ui, nullptr);

  // The countdown comes first (going idle before the tray exists) and starts the UI thread.
  testing::CountdownRecord first;
  show_going_offline_countdown(1, first.on_tick(), first.on_done());
  ASSERT_TRUE(first.wait_done());
  EXPECT_EQ(first.ticks_at_done, (std::vector<int>{1}));

  testing::GtkTray tray;
  ASSERT_TRUE(tray.trayer.running());
  ASSERT_NE(tray.api, nullptr);
  Trace trace;
  trace.ui = ui;
  std::string error;
  ASSERT_TRUE(tray.create(&error)) << error;
  ASSERT_EQ(tray.api->post(Trace::record_running, &trace), 1);

  // Meanwhile another thread, as the agent's loop would, uses the loop and finally quits.
  std::promise<std::string> helper_result;
  std::thread helper([&] {
    std::string problems;
    if (trace.running.get_future().wait_for(10s) != std::future_status::ready)
      problems += "the posted function never ran; ";
    char message[256] = "";
    if (!ui->call(Trace::record_call, &trace, message, sizeof message))
      problems += std::string("call failed: ") + message + "; ";
    std::string why;
    if (!_gtk_countdown(1, {}, &why)) problems += "countdown failed: " + why + "; ";
    tray.api->stop();
    helper_result.set_value(problems);
  });

  // The main thread runs the tray, which only waits while the UI thread serves it.
  const auto [ok, message] = tray.run();
  const std::thread::id helper_thread = helper.get_id();
  helper.join();
  EXPECT_EQ(ok, 1) << message;
  EXPECT_EQ(helper_result.get_future().get(), "");

  // The posted function and the call ran on the plugin's UI thread: neither the main thread nor
  // the helper.
  EXPECT_NE(trace.on_running, std::thread::id());
  EXPECT_NE(trace.on_running, std::this_thread::get_id());
  EXPECT_NE(trace.on_running, helper_thread);
  EXPECT_EQ(trace.called, trace.on_running);
  EXPECT_TRUE(trace.nested_ran_inside);

  // The UI thread outlives the tray: the overlay still shows afterwards.
  std::string why;
  EXPECT_TRUE(_gtk_countdown(1, {}, &why)) << why;
}

// The process may end at any moment of the UI thread's life: while GTK is still opening the
// display, or while an overlay is on screen. Xlib tears its global lock down when the process
// ends, so a UI thread still inside Xlib then would crash the exit. (The plugin is loaded first,
// as it is by the time a countdown can run into an exit.)
TEST(GtkUiLoopDeathTest, ExitWhileTheUiThreadStartsOrRunsIsClean) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int delay_ms : {0, 1, 5, 20, 60, 300}) {
    SCOPED_TRACE(delay_ms);
    EXPECT_EXIT(
        {
          if (!gtk_ui()) std::exit(3);
          show_going_offline_countdown(3);
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace orvelle
