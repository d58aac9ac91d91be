// The agent binary with its tray on a real desktop, once per back end: a real tray host (trayer
// for the XEmbed back ends, xfce4-panel's StatusNotifier host for "appindicator"), the
// development server, and the user's clicks with xdotool on the icon and on the rows of its menu.
// gtest and httplib first: Xlib's macros (None, Bool, Status, Success) would break them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/tray_hosts.h"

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

// The icon xfce4-panel draws for a StatusNotifierItem: the panel along the top holds nothing
// else, so it is the pixels there that differ from the panel's background.
std::optional<Screen::Box> drawn_icon(const Screen& screen) {
  const Screen::Box strip{0, 0, screen.whole().width, 30};
  const Screen::Pixels p = screen.grab(strip);
  if (p.px.empty()) return std::nullopt;
  const Rgb bg = p.at(strip.width - 3, 15);
  return find_pixels(p, strip, [&](const Rgb& c) {
    return std::abs(c.r - bg.r) + std::abs(c.g - bg.g) + std::abs(c.b - bg.b) > 90;
  });
}

class TrayDesktop : public ::testing::TestWithParam<const char*> {};

TEST_P(TrayDesktop, SyncNowPrivateTimeAndQuitByClicksOnTheMenu) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the headless desktop of scripts/with-desktop";
  const std::string backend = GetParam();
  const std::string artifacts = std::string(ORVELLE_ARTIFACT_DIR) + "/" + backend;
  // The StatusNotifierItem back end shows in a StatusNotifier host, the others in an XEmbed tray.
  const bool sni = backend == "appindicator";
  if (sni && !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the headless desktop of scripts/with-desktop";
  Screen screen;
  std::unique_ptr<Trayer> trayer;
  std::unique_ptr<XfcePanel> panel;
  if (sni) {
    panel = std::make_unique<XfcePanel>(screen);
    ASSERT_TRUE(panel->running());
  } else {
    trayer = std::make_unique<Trayer>(screen);
    ASSERT_TRUE(trayer->running());
  }
  // Where the icon shows: its own window docked in trayer, or what the panel draws.
  const auto icon_box = [&]() -> std::optional<Screen::Box> {
    if (sni) return drawn_icon(screen);
    const Window icon = docked_icon(screen);
    if (icon == None || screen.box(icon).width < 16) return std::nullopt;
    return screen.box(icon);
  };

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

  ASSERT_TRUE(eventually([&] { return icon_box().has_value(); }, std::chrono::seconds(30)));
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
    // Looked for afresh: GTK's status icon may dock anew, in a new window, shortly after it first
    // docked (seen on a loaded machine), and the first window is gone then; a click on where it
    // was reaches nothing.
    std::optional<Screen::Box> b;
    if (!eventually([&] { return (b = icon_box()).has_value(); })) return false;
    click(b->cx(), b->cy(), 3);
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

TEST(TrayDesktop, WithoutADisplayEachBackEndSaysWhyAndTheAgentRunsHeadless) {
  const TempDir dir("orvelle-tray-none");
  const std::string cfg = dir.file("agent.toml");
  std::ofstream(cfg) << "[agent]\nserver_url = \"http://127.0.0.1:9\"\napi_token = \"t\"\n"
                     << "buffer_path = \"" << dir.file("buffer.db") << "\"\nshots_dir = \""
                     << dir.file("shots") << "\"\n";
  const ScopedEnv no_choice("TRAY_BACKEND", std::nullopt);
  const ScopedEnv desktop("XDG_CURRENT_DESKTOP", "XFCE");
  const ScopedEnv no_display("DISPLAY", std::nullopt);
  const ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  AgentProcess agent({"-c", cfg, "run", "--no-login"}, dir.file("home"), false, true);
  ASSERT_TRUE(agent.wait_for("running headless\n")) << agent.output();
  const std::string out = agent.output();
  const size_t xorg = out.find(
      "[orvelle] tray backend 'xorg' unavailable: PluginError: cannot open "
      "display (DISPLAY is not set)");
  const size_t appindicator = out.find("[orvelle] tray backend 'appindicator' unavailable: ");
  const size_t gtk = out.find("[orvelle] tray backend 'gtk' unavailable: ");
  EXPECT_NE(xorg, std::string::npos) << out;
  EXPECT_LT(xorg, appindicator) << out;
  EXPECT_LT(appindicator, gtk) << out;
  // Nothing is missing that a package would bring: no advice to install one.
  EXPECT_NE(out.find("[quillmoor-agent] tray unavailable; running headless\n"), std::string::npos)
      << out;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);
}

// The number an SQL query on a buffer file gives (sqlite3's own output), or -1.
double buffer_number(const std::string& db, const std::string& sql) {
  const TempDir io("orvelle-sql");
  ChildProcess child({"sqlite3", db, sql}, io.file("out"));
  if (child.wait() != 0) return -1;
  const std::string text = read_file(io.file("out"));
  return text.empty() || text == "\n" ? 0 : std::stod(text);
}

// At log-in the agent often starts before the panel: it tracks meanwhile, and its icon shows as
// soon as a tray host comes, an XEmbed tray (trayer) or a StatusNotifierItem host (xfce4-panel).
class TrayHostLater : public ::testing::TestWithParam<const char*> {};

TEST_P(TrayHostLater, TheIconShowsOnceTheHostStartsAndNothingTrackedIsLost) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs the headless desktop of scripts/with-desktop";
  const std::string host = GetParam();
  const bool sni = host == "xfce4-panel";
  Screen screen;
  ASSERT_EQ(screen.tray_owner(), None) << "a tray host runs already";
  ASSERT_FALSE(bus_name_owned("org.kde.StatusNotifierWatcher"));

  const TempDir dir("orvelle-tray-later");
  DevServer server(dir);
  const std::string cfg = dir.file("agent.toml");
  std::ofstream(cfg) << "[agent]\nserver_url = \"" << server.url() << "\"\napi_token = \""
                     << server.token() << "\"\npoll_interval = 1.0\nflush_interval = 600.0\n"
                     << "screenshots_enabled = false\nbuffer_path = \"" << dir.file("buffer.db")
                     << "\"\nshots_dir = \"" << dir.file("shots") << "\"\n";
  const ScopedEnv no_choice("TRAY_BACKEND", std::nullopt);
  // The desktop orders the back ends: the XEmbed one first on XFCE, the StatusNotifierItem one on
  // GNOME.
  const ScopedEnv desktop("XDG_CURRENT_DESKTOP", sni ? "GNOME" : "XFCE");
  const std::string backend = sni ? "appindicator" : "xorg";
  AgentProcess agent({"-c", cfg, "run", "--no-login"}, dir.file("home"), false, true);
  ASSERT_TRUE(agent.wait_for("[orvelle] no tray host runs yet: the '" + backend +
                             "' icon shows as soon as one starts\n"))
      << agent.output();
  ASSERT_TRUE(agent.wait_for("[orvelle] tray backend=" + backend + "\n")) << agent.output();
  EXPECT_EQ(agent.output().find("running headless"), std::string::npos) << agent.output();

  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::unique_ptr<Trayer> trayer;
  std::unique_ptr<XfcePanel> panel;
  if (sni) {
    panel = std::make_unique<XfcePanel>(screen);
    ASSERT_TRUE(panel->running());
    // The item reaches the watcher the panel brought.
    EXPECT_TRUE(eventually(
        [&] {
          return dbus_property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")
                     .find("org.kde.StatusNotifierItem-") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << agent.output();
  } else {
    trayer = std::make_unique<Trayer>(screen);
    ASSERT_TRUE(trayer->running());
    EXPECT_TRUE(eventually([&] { return docked_icon(screen) != None; })) << agent.output();
  }
  screenshot(std::string(ORVELLE_ARTIFACT_DIR) + "/later", host);

  // The loop ran all along: its final synchronisation sends every span, the ten seconds without
  // a tray among them.
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_for("[quillmoor-agent] stopped.")) << agent.output();
  const std::string db = dir.file("buffer.db");
  EXPECT_EQ(buffer_number(db, "SELECT count(*) FROM activities WHERE synced = 0"), 0);
  EXPECT_GE(buffer_number(db, "SELECT sum(duration) FROM activities"), 10.0);
  EXPECT_NE(server.log().find("POST /api/v1/activities 200"), std::string::npos) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Hosts, TrayHostLater, ::testing::Values("trayer", "xfce4-panel"),
                         [](const auto& info) {
                           return std::string(info.param) == "trayer" ? std::string("Trayer")
                                                                      : std::string("XfcePanel");
                         });

}  // namespace
}  // namespace orvelle::testing
