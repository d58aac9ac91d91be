// The "gtk" tray back end of the GTK plugin on a real desktop: trayer and xfce4-panel's
// notification area as XEmbed trays, real clicks through
// xdotool, the screen's pixels read from the X server and checked pixel by pixel (screenshots for
// people kept in build/test-artifacts/tray_gtk). GTK picks its thread once per process and a
// process has one icon: ctest runs every test here alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "plugin_abi/ui.h"
#include "tray_gtk/tray_desktop.h"

namespace orvelle {
namespace {

using namespace testing;

const char kTooltip[] = "Orvelle — Tracking\nJane Doe @ Acme\nLast sync 12:04";

// Where the screenshots are kept for people to look at.
const std::string kShots = std::string(ORVELLE_BINARY_DIR) + "/test-artifacts/tray_gtk";

class TrayGtkDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_NE(screen_.display(), nullptr);
  }
  // Loads a back end; empty with the loader's reason when it is not available.
  Plugin load(const char* entry) { return load_tray(entry); }

  // Where a picture of `colour` shows in the strip along the top of the screen, where both tray
  // hosts sit: the box around its pixels.
  std::optional<Screen::Box> find_icon(const std::function<bool(const Rgb&)>& colour) const {
    const Screen::Box strip{0, 0, screen_.whole().width, 40};
    return find_pixels(screen_.grab(strip), strip, colour);
  }
  // The same once it shows, with the screen kept as `shot_name`.
  std::optional<Screen::Box> icon_on_screen(
      const std::string& shot_name, const std::function<bool(const Rgb&)>& colour = greenish) {
    std::optional<Screen::Box> where;
    eventually([&] { return (where = find_icon(colour)).has_value(); });
    screenshot(kShots, shot_name);
    return where;
  }
  // Whether the green icon has left the screen, which is then kept as `shot_name`.
  bool icon_gone(const std::string& shot_name) {
    const bool gone = eventually([&] { return !find_icon(greenish); });
    screenshot(kShots, shot_name);
    return gone;
  }

  // Right-clicks the icon and waits for the menu to open; its window's box.
  std::optional<Screen::Box> open_menu(const Screen::Box& icon) {
    click(icon.cx(), icon.cy(), 3);
    std::optional<Screen::Box> menu;
    eventually([&] {
      const Window w = screen_.menu();
      if (w != None) menu = screen_.box(w);
      return menu && menu->height > 100;
    });
    return menu;
  }

  // The text lines of the open menu, once it has drawn them all, with the screen they were read
  // from. A line is a band of rows holding pixels far from the menu's background; separators are
  // too faint or too thin to count. `left` of a line is its leftmost ink (a check mark shows left
  // of the labels).
  std::vector<Band> lines_of_open_menu(const Screen::Box& menu, const std::string& shot_name,
                                       std::size_t expected, Screen::Pixels* shot = nullptr) {
    std::vector<Band> lines;
    Screen::Pixels last;
    eventually([&] {
      last = screen_.grab(screen_.whole());
      const Rgb bg = last.at(menu.x + menu.width - 4, menu.cy());
      lines = ink_bands(
          last, {menu.x + 4, menu.y + 3, menu.width - 8, menu.height - 6}, [&](const Rgb& p) {
            return std::abs(p.r - bg.r) + std::abs(p.g - bg.g) + std::abs(p.b - bg.b) > 150;
          });
      // A line of text is several pixels tall; anything thinner is a separator's edge.
      std::erase_if(lines, [](const Band& b) { return b.bottom - b.top < 4; });
      return lines.size() == expected;
    });
    screenshot(kShots, shot_name);
    if (shot) *shot = std::move(last);
    return lines;
  }

  bool menu_closed() const {
    return eventually([&] { return screen_.menu() == None; });
  }

  Screen screen_;
};

// How many dark pixels a menu line has left of its label (where a check box sits).
int dark_left_of(const Screen::Pixels& shot, const Screen::Box& menu, const Band& line,
                 int label_left) {
  int n = 0;
  for (int y = line.top; y <= line.bottom; ++y)
    for (int x = menu.x + 4; x < label_left - 2; ++x) {
      const Rgb& p = shot.at(x, y);
      n += p.r + p.g + p.b < 3 * 110;
    }
  return n;
}

// The back end is available wherever GTK works; whether a host runs to show the icon in is a
// question of its own, as a panel may start after the agent.
TEST_F(TrayGtkDesktop, AvailableWithADisplayAndSaysWhetherAHostRuns) {
  enum class Host { kNone, kTrayer, kXfce };
  const struct {
    Host host;
    const char* entry;
    bool host_running;
  } cases[] = {
      {Host::kNone, ORVELLE_TRAY_GTK_ENTRY, false},
      {Host::kTrayer, ORVELLE_TRAY_GTK_ENTRY, true},
      {Host::kXfce, ORVELLE_TRAY_GTK_ENTRY, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " with host " + std::to_string(int(c.host)));
    std::unique_ptr<Trayer> trayer;
    std::unique_ptr<XfcePanel> panel;
    if (c.host == Host::kTrayer) {
      trayer = std::make_unique<Trayer>(screen_);
      ASSERT_TRUE(trayer->running());
    } else if (c.host == Host::kXfce) {
      panel = std::make_unique<XfcePanel>(screen_);
      ASSERT_TRUE(panel->running());
    } else {
      // The last host is gone.
      ASSERT_TRUE(eventually([&] { return screen_.tray_owner() == None; }));
      ASSERT_TRUE(eventually([] { return !bus_name_owned("org.kde.StatusNotifierWatcher"); }));
    }
    Plugin plugin = load(c.entry);
    ASSERT_TRUE(plugin) << plugin.error();
    EXPECT_EQ(plugin.table<OrvelleTrayPlugin>()->host_running(), c.host_running ? 1 : 0);
  }
  // Without a display at all it is not available, and says no more than that.
  ScopedEnv no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(load(ORVELLE_TRAY_GTK_ENTRY).error(), "no display (DISPLAY is not set)");
}

TEST_F(TrayGtkDesktop, GtkIconDocksInTrayerAndRunsTheRowsClicked) {
  Trayer trayer(screen_);
  ASSERT_TRUE(trayer.running());
  Plugin plugin = load(ORVELLE_TRAY_GTK_ENTRY);
  ASSERT_TRUE(plugin) << plugin.error();
  const auto* tray = plugin.table<OrvelleTrayPlugin>();
  const Menu menu = agent_menu();
  TrayThread t(tray, ring(0, 200, 0), kTooltip, menu);
  ASSERT_EQ(t.create_error(), "");

  // Docked: the green ring shows in trayer, at the top right.
  const auto icon = icon_on_screen("gtk_icon");
  ASSERT_TRUE(icon) << "see gtk_icon.png";
  EXPECT_GT(icon->x, screen_.whole().width / 2);
  EXPECT_LE(icon->width, 32);

  // Functions posted from another thread run on the tray's thread.
  std::thread::id ran_on;
  ASSERT_TRUE(t.on_tray([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, t.thread_id());

  // A left click runs the default row.
  click(icon->cx(), icon->cy(), 1);
  EXPECT_EQ(t.activations(1), (std::vector<std::size_t>{7}));
  EXPECT_EQ(t.activation_thread(), t.thread_id());

  // A right click opens the menu: ten lines (the separators draw none), the menu beside the icon.
  const auto open = open_menu(*icon);
  ASSERT_TRUE(open);
  Screen::Pixels menu_shot;
  const auto lines = lines_of_open_menu(*open, "gtk_menu", 10, &menu_shot);
  ASSERT_EQ(lines.size(), 10u) << "see gtk_menu.png";
  EXPECT_LE(std::abs(open->y - (icon->y + icon->height)), 40);
  const int private_line = line_of(menu, 6), label_line = line_of(menu, 7);
  const int unchecked = dark_left_of(menu_shot, *open, lines[private_line], lines[label_line].left);

  // A disabled row cannot be chosen: the menu stays open and nothing runs.
  click(open->cx(), lines[line_of(menu, 0)].cy(), 1);
  std::this_thread::sleep_for(300ms);  // time for a wrong activation to show (no timing claim)
  EXPECT_EQ(t.activations().size(), 1u);
  ASSERT_NE(screen_.menu(), None);
  // "Sync now" runs row 8 and closes the menu.
  click(open->cx(), lines[line_of(menu, 8)].cy(), 1);
  EXPECT_EQ(t.activations(2), (std::vector<std::size_t>{7, 8}));
  EXPECT_TRUE(menu_closed());

  // A checkable row is reported like any other; its mark follows the menu the agent gives, not
  // the click (nothing was given since, so it still shows unchecked).
  ASSERT_TRUE(open_menu(*icon));
  click(open->cx(), lines[private_line].cy(), 1);
  EXPECT_EQ(t.activations(3), (std::vector<std::size_t>{7, 8, 6}));
  EXPECT_TRUE(menu_closed());
  ASSERT_TRUE(open_menu(*icon));
  const auto again = lines_of_open_menu(*open, "gtk_menu_again", 10, &menu_shot);
  ASSERT_EQ(again.size(), 10u);
  EXPECT_EQ(dark_left_of(menu_shot, *open, again[private_line], again[label_line].left), unchecked);
  click(10, 500, 1);  // closes the menu
  EXPECT_TRUE(menu_closed());

  // stop() ends run(), which removes the icon; later posts are refused.
  std::string error;
  EXPECT_EQ(t.stop_and_join(&error), 1) << error;
  EXPECT_EQ(tray->post([](void*) {}, nullptr), 0);
  EXPECT_TRUE(icon_gone("gtk_icon_gone"));
}

TEST_F(TrayGtkDesktop, GtkIconTakesANewPictureTooltipAndMenu) {
  Trayer trayer(screen_);
  ASSERT_TRUE(trayer.running());
  Plugin plugin = load(ORVELLE_TRAY_GTK_ENTRY);
  ASSERT_TRUE(plugin) << plugin.error();
  const auto* tray = plugin.table<OrvelleTrayPlugin>();
  const Menu menu = agent_menu();
  TrayThread t(tray, ring(0, 200, 0), kTooltip, menu);
  ASSERT_EQ(t.create_error(), "");
  const auto icon = icon_on_screen("gtk_change_before");
  ASSERT_TRUE(icon);

  // The picture: red replaces green.
  const Picture red = ring(220, 0, 0);
  int ok = 0;
  char error[256] = "";
  ASSERT_TRUE(t.on_tray([&] {
    const OrvelleTrayImage image = red.image();
    ok = tray->set_image(&image, error, sizeof error);
  }));
  EXPECT_EQ(ok, 1) << error;
  EXPECT_TRUE(icon_on_screen("gtk_change_red", reddish)) << "see gtk_change_red.png";
  EXPECT_FALSE(find_icon(greenish));

  // The tooltip: hovering shows three lines; a one-line tooltip makes the shown one shorter.
  move_pointer(icon->cx(), icon->cy());
  std::optional<Screen::Box> tip;
  ASSERT_TRUE(eventually([&] {
    if (const Window w = screen_.tooltip(); w != None) tip = screen_.box(w);
    return tip.has_value();
  })) << "no tooltip";
  screenshot(kShots, "gtk_tooltip");
  ASSERT_TRUE(t.on_tray([&] { ok = tray->set_tooltip("Orvelle", error, sizeof error); }));
  EXPECT_EQ(ok, 1) << error;
  EXPECT_TRUE(eventually([&] {
    const Window w = screen_.tooltip();
    return w != None && screen_.box(w).height < tip->height * 2 / 3;
  })) << "the tooltip did not change";
  move_pointer(10, 500);

  // The menu, changed while it is open: Private Time gets its check mark, and a row is added.
  const auto open = open_menu(*icon);
  ASSERT_TRUE(open);
  Screen::Pixels before_shot, after_shot;
  const auto before = lines_of_open_menu(*open, "gtk_menu_before", 10, &before_shot);
  ASSERT_EQ(before.size(), 10u);
  Menu changed = agent_menu(/*private_time=*/true);
  changed.rows.insert(changed.rows.begin() + 9, {"Pause 30 min"});
  changed = Menu(changed.rows);
  ASSERT_TRUE(t.on_tray([&] {
    ok = tray->set_menu(changed.entries.data(), changed.entries.size(), error, sizeof error) &&
         tray->update_menu(error, sizeof error);
  }));
  EXPECT_EQ(ok, 1) << error;
  std::optional<Screen::Box> grown;
  ASSERT_TRUE(eventually([&] {
    const Window w = screen_.menu();
    const Screen::Box b = w != None ? screen_.box(w) : Screen::Box{};
    if (b.height > open->height) grown = b;
    return grown.has_value();
  })) << "the open menu did not grow";
  const auto after = lines_of_open_menu(*grown, "gtk_menu_after", 11, &after_shot);
  ASSERT_EQ(after.size(), 11u) << "see gtk_menu_after.png";
  // The check box left of "Private Time" now holds a check mark.
  const int private_line = line_of(changed, 6), label_line = line_of(changed, 7);
  const int unchecked =
      dark_left_of(before_shot, *open, before[private_line], before[label_line].left);
  const int checked = dark_left_of(after_shot, *grown, after[private_line], after[label_line].left);
  EXPECT_GT(checked, unchecked + 10) << "see gtk_menu_before.png and gtk_menu_after.png";
  // The new row is chosen by its new index.
  click(grown->cx(), after[line_of(changed, 9)].cy(), 1);
  EXPECT_EQ(t.activations(1), (std::vector<std::size_t>{9}));
}

// Counts down through the GTK plugin's user-interface table.
int countdown(Plugin& ui, int seconds, std::vector<int>* ticks, std::string* why) {
  char error[256] = "";
  const int ok = ui.table<OrvelleUiPlugin>()->countdown(
      seconds, [](void* c, int n) { static_cast<std::vector<int>*>(c)->push_back(n); }, ticks,
      error, sizeof error);
  *why = error;
  return ok;
}

TEST_F(TrayGtkDesktop, CountdownShowsWhileAGtkTrayHoldsTheLoopOnItsThread) {
  Trayer trayer(screen_);
  ASSERT_TRUE(trayer.running());
  Plugin plugin = load(ORVELLE_TRAY_GTK_ENTRY);
  ASSERT_TRUE(plugin) << plugin.error();
  Plugin ui = Plugin::load("gtk_ui", ORVELLE_UI_PLUGIN_ENTRY, ORVELLE_UI_PLUGIN_ABI,
                           sizeof(OrvelleUiPlugin));
  ASSERT_TRUE(ui) << ui.error();
  TrayThread t(plugin.table<OrvelleTrayPlugin>(), ring(0, 200, 0), kTooltip, agent_menu());
  ASSERT_EQ(t.create_error(), "");

  std::vector<int> ticks;
  std::string why;
  std::thread::id overlay_thread;
  EXPECT_EQ(countdown(ui, 2, &ticks, &why), 1) << why;
  EXPECT_EQ(ticks, (std::vector<int>{2, 1}));
  // The overlay was made on the tray's thread: it is GTK's one thread.
  char error[256] = "";
  EXPECT_EQ(ui.table<OrvelleUiPlugin>()->call(
                [](void* p) { *static_cast<std::thread::id*>(p) = std::this_thread::get_id(); },
                &overlay_thread, error, sizeof error),
            1)
      << error;
  EXPECT_EQ(overlay_thread, t.thread_id());
  EXPECT_TRUE(icon_on_screen("gtk_countdown_icon"));

  EXPECT_EQ(t.stop_and_join(&why), 1) << why;
  // The tray's loop was GTK's loop: nothing is served after it.
  EXPECT_EQ(countdown(ui, 1, &ticks, &why), 0);
  EXPECT_EQ(why, "the UI loop has stopped");
}

TEST_F(TrayGtkDesktop, GtkTrayMadeAfterTheUiThreadStartedIsServedThere) {
  Trayer trayer(screen_);
  ASSERT_TRUE(trayer.running());
  Plugin ui = Plugin::load("gtk_ui", ORVELLE_UI_PLUGIN_ENTRY, ORVELLE_UI_PLUGIN_ABI,
                           sizeof(OrvelleUiPlugin));
  ASSERT_TRUE(ui) << ui.error();
  std::vector<int> ticks;
  std::string why;
  ASSERT_EQ(countdown(ui, 1, &ticks, &why), 1) << why;  // starts the plugin's own UI thread

  Plugin plugin = load(ORVELLE_TRAY_GTK_ENTRY);
  ASSERT_TRUE(plugin) << plugin.error();
  const Menu menu = agent_menu();
  TrayThread t(plugin.table<OrvelleTrayPlugin>(), ring(0, 200, 0), kTooltip, menu);
  ASSERT_EQ(t.create_error(), "");
  const auto icon = icon_on_screen("gtk_served_icon");
  ASSERT_TRUE(icon);

  // The tray's thread is the UI thread, not the one that called run().
  std::thread::id ran_on;
  ASSERT_TRUE(t.on_tray([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_NE(ran_on, t.thread_id());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  click(icon->cx(), icon->cy(), 1);
  EXPECT_EQ(t.activations(1), (std::vector<std::size_t>{7}));
  EXPECT_EQ(t.activation_thread(), ran_on);

  EXPECT_EQ(t.stop_and_join(&why), 1) << why;
  EXPECT_EQ(plugin.table<OrvelleTrayPlugin>()->post([](void*) {}, nullptr), 0);
  EXPECT_TRUE(icon_gone("gtk_served_gone"));
  // The UI thread outlives the tray.
  EXPECT_EQ(countdown(ui, 1, &ticks, &why), 1) << why;
}

}  // namespace
}  // namespace orvelle
