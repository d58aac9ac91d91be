// The command line in-process: normalisation, parsing and the maintenance commands against a
// real local server.
// Case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "app/cli.h"
#include "app/version.h"

#include "agent_fixture.h"
#include "platform/file_lock.h"
#include "scripted_server.h"

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

namespace orvelle::testing {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;

TEST(Cli, Normalisation) {
  struct C {
    Args in, out;
  };
  for (const C& c :
       {C{{}, {"run"}}, C{{"-c", "a.toml"}, {"-c", "a.toml", "run"}},
        C{{"--config=a.toml"}, {"--config=a.toml", "run"}},
        C{{"-ca.toml", "status"}, {"-ca.toml", "status"}}, C{{"--no-tray"}, {"run", "--no-tray"}},
        C{{"-c", "a", "--login"}, {"-c", "a", "run", "--login"}}, C{{"sync"}, {"run", "sync"}},
        C{{"--help"}, {"--help"}}, C{{"-c", "a", "-h"}, {"-c", "a", "-h"}},
        C{{"status", "-c", "a"}, {"status", "-c", "a"}}, C{{"-c"}, {"run", "-c"}},
        C{{"--version"}, {"--version"}}, C{{"-c", "a", "--version"}, {"-c", "a", "--version"}}}) {
    EXPECT_EQ(normalize_args(c.in), c.out);
  }
}

TEST(Cli, ParsingOutcomes) {
  struct C {
    Args args;
    int exit_code;
    std::string command;
    std::optional<std::string> config;
    bool no_tray = false, no_login = false, login = false;
    std::string mode = "";
  };
  const std::vector<C> cases = {
      {{}, 0, "run"},
      {{"--no-tray"}, 0, "run", std::nullopt, true},
      {{"-c", "x.toml"}, 0, "run", "x.toml"},
      {{"--config=x.toml"}, 0, "run", "x.toml"},
      {{"-cx.toml", "status"}, 0, "status", "x.toml"},
      {{"--config", "x.toml", "private", "on"}, 0, "private", "x.toml", false, false, false, "on"},
      {{"--login", "--no-login"}, 0, "run", std::nullopt, false, true, true},
      {{"status", "-c", "x.toml"}, 2, ""},
      {{"private"}, 2, ""},
      {{"private", "maybe"}, 2, ""},
      {{"sync"}, 2, ""},
      {{"ping", "--no-tray"}, 2, ""},
      {{"ping", "extra"}, 2, ""},
      {{"--bogus"}, 2, ""},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"private", "--help"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"-c", "x.toml", "--version"}, 0, ""},
      {{"run", "--version"}, 2, ""},  // the program's option, not a command's
  };
  for (const C& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    int code = -1;
    auto parsed = parse_args(normalize_args(c.args), {out, err}, code);
    EXPECT_EQ(code, c.exit_code);
    if (c.command.empty()) {
      EXPECT_FALSE(parsed);
      if (code == 2) {
        EXPECT_THAT(err.str(), HasSubstr("usage: orvelle-agent"));
        EXPECT_THAT(err.str(), HasSubstr("error: "));
      } else {
        EXPECT_FALSE(out.str().empty());
      }
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->config, c.config);
    EXPECT_EQ(parsed->no_tray, c.no_tray);
    EXPECT_EQ(parsed->no_login, c.no_login);
    EXPECT_EQ(parsed->login, c.login);
    EXPECT_EQ(parsed->mode, c.mode);
  }
}

TEST(Cli, TopLevelHelpTextsAndCommandOrder) {
  std::string help = top_level_help();
  EXPECT_THAT(help, HasSubstr("CLI for the orvelle employee agent.\n\nUsage:\n  orvelle-agent "));
  for (const char* line :
       {"  orvelle-agent run\n", "  orvelle-agent ping\n", "  orvelle-agent status\n",
        "  orvelle-agent flush\n", "  orvelle-agent logout\n", "path to agent.toml",
        "start tracking (login window if needed)", "verify server + token", "show buffer + config",
        "force a sync now"}) {
    EXPECT_THAT(help, HasSubstr(line));
  }
  EXPECT_THAT(help, ::testing::Not(HasSubstr("orvelle-agent private\n")));
  size_t last = 0;
  for (const char* cmd : {"run", "ping", "status", "flush", "logout", "private"}) {
    size_t at = help.find(std::string("  ") + cmd + " ", help.find("Subcommands:"));
    ASSERT_NE(at, std::string::npos) << cmd;
    EXPECT_GT(at, last) << cmd;
    last = at;
  }
  std::ostringstream out, err;
  int code = -1;
  parse_args({"run", "--help"}, {out, err}, code);
  for (const char* text : {"run headless without the notification-area icon",
                           "skip login UI (use existing token only)",
                           "force the sign-in window even if already signed in"}) {
    EXPECT_THAT(out.str(), HasSubstr(text));
  }
}

// --version prints the version the build was made as, which is the Debian package's too, with the
// commit when built from a git checkout (tests/version), and exits 0.
TEST(Cli, VersionIsTheProjectsAndTheChangelogs) {
  const std::string version = ORVELLE_PROJECT_VERSION;
  const std::string text = version_text(), plain = "orvelle-agent " + version;
  ASSERT_EQ(text.rfind(plain, 0), 0u) << text;
  EXPECT_TRUE(
      std::regex_match(text.substr(plain.size()), std::regex("( \\([0-9a-f]{7,}(-dirty)?\\))?")))
      << text;
  for (const Args& args : {Args{"--version"}, Args{"-c", "missing.toml", "--version"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(run_main(args, {out, err}), 0);
    EXPECT_EQ(out.str(), text + "\n");
    EXPECT_EQ(err.str(), "");
  }
  EXPECT_THAT(top_level_help(),
              HasSubstr("  --version                   print the version and exit\n"));
  // The package is built as this version: debian/changelog's newest entry, its Debian revision
  // (after '-', '+' or '~') aside.
  const std::string changelog = read_file(std::string(ORVELLE_SOURCE_DIR) + "/debian/changelog");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(changelog, m, std::regex("^orvelle-agent \\(([0-9.]+)[-+~)]")));
  EXPECT_EQ(m[1].str(), version);
}

// The maintenance commands, each on a settings file of its own.
struct CommandRig {
  TempDir dir;
  TestHttpServer server;
  std::string config;
  Json private_state = Json{{"active", false}, {"allowed", true}};

  explicit CommandRig(bool start_server = true) {
    test_home();
    auto& s = server.server();
    s.Get("/api/v1/ping", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer good") {
        res.status = 401;
        return;
      }
      res.set_content(R"({"user": "ann", "role": null})", "application/json");
    });
    s.Get("/api/v1/private", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(private_state.dump(), "application/json");
    });
    s.Post("/api/v1/private", [this](const httplib::Request& req, httplib::Response& res) {
      // This server never grants Private Time.
      (void)req;
      res.set_content(R"({"active": false})", "application/json");
    });
    if (start_server) server.start();
    write_config(start_server ? server.url() : "http://127.0.0.1:" + std::to_string(free_port()),
                 "good");
  }

  void write_config(const std::string& url, const std::string& token,
                    const std::string& extra = "") {
    config = dir.file("agent.toml");
    std::ofstream(config) << "[agent]\nserver_url = \"" << url << "\"\napi_token = \"" << token
                          << "\"\nbuffer_path = \"" << dir.file("buf.db") << "\"\nshots_dir = \""
                          << dir.file("shots") << "\"\n"
                          << extra;
  }

  int run(Args args, std::string* out_text = nullptr, std::string* err_text = nullptr) {
    args.insert(args.begin(), {"-c", config});
    std::ostringstream out, err;
    int code = run_main(args, {out, err});
    if (out_text) *out_text = out.str();
    if (err_text) *err_text = err.str();
    return code;
  }
};

TEST(Commands, Ping) {
  CommandRig rig;
  std::string out;
  EXPECT_EQ(rig.run({"ping"}, &out), 0);
  EXPECT_EQ(out, "ok: user=ann role=-\n");
  rig.write_config(rig.server.url(), "");
  EXPECT_EQ(rig.run({"ping"}, &out), 1);
  EXPECT_EQ(out, "could not reach " + rig.server.url() + " (or invalid token)\n");
}

TEST(Commands, StatusOnAFreshMachineAndAfterUse) {
  CommandRig rig;
  rig.write_config(rig.server.url(), "", "screenshot_interval = 299.6\n");
  std::string out;
  EXPECT_EQ(rig.run({"status"}, &out), 0);
  const std::string settings_lines = "server            : " + rig.server.url() +
                                     "\n"
                                     "signed in         : no\n"
                                     "token set         : no\n"
                                     "config            : " +
                                     rig.config +
                                     "\n"
                                     "screenshots       : on (every 300s)\n"
                                     "buffer            : " +
                                     rig.dir.file("buf.db") +
                                     "\n"
                                     "pending activities: 0\n"
                                     "pending screenshots: 0\n"
                                     "log file          : " +
                                     test_home() + "/.local/state/orvelle/agent.log\n";
  // The settings come first and unchanged; then one line per capability of the desktop, whose
  // values depend on where the test runs.
  EXPECT_EQ(out.substr(0, settings_lines.size()), settings_lines);
  EXPECT_THAT(out.substr(std::min(out.size(), settings_lines.size())),
              ::testing::MatchesRegex("window            : [^\n]+\n"
                                      "idle              : [^\n]+\n"
                                      "screenshots       : [^\n]+\n"
                                      "tray              : [^\n]+\n"));
  EXPECT_TRUE(std::filesystem::exists(rig.dir.file("buf.db")));
  {
    AgentBuffer b(rig.dir.file("buf.db"));
    b.add_activity(Sample{"a", "t", "neutral", false, 5, 100, ""});
    b.add_screenshot(1, "/nope.jpg", "a", "t", 1, 1);
  }
  EXPECT_EQ(rig.run({"status"}, &out), 0);
  EXPECT_THAT(out, HasSubstr("pending activities: 1\npending screenshots: 1\n"));
}

TEST(Commands, StatusOnABrokenBufferIsOneLineAndStatusOne) {
  CommandRig rig;
  std::ofstream(rig.dir.file("buf.db")) << "this is not a database, just some text......";
  std::string out, err;
  EXPECT_EQ(rig.run({"status"}, &out, &err), 1);
  EXPECT_EQ(err, "orvelle-agent: BufferError: file is not a database\n");
}

TEST(Commands, FlushWithTheServerDown) {
  CommandRig rig(false);
  {
    AgentBuffer b(rig.dir.file("buf.db"));
    b.add_activity(Sample{"a", "t", "neutral", false, 5, 100, ""});
  }
  std::string out;
  EXPECT_EQ(rig.run({"flush"}, &out), 0);
  EXPECT_EQ(out, "synced 0 activities, 0 screenshots\n");
  AgentBuffer b(rig.dir.file("buf.db"));
  EXPECT_EQ(b.pending_counts().first, 1);
}

TEST(Commands, FlushWaitsForAnotherSynchronisationOfTheBufferUpToItsBound) {
  CommandRig rig;
  ScriptedServer server;
  rig.write_config(server.url(), "good");
  AgentBuffer(rig.dir.file("buf.db")).add_activity(Sample{"a", "t", "neutral", false, 5, 100, ""});
  ParsedArgs args;
  args.command = "flush";
  args.config = rig.config;
  FileLock agent(sync_lock_path(rig.dir.file("buf.db")));  // a running agent's synchronisation
  ASSERT_TRUE(agent.try_lock());
  {
    std::ostringstream out, err;
    EXPECT_EQ(_cmd_flush(args, {out, err}, 1.0), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "orvelle-agent: another synchronisation of " + rig.dir.file("buf.db") +
                             " is still running after 1 s; try again later\n");
    EXPECT_TRUE(server.activity_posts().empty());
  }
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    agent.unlock();
  });
  std::ostringstream out, err;
  EXPECT_EQ(_cmd_flush(args, {out, err}, 30.0), 0);
  release.join();
  EXPECT_EQ(out.str(), "synced 1 activities, 0 screenshots\n");
  EXPECT_EQ(server.activity_posts().size(), 1u);
}

TEST(Commands, Private) {
  CommandRig rig;
  std::string out;
  EXPECT_EQ(rig.run({"private", "status"}, &out), 0);
  EXPECT_EQ(out, "private=off allowed=yes\n");
  EXPECT_EQ(rig.run({"private", "on"}, &out), 0);  // not granted: the server's word is printed
  EXPECT_EQ(out, "private time OFF\n");
  rig.private_state = Json{{"active", true}, {"allowed", "false"}};
  EXPECT_EQ(rig.run({"private", "status"}, &out), 0);
  EXPECT_EQ(out, "private=ON allowed=yes\n");

  CommandRig down(false);
  EXPECT_EQ(down.run({"private", "status"}, &out), 1);
  EXPECT_EQ(out, "could not reach server\n");
  EXPECT_EQ(down.run({"private", "off"}, &out), 1);
  EXPECT_EQ(out, "could not update private time (check token / network)\n");
}

TEST(Commands, LogoutTwice) {
  CommandRig rig;
  std::string out;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rig.run({"logout"}, &out), 0);
    EXPECT_EQ(out, "Signed out. Next launch will ask you to sign in.\n");
  }
  auto cfg = load_agent_config(rig.config);
  EXPECT_EQ(cfg.api_token, "");
  EXPECT_EQ(cfg.server_url, rig.server.url());
}

TEST(Commands, AMalformedSettingsFileIsOneLineNamingFileLineAndColumn) {
  CommandRig rig;
  std::ofstream(rig.config) << "[agent]\nserver_url = \n";
  const std::string before = read_file(rig.config);
  std::string out, err;
  EXPECT_EQ(rig.run({"status"}, &out, &err), 1);
  EXPECT_THAT(err, ::testing::StartsWith("orvelle-agent: SettingsError: " + rig.config));
  EXPECT_THAT(err, HasSubstr("line 2"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(read_file(rig.config), before);
}

}  // namespace
}  // namespace orvelle::testing
