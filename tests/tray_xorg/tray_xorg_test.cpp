// The "xorg" tray back end on a real desktop: loaded through the agent's plugin loader, docked in a
// real trayer, driven by xdotool clicks and looked at through the X server (window tree, pixels)
// and screenshots kept in the build tree (tests/tray_xorg/artifacts).
// gtest first: Xlib's macros (None, Bool, Status) would break its templates.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/plugin.h"
#include "plugin_abi/tray.h"
#include "support/test_util.h"
#include "support/x11_desktop.h"

namespace orvelle {
namespace {

using testing::ChildProcess;
using testing::click;
using testing::eventually;
using testing::Rgb;
using testing::row_centres;
using testing::ScopedEnv;
using testing::Screen;
using testing::screenshot;
using testing::Trayer;

namespace fs = std::filesystem;

constexpr char kId[] = "orvelle-tray-test";

constexpr Rgb kGreen{0x10, 0xb0, 0x50};
constexpr Rgb kRed{0xd0, 0x20, 0x20};
constexpr Rgb kHover{0x0b, 0x7a, 0x4b};  // the menu's highlight

// A 64x64 straight-alpha picture: a ring of `c` (radius 18 to 29) on transparent, soft-edged.
std::vector<uint8_t> ring(const Rgb& c) {
  std::vector<uint8_t> px(64 * 64 * 4, 0);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const double r = std::hypot(x + 0.5 - 32, y + 0.5 - 32);
      const double a = std::clamp(std::min(r - 17.5, 29.5 - r), 0.0, 1.0);
      uint8_t* p = &px[static_cast<size_t>(y * 64 + x) * 4];
      p[0] = static_cast<uint8_t>(c.r), p[1] = static_cast<uint8_t>(c.g);
      p[2] = static_cast<uint8_t>(c.b), p[3] = static_cast<uint8_t>(a * 255);
    }
  }
  return px;
}

struct Row {
  const char* text;  // nullptr: a separator
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  bool is_default = false;
};

// The menu the agent shows while tracking.
const std::vector<Row> kAgentMenu = {
    {"Status: Tracking", false},
    {"User: Jane Doe", false},
    {"Org: Acme", false},
    {"Role: dev · Shots ON", false},
    {"Now: xterm — report", false},
    {nullptr, false},
    {"Private Time", true, true, false},
    {"Open My Day", true, false, false, true},
    {"Sync now"},
    {nullptr, false},
    {"Sign out"},
    {"Quit"},
};
constexpr size_t kPrivateTime = 6, kOpenMyDay = 7, kSyncNow = 8, kQuit = 11;

std::vector<OrvelleTrayEntry> entries_of(const std::vector<Row>& rows) {
  std::vector<OrvelleTrayEntry> entries;
  for (const Row& r : rows)
    entries.push_back({r.text, r.enabled, r.checkable, r.checked, r.is_default});
  return entries;
}

// Runs an X tool to its end; its exit status.
int run_tool(const std::vector<std::string>& argv) {
  return ChildProcess(argv).wait();
}

// What the tray reported through its handler, and on which thread.
struct Activations {
  std::mutex mutex;
  std::vector<size_t> rows;
  std::vector<std::thread::id> threads;

  static void activate(void* self, size_t index) {
    auto* a = static_cast<Activations*>(self);
    std::lock_guard lock(a->mutex);
    a->rows.push_back(index);
    a->threads.push_back(std::this_thread::get_id());
  }
  std::vector<size_t> seen() {
    std::lock_guard lock(mutex);
    return rows;
  }
};

Plugin load_tray() {
  return Plugin::load("tray_xorg", ORVELLE_TRAY_PLUGIN_ENTRY, ORVELLE_TRAY_PLUGIN_ABI,
                      sizeof(OrvelleTrayPlugin));
}

// The tray's thread of a test: create() then run() on a thread of its own.
class TrayThread {
 public:
  TrayThread(const OrvelleTrayPlugin* tray, const std::vector<Row>& rows, const std::string& tip,
             const Rgb& colour = kGreen)
      : tray_(tray) {
    std::promise<std::string> created;
    auto created_future = created.get_future();
    thread_ = std::thread([this, rows, tip, colour, &created] {
      const auto pixels = ring(colour);
      const OrvelleTrayImage image{64, 64, pixels.data()};
      const auto entries = entries_of(rows);
      char error[256] = "";
      if (!tray_->create(kId, &image, tip.c_str(), entries.data(), entries.size(),
                         {&activations, &Activations::activate}, error, sizeof error)) {
        created.set_value(error[0] ? error : "create failed without a reason");
        return;
      }
      id_ = std::this_thread::get_id();
      created.set_value("");
      char run_error[256] = "";
      result_ = tray_->run(run_error, sizeof run_error);
      run_error_ = run_error;
    });
    create_error_ = created_future.get();
  }
  ~TrayThread() { stop(); }
  TrayThread(const TrayThread&) = delete;
  TrayThread& operator=(const TrayThread&) = delete;

  const std::string& create_error() const { return create_error_; }
  std::thread::id id() const { return id_; }

  // Runs `fn` on the tray's thread and waits for it.
  void on_tray(std::function<void()> fn) {
    struct Call {
      std::function<void()> fn;
      std::promise<void> done;
    } call{std::move(fn), {}};
    auto done = call.done.get_future();
    ASSERT_EQ(tray_->post(
                  [](void* c) {
                    auto* call = static_cast<Call*>(c);
                    call->fn();
                    call->done.set_value();
                  },
                  &call),
              1);
    done.wait();
  }

  // Stops the loop; run()'s result.
  int stop() {
    if (thread_.joinable()) {
      tray_->stop();
      thread_.join();
    }
    return result_;
  }
  const std::string& run_error() const { return run_error_; }

  Activations activations;

 private:
  const OrvelleTrayPlugin* tray_;
  std::thread thread_;
  std::thread::id id_;
  std::string create_error_;
  int result_ = -1;
  std::string run_error_;
};

class TrayXorg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
    ASSERT_NE(screen_.display(), nullptr);
    ASSERT_EQ(screen_.tray_owner(), None) << "another tray host runs on this display";
  }

  // trayer, the plugin and a running icon docked in trayer.
  void start(const std::vector<Row>& rows = kAgentMenu,
             const std::string& tip = "Orvelle\nTracking: 1h 05m") {
    trayer_ = std::make_unique<Trayer>(screen_);
    ASSERT_TRUE(trayer_->running());
    plugin_ = load_tray();
    ASSERT_TRUE(plugin_) << plugin_.error();
    tray_ = plugin_.table<OrvelleTrayPlugin>();
    run_ = std::make_unique<TrayThread>(tray_, rows, tip);
    ASSERT_EQ(run_->create_error(), "");
    ASSERT_TRUE(eventually([&] { return screen_.docked_in_trayer(kId); }))
        << "the icon did not dock in trayer";
  }

  void TearDown() override {
    run_.reset();
    trayer_.reset();
  }

  Screen::Box icon_box() const { return screen_.box(screen_.icon(kId)); }

  // Right-clicks the icon and waits for the menu; its window.
  Window open_menu() {
    const auto icon = icon_box();
    click(icon.cx(), icon.cy(), 3);
    Window menu = None;
    EXPECT_TRUE(eventually([&] { return (menu = screen_.menu()) != None; }))
        << "no menu after a right click";
    return menu;
  }

  // Clicks row `row` of the open menu, found by its bands on screen.
  void click_row(Window menu, size_t row, size_t rows) {
    const auto centres = row_centres(screen_, menu);
    ASSERT_EQ(centres.size(), rows) << "rows seen on screen";
    click(screen_.box(menu).cx(), centres[row], 1);
  }

  bool menu_closed() {
    return eventually([&] { return screen_.menu() == None; });
  }

  Screen screen_;
  std::unique_ptr<Trayer> trayer_;
  Plugin plugin_;
  const OrvelleTrayPlugin* tray_ = nullptr;
  std::unique_ptr<TrayThread> run_;
};

TEST_F(TrayXorg, AvailableWithADisplayAndTheHostIsTheSelectionsOwner) {
  {
    ScopedEnv unset("DISPLAY", std::nullopt);
    Plugin p = load_tray();
    EXPECT_FALSE(p);
    EXPECT_EQ(p.error(), "cannot open display (DISPLAY is not set)");
  }
  {
    ScopedEnv elsewhere("DISPLAY", ":4711");
    EXPECT_EQ(load_tray().error(), "cannot open display :4711");
  }
  // Without a tray the icon waits for one; the host is there once the selection has an owner.
  Plugin plugin = load_tray();
  ASSERT_TRUE(plugin) << plugin.error();
  const auto* tray = plugin.table<OrvelleTrayPlugin>();
  EXPECT_STREQ(tray->toolkit, "Xlib XEmbed");
  EXPECT_EQ(tray->host_running(), 0);
  Trayer trayer(screen_);
  ASSERT_TRUE(trayer.running());
  EXPECT_EQ(tray->host_running(), 1);
}

TEST_F(TrayXorg, DocksInTrayerWithThePictureOverTheTraysBackground) {
  start();
  ASSERT_TRUE(eventually([&] { return icon_box().width > 8; })) << "trayer left the icon narrow";
  const auto b = icon_box();
  // Let the host's and our painting land before looking.
  ASSERT_TRUE(eventually([&] {
    const auto px = screen_.grab(b);
    const int side = std::min(b.width, b.height);
    // On the ring (about 3/8 of the side from the centre): the picture's colour. In the middle
    // and in a corner, where the picture is transparent: the tray's own background, the same in
    // both and neither black nor the picture's colour.
    const Rgb on_ring = px.at(b.width / 2 + side * 3 / 8, b.height / 2);
    const Rgb centre = px.at(b.width / 2, b.height / 2);
    const Rgb corner = px.at(0, 0);
    return on_ring.near(kGreen) && centre.near(corner, 8) && !centre.near(kGreen) &&
           !centre.near(Rgb{}, 60);
  })) << "icon at "
      << b.x << "," << b.y << " " << b.width << "x" << b.height;
  screenshot(ORVELLE_ARTIFACT_DIR, "docked");
  EXPECT_EQ(run_->stop(), 1);
  EXPECT_EQ(screen_.icon(kId), None) << "the icon outlived run()";
}

TEST_F(TrayXorg, MenuRunsEnabledRowsOnTheTraysThread) {
  start();
  Window menu = open_menu();
  ASSERT_NE(menu, None);
  const auto m = screen_.box(menu);
  const auto icon = icon_box();
  // Beside the icon (below it: trayer is at the top) and on screen.
  EXPECT_GE(m.y, icon.y + icon.height - 1);
  EXPECT_GE(m.x, 0);
  EXPECT_LE(m.x + m.width, DisplayWidth(screen_.display(), 0));

  // The row under the pointer is highlighted.
  const auto centres = row_centres(screen_, menu);
  ASSERT_EQ(centres.size(), kAgentMenu.size());
  ASSERT_EQ(
      run_tool({"xdotool", "mousemove", std::to_string(m.cx()), std::to_string(centres[kSyncNow])}),
      0);
  EXPECT_TRUE(eventually([&] {
    return screen_.grab({m.x + 3, centres[kSyncNow], 1, 1}).at(0, 0).near(kHover, 8);
  })) << "no highlight under the pointer";
  screenshot(ORVELLE_ARTIFACT_DIR, "menu");

  // A disabled row and a separator do nothing and leave the menu open: the next click on an
  // enabled row is the only activation.
  click_row(menu, 0, kAgentMenu.size());
  click_row(menu, 5, kAgentMenu.size());
  click_row(menu, kSyncNow, kAgentMenu.size());
  EXPECT_TRUE(menu_closed());
  ASSERT_TRUE(eventually([&] { return !run_->activations.seen().empty(); }));

  menu = open_menu();
  click_row(menu, kPrivateTime, kAgentMenu.size());
  ASSERT_TRUE(eventually([&] { return run_->activations.seen().size() == 2; }));
  EXPECT_EQ(run_->activations.seen(), (std::vector<size_t>{kSyncNow, kPrivateTime}));
  for (auto id : run_->activations.threads) EXPECT_EQ(id, run_->id());
}

TEST_F(TrayXorg, EscapeOrAClickElsewhereClosesTheMenu) {
  start();
  const struct {
    const char* how;
    std::vector<std::string> action;
  } cases[] = {
      {"Escape", {"xdotool", "key", "Escape"}},
      {"a click on the desktop", {"xdotool", "mousemove", "200", "700", "click", "1"}},
      {"a click on the icon", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_NE(open_menu(), None);
    if (c.action.empty()) {
      const auto icon = icon_box();
      click(icon.cx(), icon.cy(), 1);
    } else {
      ASSERT_EQ(run_tool(c.action), 0);
    }
    EXPECT_TRUE(menu_closed());
  }
  // Nothing was chosen, and the menu still opens and works.
  click_row(open_menu(), kQuit, kAgentMenu.size());
  ASSERT_TRUE(eventually([&] { return !run_->activations.seen().empty(); }));
  EXPECT_EQ(run_->activations.seen(), std::vector<size_t>{kQuit});
}

TEST_F(TrayXorg, LeftClickRunsTheDefaultRow) {
  start();
  const auto icon = icon_box();
  click(icon.cx(), icon.cy(), 1);
  ASSERT_TRUE(eventually([&] { return !run_->activations.seen().empty(); }));
  EXPECT_EQ(run_->activations.seen(), std::vector<size_t>{kOpenMyDay});
  EXPECT_EQ(screen_.menu(), None);
}

TEST_F(TrayXorg, DocksAgainInATrayThatRestarts) {
  start();
  trayer_->stop();
  // Without a tray the icon waits, on no window of the desktop.
  EXPECT_TRUE(eventually([&] { return screen_.icon(kId) == None; }));
  trayer_ = std::make_unique<Trayer>(screen_);
  ASSERT_TRUE(trayer_->running());
  EXPECT_TRUE(eventually([&] { return screen_.docked_in_trayer(kId); }));
  screenshot(ORVELLE_ARTIFACT_DIR, "redocked");
  // And it still works there.
  const auto icon = icon_box();
  click(icon.cx(), icon.cy(), 1);
  EXPECT_TRUE(eventually([&] { return !run_->activations.seen().empty(); }));
}

TEST_F(TrayXorg, PostRunsOnTheTraysThreadUntilStop) {
  start();
  std::promise<std::thread::id> ran;
  std::thread poster([&] {
    EXPECT_EQ(
        tray_->post(
            [](void* p) {
              static_cast<std::promise<std::thread::id>*>(p)->set_value(std::this_thread::get_id());
            },
            &ran),
        1);
  });
  poster.join();
  EXPECT_EQ(ran.get_future().get(), run_->id());

  // stop() from another thread ends run() with 1, and the icon is gone with it.
  std::thread stopper([&] { tray_->stop(); });
  stopper.join();
  EXPECT_EQ(run_->stop(), 1) << run_->run_error();
  EXPECT_EQ(screen_.icon(kId), None);
  EXPECT_EQ(tray_->post([](void*) {}, nullptr), 0);
}

TEST_F(TrayXorg, NewPictureTooltipAndMenuTakeEffect) {
  start(kAgentMenu, "Orvelle");
  // The tooltip shows while the pointer rests on the icon, and goes when it leaves.
  auto icon = icon_box();
  ASSERT_EQ(run_tool({"xdotool", "mousemove", "300", "600"}), 0);
  ASSERT_EQ(
      run_tool({"xdotool", "mousemove", std::to_string(icon.cx()), std::to_string(icon.cy())}), 0);
  Window tip = None;
  ASSERT_TRUE(eventually([&] { return (tip = screen_.tooltip()) != None; }));
  const int one_line = screen_.box(tip).height;
  ASSERT_EQ(run_tool({"xdotool", "mousemove", "300", "600"}), 0);
  EXPECT_TRUE(eventually([&] { return screen_.tooltip() == None; }));

  const auto red = ring(kRed);
  const OrvelleTrayImage image{64, 64, red.data()};
  const std::vector<Row> rows = {{"Resume tracking"}, {nullptr, false}, {"Quit"}};
  const auto entries = entries_of(rows);
  run_->on_tray([&] {
    char error[128] = "";
    EXPECT_EQ(tray_->set_image(&image, error, sizeof error), 1) << error;
    EXPECT_EQ(tray_->set_tooltip("Orvelle\nPaused\nŁódź — 3 rows", error, sizeof error), 1);
    EXPECT_EQ(tray_->set_menu(entries.data(), entries.size(), error, sizeof error), 1) << error;
  });

  icon = icon_box();
  EXPECT_TRUE(eventually([&] {
    const auto px = screen_.grab(icon);
    const int side = std::min(icon.width, icon.height);
    return px.at(icon.width / 2 + side * 3 / 8, icon.height / 2).near(kRed);
  })) << "the new picture is not shown";

  ASSERT_EQ(
      run_tool({"xdotool", "mousemove", std::to_string(icon.cx()), std::to_string(icon.cy())}), 0);
  ASSERT_TRUE(eventually([&] { return (tip = screen_.tooltip()) != None; }));
  EXPECT_GT(screen_.box(tip).height, 2 * one_line) << "three lines of tooltip";
  screenshot(ORVELLE_ARTIFACT_DIR, "tooltip");

  Window menu = open_menu();
  ASSERT_NE(menu, None);
  EXPECT_EQ(screen_.tooltip(), None) << "the menu hides the tooltip";
  screenshot(ORVELLE_ARTIFACT_DIR, "new_menu");
  click_row(menu, 2, rows.size());
  ASSERT_TRUE(eventually([&] { return !run_->activations.seen().empty(); }));
  EXPECT_EQ(run_->activations.seen(), std::vector<size_t>{2});

  // The calls refuse other threads than the tray's.
  char error[128] = "";
  EXPECT_EQ(tray_->set_tooltip("x", error, sizeof error), 0);
  EXPECT_STREQ(error, "the tray icon is changed only on the tray's thread");
}

TEST_F(TrayXorg, AnOpenMenuShowsTheNewestRows) {
  start();
  Window menu = open_menu();
  ASSERT_NE(menu, None);
  ASSERT_EQ(row_centres(screen_, menu).size(), kAgentMenu.size());
  std::vector<Row> rows = kAgentMenu;
  rows[0].text = "Status: Paused";
  rows[kPrivateTime].checked = true;
  rows.erase(rows.begin() + 1, rows.begin() + 3);  // no user and org rows
  const auto entries = entries_of(rows);
  run_->on_tray([&] {
    char error[128] = "";
    EXPECT_EQ(tray_->set_menu(entries.data(), entries.size(), error, sizeof error), 1) << error;
    EXPECT_EQ(tray_->update_menu(error, sizeof error), 1) << error;
  });
  ASSERT_TRUE(eventually([&] {
    menu = screen_.menu();
    return menu != None && row_centres(screen_, menu).size() == rows.size();
  }));
  screenshot(ORVELLE_ARTIFACT_DIR, "updated_menu");
  click_row(menu, kPrivateTime - 2, rows.size());
  ASSERT_TRUE(eventually([&] { return !run_->activations.seen().empty(); }));
  EXPECT_EQ(run_->activations.seen(), std::vector<size_t>{kPrivateTime - 2});
}

}  // namespace
}  // namespace orvelle
