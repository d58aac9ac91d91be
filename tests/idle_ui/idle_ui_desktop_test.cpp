// The idle user interface on a real desktop (Xvfb, openbox, a private D-Bus session with dunst):
// notifications as the notification daemon receives them, and the GTK countdown overlay on screen.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>

#include "idle_ui/support.h"
#include "ui/idle_ui.h"

namespace orvelle {
namespace {

using testing::ChildProcess;
using testing::CountdownRecord;
using testing::eventually;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

namespace fs = std::filesystem;

class IdleUiDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs scripts/with-desktop";
  }
};

// One Notify call as dbus-monitor prints it.
struct Notification {
  std::string app, icon, title, body;
  int urgency = -1;
};

std::vector<Notification> notify_calls(const std::string& log) {
  std::vector<Notification> calls;
  static const std::regex call(
      R"re(member=Notify\n   string "([^"]*)"\n   uint32 \d+\n   string "([^"]*)"\n)re"
      R"re(   string "([^"]*)"\n   string "([^"]*)"\n)re");
  static const std::regex urgency(R"(string "urgency"\n\s+variant\s+byte (\d+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), call); it != std::sregex_iterator();
       ++it) {
    Notification n{(*it)[1], (*it)[2], (*it)[3], (*it)[4]};
    std::smatch u;
    std::string rest = log.substr(it->position() + it->length());
    rest = rest.substr(0, rest.find("member="));
    if (std::regex_search(rest, u, urgency)) n.urgency = std::stoi(u[1]);
    calls.push_back(n);
  }
  return calls;
}

TEST_F(IdleUiDesktop, NotifyReachesTheDaemonWithTheIconRule) {
  TempDir dir;
  fs::path log = dir.path() / "monitor.txt";
  ChildProcess monitor({"dbus-monitor", "interface='org.freedesktop.Notifications'"}, log);
  ASSERT_TRUE(monitor.started());
  // The monitor is active once it has given up its own bus name.
  ASSERT_TRUE(
      eventually([&] { return read_file(log).find("member=NameLost") != std::string::npos; }));

  fs::path icon = dir.path() / "mark.png";
  std::ofstream(icon) << "png";
  const std::string default_icon = "/usr/share/icons/hicolor/256x256/apps/orvelle.png";
  const struct {
    std::optional<std::string> env;
    std::string expected;
  } cases[] = {
      {icon.string(), icon.string()},
      {(dir.path() / "missing.png").string(), "orvelle"},
      {dir.path().string(), "orvelle"},  // a directory is no icon file
      {"", "orvelle"},
      {std::nullopt, fs::is_regular_file(default_icon) ? default_icon : "orvelle"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ScopedEnv env("ORVELLE_ICON", cases[i].env);
    std::ostringstream console;
    notify(fmt::format("Title {}", i), fmt::format("Body {}\u2026 ünïcode", i), console);
    EXPECT_EQ(console.str(), "");  // started, so nothing on the console
  }
  ASSERT_TRUE(eventually([&] {
    size_t ours = 0;
    for (const auto& call : notify_calls(read_file(log)))
      ours += call.title.rfind("Title ", 0) == 0;
    return ours >= std::size(cases);
  })) << read_file(log);
  // The notify-send processes run side by side: their calls arrive in any order. Other tests
  // running at the same time share the session bus, so only this test's titles count.
  std::map<std::string, Notification> by_title;
  for (const auto& call : notify_calls(read_file(log)))
    if (call.title.rfind("Title ", 0) == 0) by_title[call.title] = call;
  ASSERT_EQ(by_title.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Notification& call = by_title[fmt::format("Title {}", i)];
    EXPECT_EQ(call.app, "orvelle");
    EXPECT_EQ(call.urgency, 1);  // normal
    EXPECT_EQ(call.icon, cases[i].expected);
    EXPECT_EQ(call.body, fmt::format("Body {}\u2026 ünïcode", i));
  }
}

// Share of pixels in a square around (cx, cy) within `tolerance` of the colour.
double share_near(const unsigned char* rgb, int width, int cx, int cy, int half, int r, int g,
                  int b, int tolerance = 12) {
  int hits = 0, all = 0;
  for (int y = cy - half; y <= cy + half; ++y)
    for (int x = cx - half; x <= cx + half; ++x, ++all) {
      const unsigned char* p = rgb + 3 * (static_cast<size_t>(y) * width + x);
      if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
          std::abs(p[2] - b) <= tolerance)
        ++hits;
    }
  return static_cast<double>(hits) / all;
}

struct Shot {
  std::unique_ptr<unsigned char, decltype(&stbi_image_free)> rgb{nullptr, stbi_image_free};
  int width = 0, height = 0;
};

Shot screenshot(const fs::path& png) {
  Shot shot;
  if (ChildProcess({"import", "-window", "root", png.string()}).wait() != 0) return shot;
  int channels = 0;
  shot.rgb.reset(stbi_load(png.c_str(), &shot.width, &shot.height, &channels, 3));
  return shot;
}

// The ring's green (#0B7A4B) fills most of a square beside the number, left of the screen's
// centre where the digit does not reach.
double ring_share(const Shot& s) {
  if (!s.rgb) return 0;
  return share_near(s.rgb.get(), s.width, s.width / 2 - 75, s.height / 2 - 20, 15, 0x0B, 0x7A,
                    0x4B);
}

TEST_F(IdleUiDesktop, OverlayCountsDownOnScreenThenCloses) {
  fs::path artifacts = fs::path(ORVELLE_BINARY_DIR) / "test-artifacts" / "idle_ui";
  fs::create_directories(artifacts);
  CountdownRecord record;
  show_going_offline_countdown(3, record.on_tick(), record.on_done());
  ASSERT_TRUE(record.wait_tick());

  // While it counts: the disc in the middle, the veil elsewhere.
  fs::path during = artifacts / "overlay.png";
  Shot shot;
  ASSERT_TRUE(eventually(
      [&] {
        shot = screenshot(during);
        return ring_share(shot) > 0.9;
      },
      std::chrono::seconds(3)))
      << "see " << during;
  EXPECT_GT(share_near(shot.rgb.get(), shot.width, 40, 40, 10, 5, 31, 22, 6), 0.95)
      << "the veil's premultiplied rgba(6, 40, 28, 0.78) at a corner";

  ASSERT_TRUE(record.wait_done());
  EXPECT_EQ(record.ticks_at_done, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(record.done_thread_name, "orvelle-idle-co");
  fs::path after = artifacts / "after.png";
  EXPECT_TRUE(
      eventually([&] { return ring_share(screenshot(after)) < 0.1; }, std::chrono::seconds(3)));
  // A process of its own showed it: GTK never came into this one, so nothing of it stays here.
  EXPECT_EQ(read_file("/proc/self/maps").find("libgtk-3"), std::string::npos);
}

TEST_F(IdleUiDesktop, OverlappingOverlaysAllFinish) {
  CountdownRecord a, b, zero;
  show_going_offline_countdown(2, a.on_tick(), a.on_done());
  show_going_offline_countdown(1, b.on_tick(/*throw_at=*/1), b.on_done());
  show_going_offline_countdown(0, zero.on_tick(), zero.on_done());
  ASSERT_TRUE(a.wait_done());
  ASSERT_TRUE(b.wait_done());
  ASSERT_TRUE(zero.wait_done());
  EXPECT_EQ(a.ticks_at_done, (std::vector<int>{2, 1}));
  EXPECT_EQ(b.ticks_at_done, (std::vector<int>{1}));
  EXPECT_EQ(zero.ticks_at_done, (std::vector<int>{0}));  // the overlay shows 0, then closes
}

}  // namespace
}  // namespace orvelle
