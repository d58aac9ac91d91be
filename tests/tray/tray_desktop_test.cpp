// The agent binary with its tray on a real desktop, once per back end: a real tray host, the
// development server, and the user's clicks with xdotool on the icon and on the rows of its menu.
// gtest and httplib first: Xlib's macros (None, Bool, Status, Success) would break them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/x11_desktop.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "agent/agent_process.h"
#include "support/dev_server.h"
#include "support/test_util.h"

namespace orvelle::testing {
namespace {

// The icon docked in trayer: the one window inside its panel that belongs to another program.
Window docked_icon(const Screen& screen) {
  std::function<Window(Window, bool)> walk = [&](Window w, bool in_trayer) -> Window {
    for (Window c : screen.children(w)) {
      const std::string cls = screen.wm_class(c).second;
      if (in_trayer && !cls.empty() && cls != "trayer" && screen.viewable(c)) return c;
      if (Window f = walk(c, in_trayer || cls == "trayer"); f != None) return f;
    }
    return None;
  };
  return walk(screen.root(), false);
}

class TrayDesktop : public ::testing::TestWithParam<const char*> {};

TEST_P(TrayDesktop, SyncNowPrivateTimeAndQuitByClicksOnTheMenu) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the headless desktop of scripts/with-desktop";
  const std::string backend = GetParam();
  const std::string artifacts = std::string(ORVELLE_ARTIFACT_DIR) + "/" + backend;
  Screen screen;
  Trayer trayer(screen);
  ASSERT_TRUE(trayer.running());

  const TempDir dir("orvelle-tray-e2e");
  DevServer server(dir);
  ASSERT_FALSE(server.token().empty());
  const std::string cfg = dir.file("agent.toml");
  std::ofstream(cfg) << "[agent]\nserver_url = \"" << server.url() << "\"\napi_token = \""
                     << server.token() << "\"\npoll_interval = 1.0\nflush_interval = 600.0\n"
                     << "screenshots_enabled = false\nbuffer_path = \"" << dir.file("buffer.db")
                     << "\"\nshots_dir = \"" << dir.file("shots") << "\"\n";
  const ScopedEnv chosen("TRAY_BACKEND", backend);
  const ScopedEnv no_watcher_outside("XDG_CURRENT_DESKTOP", "");
  AgentProcess agent({"-c", cfg, "run", "--no-login"}, dir.file("home"), false, true);
  ASSERT_TRUE(agent.wait_for("[orvelle] tray backend=" + backend + "\n")) << agent.output();

  Window icon = None;
  ASSERT_TRUE(eventually([&] { return (icon = docked_icon(screen)) != None; }));
  ASSERT_TRUE(eventually([&] { return screen.box(icon).width >= 16; }));
  // Let it take a few samples, so that Sync now has something to send.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  screenshot(artifacts, "icon");

  // Opens the menu with a right click on the icon and clicks row `row` (0-based, separators
  // counted as rows); the menu's rows are found on screen. A toolkit may close a menu whose
  // opening click's release it sees late (a loaded machine can hold xdotool up between the two),
  // so a menu that has gone again before the click is opened anew.
  auto open_and_choose = [&](size_t row, const char* shot) -> bool {
    // The menu of the previous choice must be gone first, or its rows would be read.
    if (!eventually([&] { return screen.menu() == None; })) return false;
    const Screen::Box b = screen.box(icon);
    click(b.cx(), b.cy(), 3);
    Window menu = None;
    if (!eventually([&] { return (menu = screen.menu()) != None; })) return false;
    // Twelve bands where the theme draws its separators darkly enough to be found, ten where not;
    // read until two looks agree, as a menu being drawn shows only some of its rows.
    std::vector<int> rows, previous;
    if (!eventually([&] {
          previous = std::exchange(rows, row_centres(screen, menu));
          return (rows.size() == 12 || rows.size() == 10) && rows == previous;
        }))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (screen.menu() != menu || row_centres(screen, menu) != rows) return false;
    if (shot) screenshot(artifacts, shot);
    if (screen.menu() != menu) return false;
    const size_t band = rows.size() == 12 ? row : row - (row > 9 ? 2 : row > 5 ? 1 : 0);
    click(screen.box(menu).cx(), rows[band], 1);
    return true;
  };
  // The menu can also close on its own between the last look and the click, which then lands on
  // the desktop: a choice counts once its effect is seen, and is made again when it is not.
  auto choose = [&](size_t row, const char* shot, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (open_and_choose(row, shot) && done()) return true;
      ChildProcess({"xdotool", "key", "Escape"}).wait();  // whatever is left open goes
    }
    ADD_FAILURE() << "no click on row " << row << " of the menu took effect";
    return false;
  };
  const auto seen = [&](const char* text) {
    return [&agent, text] { return agent.wait_for(text, std::chrono::seconds(10)); };
  };

  ASSERT_TRUE(choose(8, "menu", seen("[orvelle] tray sync: "))) << agent.output();  // Sync now
  EXPECT_FALSE(agent.output().find("tray sync: 0 activities") != std::string::npos)
      << agent.output();

  const auto private_on = [&] {
    return eventually([&] { return server.private_on(); }, std::chrono::seconds(10));
  };
  EXPECT_TRUE(choose(6, nullptr, private_on)) << agent.output();  // Private Time
  screenshot(artifacts, "private");

  EXPECT_TRUE(choose(11, nullptr, seen("[quillmoor-agent] stopped."))) << agent.output();  // Quit
  EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
}

INSTANTIATE_TEST_SUITE_P(BackEnds, TrayDesktop, ::testing::Values("xorg", "gtk", "appindicator"),
                         [](const auto& info) { return std::string(info.param); });

TEST(TrayDesktop, WithoutATrayHostTheAgentSaysWhyAndRunsHeadless) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the headless desktop of scripts/with-desktop";
  const TempDir dir("orvelle-tray-none");
  const std::string cfg = dir.file("agent.toml");
  std::ofstream(cfg) << "[agent]\nserver_url = \"http://127.0.0.1:9\"\napi_token = \"t\"\n"
                     << "buffer_path = \"" << dir.file("buffer.db") << "\"\nshots_dir = \""
                     << dir.file("shots") << "\"\n";
  const ScopedEnv no_choice("TRAY_BACKEND", std::nullopt);
  const ScopedEnv desktop("XDG_CURRENT_DESKTOP", "XFCE");
  AgentProcess agent({"-c", cfg, "run", "--no-login"}, dir.file("home"), false, true);
  ASSERT_TRUE(agent.wait_for("running headless\n")) << agent.output();
  const std::string out = agent.output();
  const size_t xorg = out.find(
      "[orvelle] tray backend 'xorg' unavailable: PluginError: no system "
      "tray on display");
  const size_t appindicator = out.find("[orvelle] tray backend 'appindicator' unavailable: ");
  const size_t gtk = out.find("[orvelle] tray backend 'gtk' unavailable: ");
  EXPECT_NE(xorg, std::string::npos) << out;
  EXPECT_LT(xorg, appindicator) << out;
  EXPECT_LT(appindicator, gtk) << out;
  EXPECT_NE(out.find("[quillmoor-agent] tray unavailable (install libayatana-appindicator3-1); "
                     "running headless\n"),
            std::string::npos)
      << out;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);
}

}  // namespace
}  // namespace orvelle::testing
