// The GTK plugin's event loop run on a thread of the caller's choosing (as a tray will): overlays
// asked for from other threads are shown by that loop, and once it has quit none are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "agent/idle_ui.h"
#include "agent/ui_plugins.h"
#include "idle_ui/support.h"

namespace orvelle {
namespace {

TEST(GtkUiLoop, ServesCountdownsUntilItQuits) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
  std::string error;
  const OrvelleUiPlugin* ui = load_gtk_ui(&error);
  ASSERT_NE(ui, nullptr) << error;

  std::promise<void> running;
  std::promise<std::pair<int, std::string>> finished;
  std::thread loop([&] {
    char message[256] = "";
    auto on_running = [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); };
    int ok = ui->run_loop(on_running, &running, message, sizeof message);
    finished.set_value({ok, message});
  });
  auto result = finished.get_future();
  if (running.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    loop.join();  // run_loop gave up without running
    FAIL() << result.get().second;
  }

  testing::CountdownRecord record;
  std::string why;
  EXPECT_TRUE(_gtk_countdown(1, record.on_tick(), &why)) << why;
  EXPECT_EQ(record.ticks, (std::vector<int>{1}));

  char message[256] = "";
  EXPECT_EQ(ui->run_loop(nullptr, nullptr, message, sizeof message), 0);  // one loop at a time
  EXPECT_STREQ(message, "a UI loop already runs on another thread");

  ui->quit_loop();
  auto [ok, loop_error] = result.get();
  loop.join();
  EXPECT_EQ(ok, 1) << loop_error;
  EXPECT_FALSE(_gtk_countdown(1, {}, &why));
  EXPECT_EQ(why, "the UI loop has stopped");
}

}  // namespace
}  // namespace orvelle
