// Signing in as a user meets it: the agent binary on the headless desktop opens its sign-in
// window, the user types into it with xdotool, the development server answers, and every fallback
// (GTK window, Tk window, console) comes in its turn.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "agent/agent_process.h"
#include "support/dev_server.h"
#include "support/test_util.h"

namespace orvelle::testing {
namespace {

using namespace std::chrono_literals;

// Both windows are titled "orvelle — Sign in"; Tk writes the old-style WM_NAME in the locale's
// encoding, which under a C locale mangles the dash, so the search leaves it open.
const std::string kTitlePattern = "^orvelle .* Sign in$";

std::string tool(const std::vector<std::string>& argv) {
  const TempDir dir("orvelle-tool");
  ChildProcess child(argv, dir.file("out"));
  child.wait();
  return read_file(dir.file("out"));
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(ChildProcess(argv).wait(), 0) << args.front();
}

// The sign-in window on screen, other than `not_this` (the window that was just closed).
std::optional<std::string> sign_in_window(const std::string& not_this = "") {
  std::optional<std::string> found;
  eventually(
      [&] {
        const std::string ids =
            tool({"xdotool", "search", "--onlyvisible", "--name", kTitlePattern});
        std::istringstream lines(ids);
        for (std::string id; std::getline(lines, id);)
          if (!id.empty() && id != not_this) found = id;
        return found.has_value();
      },
      20s);
  return found;
}

void close_window(const std::string& id) {
  // As the user does it: the window manager's close, which asks the window to go.
  xdotool({"windowactivate", "--sync", id});
  xdotool({"key", "--clearmodifiers", "alt+F4"});
}

std::string write_settings(const TempDir& dir, const std::string& url, const std::string& token) {
  const std::string cfg = dir.file("agent.toml");
  std::ofstream(cfg) << "[agent]\nserver_url = \"" << url << "\"\napi_token = \"" << token
                     << "\"\npoll_interval = 1.0\nscreenshots_enabled = false\nbuffer_path = \""
                     << dir.file("buffer.db") << "\"\nshots_dir = \"" << dir.file("shots")
                     << "\"\n";
  return cfg;
}

bool have_desktop() {
  return std::getenv("DISPLAY") != nullptr;
}

TEST(SignInDesktop, AFirstRunSignsInThroughTheWindowAndStartsTracking) {
  if (!have_desktop()) GTEST_SKIP() << "needs the headless desktop of scripts/with-desktop";
  const TempDir dir("orvelle-login-e2e");
  DevServer server(dir, "lucja", "pass word");
  const std::string cfg = write_settings(dir, server.url() + "/", "");
  const ScopedEnv no_tray_choice("TRAY_BACKEND", std::nullopt);
  AgentProcess agent({"-c", cfg, "run", "--no-tray"}, dir.file("home"), false, true);

  const std::optional<std::string> window = sign_in_window();
  ASSERT_TRUE(window) << agent.output();
  xdotool({"windowactivate", "--sync", *window});
  // A name the server does not know (typed with spaces and a letter outside ASCII) first: the
  // server's refusal shows and the window stays for a second try.
  xdotool({"type", "--delay", "20", "  \u0142ucja  "});
  xdotool({"key", "Tab"});
  xdotool({"type", "--delay", "20", "pass word"});
  xdotool({"key", "Return"});
  // The server's answer first: its password check is slow by design, and slower still in a
  // sanitizer build; the window takes no typing until the answer is in. Then room for the
  // refusal to show (no timing claim).
  ASSERT_TRUE(eventually(
      [&] { return server.log().find("POST /api/v1/agent/login ") != std::string::npos; },
      std::chrono::seconds(30)));
  std::this_thread::sleep_for(1500ms);
  ChildProcess({"import", "-window", "root", std::string(ORVELLE_ARTIFACT_DIR) + "/refused.png"})
      .wait();
  EXPECT_EQ(sign_in_window(), window) << agent.output();
  EXPECT_EQ(read_file(cfg).find("api_token = \"tok"), std::string::npos);

  // The right name, in place of the wrong one, and the same password.
  xdotool({"windowactivate", "--sync", *window});
  xdotool({"key", "shift+Tab", "ctrl+a"});
  xdotool({"type", "--delay", "20", "lucja"});
  xdotool({"key", "Tab", "ctrl+a"});
  xdotool({"type", "--delay", "20", "pass word"});
  xdotool({"key", "Return"});
  ASSERT_TRUE(agent.wait_for("[quillmoor-agent] backend=")) << agent.output();
  EXPECT_FALSE(tool({"xdotool", "search", "--onlyvisible", "--name", kTitlePattern})
                   .find_first_of("0123456789") != std::string::npos)
      << "the window stays open";

  // Saved owner-only, with the server's token and the URL without its trailing slash.
  struct stat st {};
  ASSERT_EQ(stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string saved = read_file(cfg);
  std::smatch token;
  ASSERT_TRUE(std::regex_search(saved, token, std::regex("api_token = \"([0-9a-f]+)\""))) << saved;
  httplib::Client client("127.0.0.1", server.port());
  const auto ping = client.Get("/api/v1/ping", {{"Authorization", "Bearer " + token[1].str()}});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200) << "the saved token is the server's";
  EXPECT_NE(saved.find("server_url = \"" + server.url() + "\""), std::string::npos) << saved;
  EXPECT_NE(agent.output().find("user=Jane Doe"), std::string::npos) << agent.output();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
}

TEST(SignInDesktop, ClosingEachWindowBringsTheNextFrontEnd) {
  if (!have_desktop()) GTEST_SKIP() << "needs the headless desktop of scripts/with-desktop";
  const TempDir dir("orvelle-login-close");
  // A saved token, and the sign-in asked for all the same.
  const std::string cfg = write_settings(dir, "http://127.0.0.1:9", "saved-token");
  AgentProcess agent({"-c", cfg, "run", "--login", "--no-tray"}, dir.file("home"), true, true);

  const std::optional<std::string> gtk = sign_in_window();
  ASSERT_TRUE(gtk) << agent.output();
  close_window(*gtk);
  const std::optional<std::string> tk = sign_in_window(*gtk);
  ASSERT_TRUE(tk) << "no Tk window after the GTK one: " << agent.output();
  close_window(*tk);
  ASSERT_TRUE(
      agent.wait_for("orvelle \u2014 Sign in\r\n(GUI login unavailable \u2014 type "
                     "credentials below)\r\nUsername: "))
      << agent.output();
  agent.type("\x04");  // end of input: no sign-in
  EXPECT_NE(agent.wait_exit(), -1) << agent.output();
  EXPECT_EQ(agent.output().find("Tk login unavailable"), std::string::npos) << agent.output();
}

TEST(SignInDesktop, TheTkWindowSignsInOnceTheGtkOneIsClosed) {
  if (!have_desktop()) GTEST_SKIP() << "needs the headless desktop of scripts/with-desktop";
  const TempDir dir("orvelle-login-tk");
  DevServer server(dir, "lucja", "pass word");
  const std::string cfg = write_settings(dir, server.url(), "");
  AgentProcess agent({"-c", cfg, "run", "--no-tray"}, dir.file("home"), false, true);

  const std::optional<std::string> gtk = sign_in_window();
  ASSERT_TRUE(gtk) << agent.output();
  close_window(*gtk);
  const std::optional<std::string> tk = sign_in_window(*gtk);
  ASSERT_TRUE(tk) << agent.output();
  xdotool({"windowactivate", "--sync", *tk});
  // Enter in the name moves on to the password; Enter there signs in.
  xdotool({"type", "--delay", "20", "lucja"});
  xdotool({"key", "Return"});
  xdotool({"type", "--delay", "20", "pass word"});
  xdotool({"key", "Return"});
  ASSERT_TRUE(agent.wait_for("[quillmoor-agent] backend=")) << agent.output();
  EXPECT_NE(read_file(cfg).find("api_token = \""), std::string::npos);
  EXPECT_EQ(read_file(cfg).find("api_token = \"\""), std::string::npos) << read_file(cfg);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
}

TEST(SignInDesktop, WithoutADisplayTheConsoleTakesOverAfterTkSaysWhy) {
  const TempDir dir("orvelle-login-nodisplay");
  const std::string cfg = write_settings(dir, "http://127.0.0.1:9", "");
  const ScopedEnv no_display("DISPLAY", std::nullopt);
  AgentProcess agent({"-c", cfg, "run", "--no-tray"}, dir.file("home"), true, true);
  ASSERT_TRUE(agent.wait_for("Username: ")) << agent.output();
  const std::string out = agent.output();
  // GTK is passed over without a word; Tk says why in Tk's own words.
  EXPECT_EQ(out.find("GTK"), std::string::npos) << out;
  const size_t tk = out.find("[orvelle] Tk login unavailable (TclError: ");
  EXPECT_NE(tk, std::string::npos) << out;
  EXPECT_LT(tk, out.find("(GUI login unavailable")) << out;
  agent.type("\x04");
  EXPECT_NE(agent.wait_exit(), -1);
}

}  // namespace
}  // namespace orvelle::testing
