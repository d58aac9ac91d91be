// What the tests of the agent in a desktop session (sway, GNOME Shell, KWin) do alike: settings
// pointing at the dev server in the session user's home, `status` and its lines, and stopping the
// agent as a user would, in any of the harnesses' sessions (WaylandSession, GnomeSession,
// KwinSession).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/dev_server.h"
#include "support/wayland_desktop.h"

namespace orvelle::testing {

// This build's agent.
inline const std::string kAgent = std::string(ORVELLE_BINARY_DIR) + "/bin/orvelle-agent";

// The agent's settings in the session user's home, pointing at the server, polling and uploading
// every second.
inline void write_settings(const wl_detail::UserSession& session, const DevServer& server) {
  const std::filesystem::path dir = session.home() / ".config" / "orvelle";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "agent.toml")
      << "[agent]\nserver_url = \"" << server.url() << "\"\napi_token = \"" << server.token()
      << "\"\npoll_interval = 1\nflush_interval = 1\n";
  ASSERT_TRUE(session.give_to_user(session.home() / ".config"));
}

// What `status` prints in the session.
inline std::string status_of(const wl_detail::UserSession& session) {
  const RunResult r = session.run({kAgent, "status"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.out;
}

// The value of one `status` line ("window", "idle", ...): the capability lines follow the log
// file's line, so the last line of that label is the one.
inline std::string status_line(const std::string& out, const std::string& label) {
  const std::string head = "\n" + label + std::string(18 - label.size(), ' ') + ": ";
  const size_t at = out.rfind(head);
  if (at == std::string::npos) return "";
  const size_t start = at + head.size();
  return out.substr(start, out.find('\n', start) - start);
}

// Waits for the agent's end (after a signal or `quit`) and returns all it printed; it must end
// cleanly.
inline std::string read_to_end(UserProcess& agent) {
  std::string output;
  agent.read_all(output, std::chrono::seconds(15));
  EXPECT_EQ(agent.wait(), 0) << output;
  return output;
}

// Stops the agent as a user would (SIGTERM: a last upload, then the end) and returns all it
// printed.
inline std::string stop_and_read(UserProcess& agent) {
  ::kill(agent.pid(), SIGTERM);
  return read_to_end(agent);
}

}  // namespace orvelle::testing
