// The Linux backend against the real xdotool, xprop and xprintidle on a real (headless) X server,
// with a window of our own test program focused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "helpers.h"
#include "platform/linux.h"
#include "platform/process.h"

namespace orvelle {
namespace {

const std::string kTestWindow = std::string(ORVELLE_BINARY_DIR) + "/bin/orvelle-test-window";

class LinuxX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/with-desktop)";
  }
};

std::optional<double> xprintidle_seconds() {
  auto out = process::run({"xprintidle"});
  if (!out) return std::nullopt;
  return std::stod(*out) / 1000.0;
}

TEST_F(LinuxX11, FocusedWindowThroughBothRoutes) {
  const std::string title = "Grüße, naïve “quotes” ✓ — test";
  testing::TestChild win(kTestWindow, {kTestWindow, title, "orvinst", "OrvelleTest"});
  const std::string wid = win.read_line();
  ASSERT_EQ(wid.rfind("0x", 0), 0u) << "test window did not start";
  ASSERT_TRUE(process::run({"xdotool", "windowactivate", "--sync", wid}, 10.0));

  // The program's name is longer than the kernel keeps; the whole of it is reported.
  const ActiveWindow want{"orvelle-test-window", title, win.pid()};
  LinuxBackend b;
  EXPECT_EQ(b._active_via_xdotool(), want);
  EXPECT_EQ(b.get_active_window(), want);

  // xprop prints non-ASCII text as it is only in a UTF-8 locale.
  testing::ScopedEnv lang("LC_ALL", "C.UTF-8");
  EXPECT_EQ(b._active_via_xprop(), want);

  // Without xdotool on PATH, the xprop route answers alone.
  testing::TempDir dir;
  std::filesystem::create_symlink(*process::find_program("xprop"), dir.path() / "xprop");
  testing::ScopedEnv path("PATH", dir.str());
  EXPECT_EQ(b.get_active_window(), want);
}

// xterm keeps its title only in WM_NAME: COMPOUND_TEXT when a character has no Latin-1 form (the
// dash goes into a UTF-8 segment, the accented letters stay Latin-1), STRING (Latin-1 bytes with no
// escape sequence) when every character has one. Both come back as the title that was set.
TEST_F(LinuxX11, XtermTitlesInWmName) {
  const auto xterm = process::find_program("xterm");
  ASSERT_TRUE(xterm) << "xterm is installed by scripts/setup";
  LinuxBackend b;
  for (const std::string title : {"Quarterly report — été 2026", "Café crème", "✓ only ascii"}) {
    SCOPED_TRACE(title);
    std::optional<ActiveWindow> got;
    {
      // xterm reads its -T argument in the locale's encoding.
      testing::ScopedEnv lang("LC_ALL", "C.UTF-8");
      testing::TestChild term(*xterm, {"xterm", "-T", title, "-e", "sleep", "300"});
      auto wid =
          process::run({"xdotool", "search", "--sync", "--pid", std::to_string(term.pid())}, 10.0);
      ASSERT_TRUE(wid && !wid->empty()) << "no xterm window";
      const std::string id = wid->substr(0, wid->find('\n'));
      ASSERT_TRUE(process::run({"xdotool", "windowactivate", "--sync", id}, 10.0));
      got = b.get_active_window();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->title, title);
  }
}

TEST_F(LinuxX11, ClosedWindowIsTakenInStride) {
  {
    testing::TestChild win(kTestWindow, {kTestWindow, "short-lived"});
    const std::string wid = win.read_line();
    ASSERT_FALSE(wid.empty());
    process::run({"xdotool", "windowactivate", "--sync", wid}, 10.0);
  }
  // The window manager may still name the closed window as active: whatever comes back, it is
  // not that window's owner, and nothing fails.
  LinuxBackend b;
  std::optional<ActiveWindow> w;
  EXPECT_NO_THROW(w = b.get_active_window());
  if (w) {
    EXPECT_NE(w->title, "short-lived");
  }
}

TEST_F(LinuxX11, IdleSecondsAgreeWithXprintidle) {
  LinuxBackend b;
  ASSERT_TRUE(process::run({"xdotool", "mousemove", "3", "3"}));
  auto before = xprintidle_seconds();
  double idle = b.get_idle_seconds();
  auto after = xprintidle_seconds();
  ASSERT_TRUE(before && after);
  // The idle time only grows while nothing moves, so ours lies between the two readings.
  EXPECT_GE(idle, *before);
  EXPECT_LE(idle, *after);
}

}  // namespace
}  // namespace orvelle
