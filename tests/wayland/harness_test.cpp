// The Wayland desktop harness against real compositors: a headless sway steered with swaymsg and
// looked at through its tree and grim, and a headless weston, each with real native clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "support/wayland_desktop.h"

namespace orvelle::testing {
namespace {

std::string owner_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "";
  const passwd* pw = ::getpwuid(st.st_uid);
  return pw ? pw->pw_name : "";
}

TEST(WaylandHarness, SwayHasTheOutputsItWasGivenAndLeavesNothingBehind) {
  SKIP_WITHOUT(sway);
  std::filesystem::path dir;
  pid_t compositor = -1;
  {
    const auto session =
        WaylandSession::sway({{"HEADLESS-1", 800, 600, 0, 0}, {"HEADLESS-2", 640, 480, 800, 0}});
    ASSERT_TRUE(session->running()) << session->error();
    dir = session->dir();
    compositor = session->compositor_pid();

    const std::vector<WlOutput> outputs = session->outputs();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].name, "HEADLESS-1");
    EXPECT_EQ(std::make_tuple(outputs[0].width, outputs[0].height, outputs[0].x, outputs[0].y),
              std::make_tuple(800, 600, 0, 0));
    EXPECT_EQ(outputs[1].name, "HEADLESS-2");
    EXPECT_EQ(std::make_tuple(outputs[1].width, outputs[1].height, outputs[1].x, outputs[1].y),
              std::make_tuple(640, 480, 800, 0));

    const auto env = session->env();
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
                             "XDG_CURRENT_DESKTOP", "HOME", "SWAYSOCK"})
      EXPECT_FALSE(env.count(name) == 0 || env.at(name).empty()) << name;
    EXPECT_EQ(env.at("XDG_CURRENT_DESKTOP"), "sway");
    EXPECT_EQ(env.count("DISPLAY"), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(session->runtime_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(owner_of(session->runtime_dir()), session->user());

    // What the user's programs see: the session's variables, no X display.
    const RunResult seen = session->run({"sh", "-c",
                                         "id -un; echo \"$WAYLAND_DISPLAY\"; "
                                         "echo \"${DISPLAY-unset}\""});
    EXPECT_EQ(seen.status, 0) << seen.err;
    EXPECT_EQ(seen.out, session->user() + "\n" + env.at("WAYLAND_DISPLAY") + "\nunset\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  errno = 0;
  EXPECT_EQ(::kill(-compositor, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(WaylandHarness, ClientsMapAndAFocusSwitchShowsInTheTree) {
  SKIP_WITHOUT(sway);
  const auto session = WaylandSession::sway();
  ASSERT_TRUE(session->running()) << session->error();
  WlTestClient first(*session, "orvelle.test.first", "First", "ff0000");
  ASSERT_TRUE(first.ready()) << first.error();
  WlTestClient second(*session, "orvelle.test.second", "Second", "0000ff");
  ASSERT_TRUE(second.ready()) << second.error();

  EXPECT_TRUE(eventually([&] { return session->focused_app_id() == "orvelle.test.second"; }));
  EXPECT_EQ(session->window("orvelle.test.first")->title, "First");
  ASSERT_TRUE(session->swaymsg("[app_id=\"orvelle.test.first\"] focus"));
  EXPECT_TRUE(eventually([&] { return session->focused_app_id() == "orvelle.test.first"; }));
  EXPECT_FALSE(session->swaymsg("[app_id=\"orvelle.test.nobody\"] focus"));

  EXPECT_TRUE(second.close());
  EXPECT_FALSE(session->window("orvelle.test.second"));
  EXPECT_TRUE(session->window("orvelle.test.first"));
}

TEST(WaylandHarness, ARetitleWithNonAsciiTextShowsInTheTree) {
  SKIP_WITHOUT(sway);
  const auto session = WaylandSession::sway();
  ASSERT_TRUE(session->running()) << session->error();
  WlTestClient client(*session, "orvelle.test.title", "Plain", "00ff00");
  ASSERT_TRUE(client.ready()) << client.error();

  const std::string title = "Grüße — 日本語 ✓ 🙂";
  ASSERT_TRUE(client.set_title(title));
  EXPECT_TRUE(eventually([&] {
    const auto w = session->window("orvelle.test.title");
    return w && w->title == title;
  })) << session->window("orvelle.test.title").value_or(WlWindow{}).title;
}

TEST(WaylandHarness, GrimShowsEachClientsColourWhereItsWindowIs) {
  SKIP_WITHOUT(sway);
  for (const char* program : {"grim", "convert"})
    if (!program_installed(program)) GTEST_SKIP() << program << " is not installed";
  const auto session = WaylandSession::sway();
  ASSERT_TRUE(session->running()) << session->error();
  WlTestClient red(*session, "orvelle.test.red", "Red", "ff0000");
  ASSERT_TRUE(red.ready()) << red.error();
  WlTestClient blue(*session, "orvelle.test.blue", "Blue", "0000ff");
  ASSERT_TRUE(blue.ready()) << blue.error();
  // One window on each output, the red one focused.
  ASSERT_TRUE(
      session->swaymsg("[app_id=\"orvelle.test.blue\"] move container to output "
                       "HEADLESS-2"));
  ASSERT_TRUE(session->swaymsg("[app_id=\"orvelle.test.red\"] focus"));
  ASSERT_TRUE(eventually([&] { return session->focused_app_id() == "orvelle.test.red"; }));
  const std::optional<WlWindow> r = session->window("orvelle.test.red");
  const std::optional<WlWindow> b = session->window("orvelle.test.blue");
  ASSERT_TRUE(r && b);
  EXPECT_EQ(r->output, "HEADLESS-1");
  EXPECT_EQ(b->output, "HEADLESS-2");

  // grim writes where the user may: the runtime directory. The windows' last buffers reach the
  // screen with the next frame, hence the retries.
  const std::filesystem::path shot = session->runtime_dir() / "shot.png";
  std::optional<std::array<int, 3>> at_red, at_blue;
  const bool seen = eventually([&] {
    if (session->run({"grim", shot.string()}).status != 0) return false;
    at_red = image_pixel(shot, r->cx(), r->cy());
    at_blue = image_pixel(shot, b->cx(), b->cy());
    return at_red == std::array<int, 3>{255, 0, 0} && at_blue == std::array<int, 3>{0, 0, 255};
  });
  EXPECT_TRUE(seen) << "red window at " << r->cx() << "," << r->cy() << " shows "
                    << (at_red ? std::to_string((*at_red)[0]) + "," + std::to_string((*at_red)[1]) +
                                     "," + std::to_string((*at_red)[2])
                               : "nothing");
}

TEST(WaylandHarness, WestonMapsAClient) {
  SKIP_WITHOUT(weston);
  const auto session = WaylandSession::weston();
  ASSERT_TRUE(session->running()) << session->error();
  EXPECT_EQ(session->env().at("XDG_CURRENT_DESKTOP"), "weston");
  WlTestClient client(*session, "orvelle.test.weston", "On weston", "00ffff");
  ASSERT_TRUE(client.ready()) << client.error() << "\n" << session->log();
  EXPECT_TRUE(client.set_title("Wëston ✓"));
  EXPECT_TRUE(client.close());
}

}  // namespace
}  // namespace orvelle::testing
