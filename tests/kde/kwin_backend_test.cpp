// The Wayland backend in a real headless KWin 5: the focused window through the orvelle-focus
// KWin script (which calls this process back on the session bus), idle time through KWin's idle
// notifications. The test process is a client of the session (as root when the test is, which
// may join the user's bus and socket). ScreenShot2 is tested with the agent's own binary
// (kde_agent_test), which KWin's grant names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/wayland.h"
#include "plugin_abi/dbus.h"
#include "support/kwin_desktop.h"

namespace orvelle::testing {
namespace {

// This process as a client of the session: its variables set, what it must not have gone.
struct ClientOf : SessionVariables {
  explicit ClientOf(const KwinSession& session)
      : SessionVariables(session.env(), session.unset_variables()) {}
};

std::map<std::string, std::string> as_map(
    const std::vector<std::pair<std::string, std::string>>& lines) {
  return {lines.begin(), lines.end()};
}

std::string shown(const std::optional<ActiveWindow>& w) {
  if (!w) return "(none)";
  std::ostringstream out;
  out << *w;
  return out.str();
}

TEST(KwinBackend, FollowsFocusTitlesClosedWindowsAndWindowsWithoutAClass) {
  SKIP_WITHOUT_KWIN();
  KwinOptions options;
  options.xwayland = program_installed("Xwayland");
  const auto session = KwinSession::start(options);
  ASSERT_TRUE(session->running()) << session->error();
  const ClientOf client(*session);
  const std::unique_ptr<PlatformBackend> backend = make_backend("Linux");
  ASSERT_NE(dynamic_cast<WaylandBackend*>(backend.get()), nullptr);
  std::vector<std::string> told;
  backend->set_reporter([&](const std::string& line, bool) { told.push_back(line); });
  const auto focused = [&] { return backend->get_active_window(); };

  KwinTestWindow red(*session, "org.orvelle.Red", "Red window", "d02020");
  ASSERT_TRUE(red.ready()) << red.error();
  KwinTestWindow blue(*session, "org.orvelle.Blue", "Blue window", "2020d0");
  ASSERT_TRUE(blue.ready()) << blue.error();
  // The newest window has the focus; the app is the resource class exactly as KWin gives it
  // (the app id), and KWin knows the process.
  EXPECT_TRUE(eventually([&] {
    return focused() == ActiveWindow{"org.orvelle.Blue", "Blue window", blue.pid()};
  })) << shown(focused());
  EXPECT_EQ(session->script_loaded(ORVELLE_KWIN_SCRIPT_NAME), true);
  ASSERT_TRUE(session->activate("org.orvelle.Red"));
  EXPECT_TRUE(eventually([&] {
    return focused() == ActiveWindow{"org.orvelle.Red", "Red window", red.pid()};
  })) << shown(focused());
  // A new caption of the focused window, told without a change of focus.
  const std::string retitled = "Grüße — 日本語 ✓";
  ASSERT_TRUE(red.set_title(retitled));
  EXPECT_TRUE(eventually([&] { return focused() && focused()->title == retitled; }))
      << shown(focused());
  // The focused window goes: its title must not outlive it.
  ASSERT_TRUE(red.close());
  EXPECT_TRUE(eventually([&] {
    const std::optional<ActiveWindow> w = focused();
    return !w || w->app != "org.orvelle.Red";
  })) << shown(focused());

  if (options.xwayland) {
    // An X11 window without WM_CLASS or a title, as XWayland windows may be: named as the X11
    // rules name it, after its process, with an empty title.
    KwinX11Window bare(*session, "", "", "");
    ASSERT_TRUE(bare.ready()) << bare.error();
    EXPECT_TRUE(eventually([&] {
      return focused() == ActiveWindow{"orvelle-test-window", "", bare.pid()};
    })) << shown(focused());
  }
  EXPECT_EQ(told, (std::vector<std::string>{"window: KWin script (KDE Plasma)"}));

  // The agent stops: KWin runs no script of ours any more.
  backend->release();
  EXPECT_EQ(session->script_loaded(ORVELLE_KWIN_SCRIPT_NAME), false);
  // A command asks once, and leaves nothing behind either.
  EXPECT_EQ(as_map(backend->capabilities())["window"], "KWin script (KDE Plasma)");
  backend->release();
  EXPECT_EQ(session->script_loaded(ORVELLE_KWIN_SCRIPT_NAME), false);
  if (!options.xwayland) GTEST_SKIP() << "Xwayland is not installed: no window without a class";
}

TEST(KwinBackend, OnlyKWinMayCallTheScriptsObject) {
  SKIP_WITHOUT_KWIN();
  const auto session = KwinSession::start();
  ASSERT_TRUE(session->running()) << session->error();
  const ClientOf client(*session);
  const std::unique_ptr<PlatformBackend> backend = make_backend("Linux");
  KwinTestWindow green(*session, "org.orvelle.Green", "Green window", "20d020");
  ASSERT_TRUE(green.ready()) << green.error();
  ASSERT_TRUE(eventually([&] {
    const std::optional<ActiveWindow> w = backend->get_active_window();
    return w && w->app == "org.orvelle.Green";
  }));
  // Another program of the user's calls the object as the script would: refused, and what the
  // agent records stays KWin's word. Calls are answered while the agent asks for the window.
  const auto forged = session->run_as_user(
      {"gdbus", "call", "--session", "--dest", ORVELLE_KWIN_SINK_BUS_NAME, "--object-path",
       ORVELLE_KWIN_SINK_PATH, "--method",
       std::string(ORVELLE_KWIN_SINK_INTERFACE) + "." + ORVELLE_KWIN_SINK_METHOD, "true",
       "'forged'", "'Forged title'", "42"});
  forged->close_stdin();
  std::string printed;
  ASSERT_TRUE(eventually([&] {
    backend->get_active_window();
    return !forged->running();
  }));
  forged->read_all(printed, std::chrono::seconds(1));
  EXPECT_NE(forged->wait(), 0) << printed;
  for (int i = 0; i < 3; ++i) {
    const std::optional<ActiveWindow> w = backend->get_active_window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->app, "org.orvelle.Green");
  }
}

TEST(KwinBackend, IdleAfterTheThresholdAndActiveAgainOnInput) {
  SKIP_WITHOUT_KWIN();
  const auto session = KwinSession::start();
  ASSERT_TRUE(session->running()) << session->error();
  const ClientOf client(*session);
  const std::unique_ptr<PlatformBackend> backend = make_backend("Linux");
  backend->set_idle_threshold(1);
  EXPECT_EQ(as_map(backend->capabilities())["idle"], "ext-idle-notify (Wayland)");
  EXPECT_TRUE(eventually([&] { return backend->get_idle_seconds() >= 1.0; }));
  EXPECT_TRUE(eventually([&] { return backend->get_idle_seconds() >= 1.5; }));
  ASSERT_TRUE(session->simulate_user_activity());
  EXPECT_TRUE(eventually([&] { return backend->get_idle_seconds() == 0.0; }));
  // A new threshold arms the notification again: no idleness before it.
  backend->set_idle_threshold(60);
  EXPECT_EQ(backend->get_idle_seconds(), 0.0);
}

}  // namespace
}  // namespace orvelle::testing
