// The Wayland backend and screen grab against real headless compositors: sway, which offers the
// wlroots protocols, and weston, which offers none of them. The test process connects to the
// compositor its session started (as the session's user, or as root, which may open the socket).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/image.h"
#include "platform/platform.h"
#include "platform/screenshot.h"
#include "platform/wayland.h"
#include "support/wayland_desktop.h"

namespace orvelle::testing {
namespace {

// This process as a client of the session: its variables set, the X display gone.
struct ClientOf : SessionVariables {
  explicit ClientOf(const WaylandSession& session)
      : SessionVariables(session.env(), WaylandSession::unset_variables()) {}
};

std::map<std::string, std::string> as_map(
    const std::vector<std::pair<std::string, std::string>>& lines) {
  return {lines.begin(), lines.end()};
}

struct Rgb8 {
  int r, g, b;
};
Rgb8 pixel(const Image& image, int x, int y) {
  const std::uint8_t* p = image.row(y) + x * 4;
  return {p[2], p[1], p[0]};
}
bool near(Rgb8 a, Rgb8 b) {
  return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40;
}

TEST(WaylandBackend, FollowsFocusTitlesAndClosedWindowsOnSway) {
  SKIP_WITHOUT(sway);
  const auto session = WaylandSession::sway();
  ASSERT_TRUE(session->running()) << session->error();
  const ClientOf client(*session);
  ASSERT_TRUE(wayland_session());
  const std::unique_ptr<PlatformBackend> backend = make_backend("Linux");
  ASSERT_NE(dynamic_cast<WaylandBackend*>(backend.get()), nullptr);
  EXPECT_EQ(backend->backend_name(), "linux");
  std::vector<std::string> told;
  backend->set_reporter([&](const std::string& line, bool) { told.push_back(line); });

  const auto focused = [&] { return backend->get_active_window(); };
  EXPECT_EQ(focused(), std::nullopt);  // an empty desktop: nothing has the focus

  WlTestClient red(*session, "org.orvelle.Red", "Red window", "d02020");
  ASSERT_TRUE(red.ready()) << red.error();
  WlTestClient blue(*session, "org.orvelle.Blue", "Blue window", "2020d0");
  ASSERT_TRUE(blue.ready()) << blue.error();
  // The newest window has the focus; the app is the app id as the compositor gives it, and
  // the compositor tells no process id.
  EXPECT_TRUE(eventually([&] {
    return focused() == ActiveWindow{"org.orvelle.Blue", "Blue window", std::nullopt};
  })) << focused().value_or(ActiveWindow{"(none)"});

  ASSERT_TRUE(session->swaymsg("[app_id=\"org.orvelle.Red\"] focus"));
  EXPECT_TRUE(eventually([&] {
    return focused() == ActiveWindow{"org.orvelle.Red", "Red window", std::nullopt};
  })) << focused().value_or(ActiveWindow{"(none)"});

  const std::string retitled = "Grüße — 日本語 ✓";
  ASSERT_TRUE(red.set_title(retitled));
  EXPECT_TRUE(eventually([&] { return focused() && focused()->title == retitled; }))
      << focused().value_or(ActiveWindow{"(none)"});

  // The focused window goes: its title must not outlive it.
  ASSERT_TRUE(red.close());
  EXPECT_TRUE(eventually([&] {
    const std::optional<ActiveWindow> w = focused();
    return !w || w->app != "org.orvelle.Red";
  }));
  const std::optional<ActiveWindow> after = focused();
  EXPECT_TRUE(!after || after->title != retitled);

  EXPECT_EQ(told, (std::vector<std::string>{"window: wlr-foreign-toplevel (Wayland)"}));
  EXPECT_EQ(as_map(backend->capabilities())["window"], "wlr-foreign-toplevel (Wayland)");
}

TEST(WaylandBackend, IdleAfterTheThresholdAndActiveAgainOnInput) {
  SKIP_WITHOUT(sway);
  const auto session = WaylandSession::sway();
  ASSERT_TRUE(session->running()) << session->error();
  const ClientOf client(*session);
  const std::unique_ptr<PlatformBackend> backend = make_backend("Linux");
  backend->set_idle_threshold(1);

  // Active at first; idle once the threshold has passed without input, counted from the
  // moment the user stopped, not from when the compositor said so.
  EXPECT_EQ(backend->get_idle_seconds(), 0.0);
  EXPECT_TRUE(eventually([&] { return backend->get_idle_seconds() >= 1.0; }));
  EXPECT_TRUE(eventually([&] { return backend->get_idle_seconds() >= 1.5; }));
  ASSERT_TRUE(session->swaymsg("seat seat0 cursor move 5 5"));
  EXPECT_TRUE(eventually([&] { return backend->get_idle_seconds() == 0.0; }));

  // A new threshold sets the watch again: no idleness before it.
  backend->set_idle_threshold(60);
  EXPECT_EQ(backend->get_idle_seconds(), 0.0);
  const std::string idle_line = as_map(backend->capabilities())["idle"];
  EXPECT_TRUE(idle_line == "org_kde_kwin_idle (Wayland)" ||
              idle_line == "ext-idle-notify (Wayland)")
      << idle_line;
}

TEST(WaylandBackend, ScreenshotOfTwoOutputsOfDifferentSizes) {
  SKIP_WITHOUT(sway);
  const auto session = WaylandSession::sway();  // 1280x720 at 0,0 and 1024x768 at 1280,0
  ASSERT_TRUE(session->running()) << session->error();
  const ClientOf client(*session);
  WlTestClient red(*session, "org.orvelle.Red", "Red", "d02020");
  ASSERT_TRUE(red.ready()) << red.error();
  WlTestClient blue(*session, "org.orvelle.Blue", "Blue", "2020d0");
  ASSERT_TRUE(blue.ready()) << blue.error();
  ASSERT_TRUE(
      session->swaymsg("[app_id=\"org.orvelle.Blue\"] move container to output "
                       "HEADLESS-2"));
  const std::optional<WlWindow> r = session->window("org.orvelle.Red");
  ASSERT_TRUE(r);
  std::optional<WlWindow> b;
  ASSERT_TRUE(eventually([&] {
    b = session->window("org.orvelle.Blue");
    return b && b->output == "HEADLESS-2";
  }));

  EXPECT_EQ(capture_method(), "wlr-screencopy (Wayland)");
  // The picture is the whole layout at full size: the grab's own result, not scaled down.
  std::optional<Image> picture;
  ASSERT_TRUE(eventually([&] {
    const std::optional<JpegShot> shot = capture_jpeg(4096, 95);
    if (!shot) return false;
    picture = decode_jpeg(shot->bytes);
    return picture && near(pixel(*picture, b->cx(), b->cy()), {0x20, 0x20, 0xd0}) &&
           near(pixel(*picture, r->cx(), r->cy()), {0xd0, 0x20, 0x20});
  })) << "no picture with both windows";
  EXPECT_EQ(picture->width(), 2304);
  EXPECT_EQ(picture->height(), 768);
  // Below the shorter output no output shows anything: black, as an X server's root is there.
  EXPECT_TRUE(near(pixel(*picture, 100, 760), {0, 0, 0}));
}

TEST(WaylandBackend, WestonOffersNothingAndTheBackendStaysCalm) {
  SKIP_WITHOUT(weston);
  const auto session = WaylandSession::weston();
  ASSERT_TRUE(session->running()) << session->error();
  const ClientOf client(*session);
  WlTestClient window(*session, "org.orvelle.Weston", "On weston", "20d020");
  ASSERT_TRUE(window.ready()) << window.error();

  const std::unique_ptr<PlatformBackend> backend = make_backend("Linux");
  backend->set_idle_threshold(1);
  std::vector<std::string> told;
  backend->set_reporter([&](const std::string& line, bool) { told.push_back(line); });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(backend->get_idle_seconds(), 0.0);
    EXPECT_EQ(backend->get_active_window(), std::nullopt);
  }
  // Said once each, however often the agent asks.
  EXPECT_EQ(told, (std::vector<std::string>{
                      "idle: unavailable (the compositor offers no idle notification)",
                      "window: unavailable (the compositor offers no toplevel list)"}));
  const auto lines = as_map(backend->capabilities());
  EXPECT_EQ(lines.at("window"), "no method: the compositor offers no toplevel list");
  EXPECT_EQ(lines.at("idle"), "no method: the compositor offers no idle notification");
  EXPECT_EQ(capture_method(),
            "no method: the compositor offers no screen capture to other programs");
  EXPECT_EQ(capture_jpeg(), std::nullopt);
}

TEST(WaylandBackend, TheSessionTypeChoosesTheBackendOnLinuxOnly) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    bool wayland;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},    {nullptr, "x11", false},    {"", "tty", false},
      {"wayland-1", nullptr, true}, {nullptr, "wayland", true}, {"/run/w/wayland-0", "x11", true},
  };
  const char* old_display = std::getenv("WAYLAND_DISPLAY");
  const char* old_type = std::getenv("XDG_SESSION_TYPE");
  const std::optional<std::string> keep_display =
      old_display ? std::optional<std::string>(old_display) : std::nullopt;
  const std::optional<std::string> keep_type =
      old_type ? std::optional<std::string>(old_type) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wayland_display ? c.wayland_display : "(unset)") + " / " +
                 (c.session_type ? c.session_type : "(unset)"));
    c.wayland_display ? setenv("WAYLAND_DISPLAY", c.wayland_display, 1)
                      : unsetenv("WAYLAND_DISPLAY");
    c.session_type ? setenv("XDG_SESSION_TYPE", c.session_type, 1) : unsetenv("XDG_SESSION_TYPE");
    EXPECT_EQ(wayland_session(), c.wayland);
    const std::unique_ptr<PlatformBackend> linux = make_backend("Linux");
    EXPECT_EQ(dynamic_cast<WaylandBackend*>(linux.get()) != nullptr, c.wayland);
    EXPECT_EQ(linux->backend_name(), "linux");
    // Other systems keep their own backend whatever the variables say.
    EXPECT_EQ(make_backend("FreeBSD")->backend_name(), "fallback");
  }
  keep_display ? setenv("WAYLAND_DISPLAY", keep_display->c_str(), 1) : unsetenv("WAYLAND_DISPLAY");
  keep_type ? setenv("XDG_SESSION_TYPE", keep_type->c_str(), 1) : unsetenv("XDG_SESSION_TYPE");
}

}  // namespace
}  // namespace orvelle::testing
