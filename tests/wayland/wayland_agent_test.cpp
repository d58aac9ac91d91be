// The agent as a user runs it in a Wayland session: against a headless sway it uploads spans of
// the focused native window, idle spans and screenshots of both outputs, and names its methods
// in `status`; against weston, which offers nothing, it says so once and records "unknown".
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/dev_server.h"
#include "support/session_agent.h"
#include "support/wayland_desktop.h"

namespace orvelle::testing {
namespace {

// Short thresholds, so that a test sees idleness and screenshots within seconds.
const std::string kPolicy =
    "[policy]\nidle_threshold = 2\n[policy.screenshots]\nenabled = true\nrandom = false\n"
    "interval = 2\n";

TEST(WaylandAgent, UploadsTheFocusedWindowIdleSpansAndScreenshotsOnSway) {
  SKIP_WITHOUT(sway);
  const auto session = WaylandSession::sway();
  ASSERT_TRUE(session->running()) << session->error();
  TempDir dir;
  DevServer server(dir, "jane", "secret-password", kPolicy);
  write_settings(*session, server);
  WlTestClient red(*session, "org.orvelle.Red", "Rot — Fenster", "d02020");
  ASSERT_TRUE(red.ready()) << red.error();

  const RunResult status = session->run({kAgent, "status"});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("\nwindow            : wlr-foreign-toplevel (Wayland)\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\nscreenshots       : wlr-screencopy (Wayland)\n"), std::string::npos)
      << status.out;
  // The usual lines come first, as scripts read them.
  EXPECT_EQ(status.out.rfind("server            : " + server.url() + "\n", 0), 0u) << status.out;

  const auto agent = session->run_as_user({kAgent, "run", "--no-tray", "--no-login"});
  ASSERT_TRUE(agent->started());
  EXPECT_TRUE(eventually(
      [&] {
        return server.count(
                     "SELECT COUNT(*) FROM activities WHERE app = 'org.orvelle.Red' AND "
                     "title = 'Rot — Fenster' AND idle = 0") > 0;
      },
      std::chrono::seconds(20)));
  // Nobody touches the desktop: past the threshold the spans are idle ones.
  EXPECT_TRUE(eventually(
      [&] { return server.count("SELECT COUNT(*) FROM activities WHERE idle = 1") > 0; },
      std::chrono::seconds(20)));
  // Both outputs side by side (2304 x 768), scaled to the agent's maximum width. The first
  // screenshot comes a minute after the start, the shortest time between two.
  EXPECT_TRUE(eventually(
      [&] {
        return server.count(
                     "SELECT COUNT(*) FROM screenshots WHERE width > 0 AND "
                     "abs(width - 3 * height) <= 3") > 0;
      },
      std::chrono::seconds(90)));
  const std::string output = stop_and_read(*agent);
  EXPECT_NE(output.find("window: wlr-foreign-toplevel (Wayland)"), std::string::npos) << output;
  EXPECT_EQ(output.find("unavailable"), std::string::npos) << output;
}

TEST(WaylandAgent, OnWestonItSaysOnceWhatIsMissingAndRecordsUnknown) {
  SKIP_WITHOUT(weston);
  const auto session = WaylandSession::weston();
  ASSERT_TRUE(session->running()) << session->error();
  TempDir dir;
  DevServer server(dir, "jane", "secret-password", kPolicy);
  write_settings(*session, server);

  const RunResult status = session->run({kAgent, "status"});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  for (const char* line :
       {"\nwindow            : no method: the compositor offers no toplevel list\n",
        "\nidle              : no method: the compositor offers no idle notification\n",
        "\nscreenshots       : no method: the compositor offers no screen capture to other "
        "programs\n"}) {
    EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n" << status.out;
  }

  const auto agent = session->run_as_user({kAgent, "run", "--no-tray", "--no-login"});
  ASSERT_TRUE(agent->started());
  EXPECT_TRUE(eventually(
      [&] {
        return server.count(
                     "SELECT COALESCE(SUM(duration), 0) FROM activities WHERE "
                     "app = 'unknown' AND idle = 0") >= 4;
      },
      std::chrono::seconds(20)));
  const std::string output = stop_and_read(*agent);
  const auto times = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(times("window: unavailable (the compositor offers no toplevel list)"), 1u) << output;
  EXPECT_EQ(times("idle: unavailable (the compositor offers no idle notification)"), 1u) << output;
}

}  // namespace
}  // namespace orvelle::testing
