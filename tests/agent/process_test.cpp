// The agent binary as a process: its version, the single-instance guard, stopping on signals,
// and the console sign-in under a pseudo-terminal.
#include "agent_fixture.h"
#include "agent_process.h"
#include "app/version.h"
#include "log_reading.h"
#include "scripted_server.h"
#include "support/dev_server.h"

#include <gmock/gmock.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

namespace orvelle::testing {
namespace {

using ::testing::HasSubstr;

struct Home {
  TempDir dir;
  std::string config_path() const { return dir.str() + "/.config/orvelle/agent.toml"; }
  std::string lock_path() const { return dir.str() + "/.local/share/orvelle/agent.lock"; }
  std::string log_path() const { return dir.str() + "/.local/state/orvelle/agent.log"; }
  void write_settings(const std::string& server_url, const std::string& token) {
    std::filesystem::create_directories(dir.str() + "/.config/orvelle");
    std::ofstream(config_path()) << "[agent]\nserver_url = \"" << server_url << "\"\napi_token = \""
                                 << token << "\"\npoll_interval = 1\n";
  }
};

// The built program says which version (and commit) it is, as the in-process parser does, and
// touches nothing of the user's.
TEST(Process, VersionPrintsOneLineAndExitsZero) {
  Home home;
  AgentProcess agent({"--version"}, home.dir.path(), false);
  EXPECT_EQ(agent.wait_exit(), 0);
  EXPECT_EQ(agent.output(), version_text() + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(home.dir.path()));
}

TEST(Process, StopsOnSigtermAndSigintAfterItsFinalTick) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Home home;
    home.write_settings("http://127.0.0.1:" + std::to_string(free_port()), "tok");
    AgentProcess agent({"--no-tray", "--no-login"}, home.dir.path(), false);
    ASSERT_TRUE(
        agent.wait_for("[quillmoor-agent] backend='linux' user=?? org=Tarnwick Software "
                       "Solutions server=http://127.0.0.1:"))
        << agent.output();
    // Signal during the loop's first one-second sleep: that tick still runs in full.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    agent.signal(sig);
    EXPECT_EQ(agent.wait_exit(), 0);
    EXPECT_THAT(agent.output(), HasSubstr("\n[quillmoor-agent] stopped.\n"));
    // The tick after the stop still sampled: a span is in the buffer.
    AgentBuffer b(home.dir.str() + "/.local/share/orvelle/agent-buffer.db");
    EXPECT_EQ(b.pending_counts().first, 1) << agent.output();
  }
}

TEST(Process, ASecondRunWhileOneRunsSaysSoAndExitsZero) {
  Home home;
  home.write_settings("http://127.0.0.1:" + std::to_string(free_port()), "tok");
  AgentProcess first({"run", "--no-tray", "--no-login"}, home.dir.path(), false);
  ASSERT_TRUE(first.wait_for("[quillmoor-agent] backend=")) << first.output();
  EXPECT_FALSE(read_file(home.lock_path()).empty());  // the first agent's pid
  {
    AgentProcess second({"--no-tray"}, home.dir.path(), false);
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.output(), "[orvelle] already running (tray). Open the ORV tray icon.\n");
  }
  EXPECT_EQ(read_file(home.lock_path()), "");  // a refused start empties the file first
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

// A sign-in server: the token "fresh" for ann/s3cret, and a ping that knows that token.
struct LoginServer {
  std::vector<std::string> login_bodies;  // guarded by mu
  std::mutex mu;
  std::atomic<bool> echo_password{false};
  // Last, so that its thread has stopped before the members its handlers use go.
  TestHttpServer http;
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu);
    return login_bodies;
  }
  LoginServer() {
    http.server().Post(
        "/api/v1/agent/login", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu);
          login_bodies.push_back(req.body);
          auto body = Json::parse(req.body);
          if (body["username"] == "ann" && body["password"] == " s3cret ") {
            res.set_content(R"({"api_token": "fresh", "name": "Ann A."})", "application/json");
          } else if (echo_password) {
            res.status = 401;
            res.set_content(
                Json{{"error", "wrong password " + body["password"].get<std::string>()}}.dump(),
                "application/json");
          } else {
            res.status = 401;
            res.set_content(R"({"error": "invalid username or password"})", "application/json");
          }
        });
    http.server().Get("/api/v1/ping", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer fresh") {
        res.status = 401;
        return;
      }
      res.set_content(R"({"user": "ann", "name": "Ann A."})", "application/json");
    });
    http.start();
  }
};

TEST(Process, ConsoleSignInSavesThePrivateFileAndStartsTracking) {
  Home home;
  LoginServer server;
  home.write_settings(server.http.url() + "/", "stale");
  AgentProcess agent({"--no-tray"}, home.dir.path(), true);
  ASSERT_TRUE(agent.wait_for("[orvelle] session expired — please sign in again")) << agent.output();
  ASSERT_TRUE(
      agent.wait_for("orvelle — Sign in\r\n(GUI login unavailable — type credentials "
                     "below)\r\nUsername: "))
      << agent.output();
  agent.type("  ann  \n");
  ASSERT_TRUE(agent.wait_for("Password: ")) << agent.output();
  agent.type(" s3cret \n");
  ASSERT_TRUE(agent.wait_for("Signed in as Ann A.. Config saved.")) << agent.output();
  ASSERT_TRUE(agent.wait_for("[quillmoor-agent] backend='linux' user=Ann A. ")) << agent.output();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);

  EXPECT_THAT(agent.output(), ::testing::Not(HasSubstr("s3cret")));  // never echoed
  EXPECT_EQ(server.bodies(),
            std::vector<std::string>{R"({"username": "ann", "password": " s3cret "})"});
  std::string saved = read_file(home.config_path());
  EXPECT_THAT(saved, HasSubstr("server_url = \"" + server.http.url() + "\"\n"));
  EXPECT_THAT(saved, HasSubstr("api_token = \"fresh\"\n"));
  struct stat st {};
  ASSERT_EQ(stat(home.config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string log = read_file(home.log_path());
  EXPECT_THAT(log, HasSubstr(" Signed in as Ann A.. Config saved.\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("s3cret")));
}

TEST(Process, ConsoleSignInEndsWithoutSigningInOnEndOfInputInterruptOrRefusal) {
  struct C {
    const char* name;
    std::vector<std::pair<std::string, std::string>> dialogue;  // (wait for, then type)
    const char* expected;
    bool echo_password = false;  // the server's refusal repeats the password
  };
  for (const C& c :
       {C{"end of input at the username", {{"Username: ", "\x04"}}, ""},
        C{"interrupt at the password", {{"Username: ", "ann\n"}, {"Password: ", "\x03"}}, ""},
        C{"end of input at the password", {{"Username: ", "ann\n"}, {"Password: ", "\x04"}}, ""},
        C{"wrong password",
          {{"Username: ", "ann\n"}, {"Password: ", "nope\n"}},
          "invalid username or password"},
        C{"a refusal that repeats the password",
          {{"Username: ", "ann\n"}, {"Password: ", "n0pe-pw\n"}},
          "wrong password n0pe-pw",
          true}}) {
    SCOPED_TRACE(c.name);
    Home home;
    LoginServer server;
    server.echo_password = c.echo_password;
    home.write_settings(server.http.url(), "");
    AgentProcess agent({"run", "--no-tray"}, home.dir.path(), true);
    for (auto& [prompt, input] : c.dialogue) {
      ASSERT_TRUE(agent.wait_for(prompt)) << agent.output();
      agent.type(input);
    }
    EXPECT_EQ(agent.wait_exit(), 1);
    EXPECT_THAT(agent.output(), HasSubstr(c.expected));
    EXPECT_THAT(agent.output(), HasSubstr("[orvelle] sign-in cancelled"));
    EXPECT_THAT(read_file(home.config_path()), HasSubstr("api_token = \"\""));
    // The run's log has the sign-in's lines, never the password.
    const std::string log = read_file(home.log_path());
    EXPECT_THAT(log, HasSubstr("[orvelle] sign-in cancelled\n"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("n0pe-pw")));
    if (c.echo_password) {
      EXPECT_THAT(log, HasSubstr("wrong password [hidden]\n"));
    }
  }
}

TEST(Process, SignInWithAMissingConfigFileKeepsTheFreshToken) {
  Home home;
  LoginServer server;
  // -c names a file that does not exist; the environment gives the server.
  std::string missing = home.dir.str() + "/nowhere/agent.toml";
  setenv("ORVELLE_SERVER_URL", server.http.url().c_str(), 1);
  AgentProcess agent({"-c", missing, "--no-tray"}, home.dir.path(), true);
  unsetenv("ORVELLE_SERVER_URL");
  ASSERT_TRUE(agent.wait_for("Username: ")) << agent.output();
  agent.type("ann\n");
  ASSERT_TRUE(agent.wait_for("Password: "));
  agent.type(" s3cret \n");
  ASSERT_TRUE(agent.wait_for("Signed in as Ann A.. Config saved."));
  // The token went to the per-user file; the run carries on signed in (the ping knows it).
  ASSERT_TRUE(agent.wait_for("user=Ann A. ")) << agent.output();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), 0);
  EXPECT_THAT(read_file(home.config_path()), HasSubstr("api_token = \"fresh\""));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace orvelle::testing

namespace orvelle::testing {
namespace {

// The seconds recorded in the buffer so far, read as another process would.
double recorded_seconds(const std::string& buffer_path) {
  sqlite3* db = nullptr;
  double total = -1;
  if (sqlite3_open_v2(buffer_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COALESCE(SUM(duration), 0) FROM activities", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      total = sqlite3_column_double(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return total;
}

TEST(Process, PrivateOnStopsARunningAgentsTrackingAtOnce) {
  Home home;
  DevServer server(home.dir, "ann", "s3cret");
  const std::string buffer = home.dir.file("buffer.db");
  std::filesystem::create_directories(home.dir.str() + "/.config/orvelle");
  // Uploads are far off, so that every second recorded stays in the buffer to be counted.
  std::ofstream(home.config_path())
      << "[agent]\nserver_url = \"" << server.url() << "\"\napi_token = \"" << server.token()
      << "\"\npoll_interval = 1\nflush_interval = 600\n"
      << "screenshots_enabled = false\nbuffer_path = \"" << buffer << "\"\n";
  AgentProcess agent({"run", "--no-tray", "--no-login"}, home.dir.str(), false);
  ASSERT_TRUE(agent.wait_for("[quillmoor-agent] backend=")) << agent.output();
  ASSERT_TRUE(eventually([&] { return recorded_seconds(buffer) > 0; })) << agent.output();

  AgentProcess command({"private", "on"}, home.dir.str(), false);
  ASSERT_EQ(command.wait_exit(), 0) << command.output();
  EXPECT_THAT(command.output(), HasSubstr("private time ON"));
  // The agent is told at once; its policy says so on its next look, well before 30 s.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double after_one = recorded_seconds(buffer);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(recorded_seconds(buffer), after_one) << "a span grew or started in Private Time";
  EXPECT_TRUE(server.private_on());

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
}

// `quit` ends the running agent as its tray's Quit would: a last upload, then the end; without
// a running agent it says so and does nothing.
TEST(Process, QuitStopsTheRunningAgentAfterItsLastUpload) {
  Home home;
  DevServer server(home.dir, "ann", "s3cret");
  std::filesystem::create_directories(home.dir.str() + "/.config/orvelle");
  std::ofstream(home.config_path())
      << "[agent]\nserver_url = \"" << server.url() << "\"\napi_token = \"" << server.token()
      << "\"\npoll_interval = 1\nflush_interval = 600\nscreenshots_enabled = false\n"
      << "buffer_path = \"" << home.dir.file("buffer.db") << "\"\n";
  {
    AgentProcess none({"quit"}, home.dir.str(), false);
    EXPECT_EQ(none.wait_exit(), 0) << none.output();
    EXPECT_EQ(none.output(), "no agent is running\n");
  }
  AgentProcess agent({"run", "--no-tray", "--no-login"}, home.dir.str(), false);
  ASSERT_TRUE(agent.wait_for("[quillmoor-agent] backend=")) << agent.output();
  ASSERT_TRUE(eventually([&] { return recorded_seconds(home.dir.file("buffer.db")) > 0; }));

  AgentProcess quit({"quit"}, home.dir.str(), false);
  EXPECT_EQ(quit.wait_exit(), 0) << quit.output();
  EXPECT_EQ(quit.output(), "the running agent has stopped\n");
  EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
  EXPECT_THAT(agent.output(), HasSubstr("quit requested"));
  EXPECT_THAT(agent.output(), HasSubstr("stopped."));
  // Its last upload went to the server, and the request is gone.
  EXPECT_THAT(server.log(), HasSubstr("POST /api/v1/activities 200"));
  EXPECT_FALSE(std::filesystem::exists(home.dir.str() + "/.local/share/orvelle/quit-request"));
}

TEST(Process, PrivateWithoutARunningAgentChangesNothingElse) {
  Home home;
  DevServer server(home.dir, "ann", "s3cret");
  home.write_settings(server.url(), server.token());
  // A lock file left by an agent that has ended names a process that no longer holds it.
  std::filesystem::create_directories(home.dir.str() + "/.local/share/orvelle");
  std::ofstream(home.lock_path()) << getpid();
  AgentProcess command({"private", "on"}, home.dir.str(), false);
  EXPECT_EQ(command.wait_exit(), 0) << command.output();
  EXPECT_TRUE(server.private_on());
}

// Every span in the buffer as (start, end, duration), read as another process would.
std::vector<std::tuple<double, double, double>> buffered_spans(const std::string& buffer_path) {
  std::vector<std::tuple<double, double, double>> spans;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(buffer_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT start_ts, end_ts, duration FROM activities WHERE synced", -1,
                           &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        spans.emplace_back(sqlite3_column_double(st, 0), sqlite3_column_double(st, 1),
                           sqlite3_column_double(st, 2));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  std::sort(spans.begin(), spans.end());
  return spans;
}

TEST(Process, FlushCommandsBesideARunningAgentUploadEverySpanOnceAndWhole) {
  Home home;
  ScriptedServer server;
  server.activity_delay_ms = 150;  // uploads overlap for a while, as over a slow network
  const std::string buffer = home.dir.file("buffer.db");
  std::filesystem::create_directories(home.dir.str() + "/.config/orvelle");
  std::ofstream(home.config_path())
      << "[agent]\nserver_url = \"" << server.url() << "\"\napi_token = \"tok\"\n"
      << "poll_interval = 1\nflush_interval = 2\nscreenshots_enabled = false\n"
      << "buffer_path = \"" << buffer << "\"\n";
  AgentProcess agent({"run", "--no-tray", "--no-login"}, home.dir.str(), false);
  ASSERT_TRUE(agent.wait_for("[quillmoor-agent] backend=")) << agent.output();
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(eventually([&] { return recorded_seconds(buffer) >= round + 1; }));
    std::vector<std::unique_ptr<AgentProcess>> commands;
    for (int i = 0; i < 3; ++i)
      commands.push_back(
          std::make_unique<AgentProcess>(std::vector<std::string>{"flush"}, home.dir.str(), false));
    for (auto& c : commands) {
      EXPECT_EQ(c->wait_exit(), 0) << c->output();
      EXPECT_THAT(c->output(), HasSubstr(" activities, 0 screenshots")) << c->output();
    }
  }
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();
  AgentProcess last({"flush"}, home.dir.str(), false);
  ASSERT_EQ(last.wait_exit(), 0) << last.output();

  std::vector<std::tuple<double, double, double>> received;
  for (const Json& post : server.activity_posts())
    for (const Json& span : post.at("activities"))
      received.emplace_back(span.at("start_ts").get<double>(), span.at("end_ts").get<double>(),
                            span.at("duration").get<double>());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(AgentBuffer(buffer).pending_counts().first, 0);
  EXPECT_FALSE(received.empty());
  // Each span exactly once, with the length it has in the buffer.
  EXPECT_EQ(received, buffered_spans(buffer));
}

// The lines of `output` as a log file keeps them: without their ends, and with what is hidden.
std::vector<std::string> lines_as_logged(std::string output, const std::string& hidden) {
  for (std::size_t at; (at = output.find(hidden)) != std::string::npos;)
    output.replace(at, hidden.size(), "[hidden]");
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Process, ARunLeavesAPrivateLogOfWhatItPrintedWithoutTheToken) {
  Home home;
  ScriptedServer server;
  const std::string token = "tok-5ecret-0123456789abcdef";
  // A server that says the token back as the user's name: the run prints it, as it prints any
  // name, and the log still never keeps it.
  server.set_ping(200, R"({"user": "ann", "name": ")" + token + R"(", "company": "Log Org"})");
  home.write_settings(server.url(), token);

  AgentProcess status({"status"}, home.dir.str(), false);
  ASSERT_EQ(status.wait_exit(), 0) << status.output();
  EXPECT_THAT(status.output(), HasSubstr("\nlog file          : " + home.log_path() + "\n"));
  EXPECT_FALSE(std::filesystem::exists(home.log_path())) << "only a tracking run writes it";

  AgentProcess agent({"run", "--no-tray", "--no-login"}, home.dir.str(), false);
  ASSERT_TRUE(agent.wait_for("user=" + token + " org=Log Org")) << agent.output();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(), 0) << agent.output();
  ASSERT_THAT(agent.output(), HasSubstr("[quillmoor-agent] stopped.\n"));

  // Every line printed, in order, each with its date and time, between the marks of the run.
  std::vector<std::string> expected = {"--- log opened ---"};
  for (const std::string& line : lines_as_logged(agent.output(), token)) expected.push_back(line);
  expected.push_back("--- log closed ---");
  EXPECT_EQ(logged_lines(home.log_path()), expected);
  EXPECT_THAT(read_file(home.log_path()), ::testing::Not(HasSubstr(token)));
  EXPECT_EQ(mode_bits(home.log_path()), 0600u);
  EXPECT_EQ(mode_bits(std::filesystem::path(home.log_path()).parent_path()), 0700u);

  // The next run adds to the same file.
  AgentProcess again({"run", "--no-tray", "--no-login"}, home.dir.str(), false);
  ASSERT_TRUE(again.wait_for("[quillmoor-agent] backend=")) << again.output();
  again.signal(SIGINT);
  ASSERT_EQ(again.wait_exit(), 0) << again.output();
  const std::vector<std::string> both = logged_lines(home.log_path());
  EXPECT_EQ(std::count(both.begin(), both.end(), "--- log opened ---"), 2);
  EXPECT_EQ(both.back(), "--- log closed ---");
}

TEST(Process, ALogDirectoryThatCannotBeMadeDoesNotStopTheRun) {
  Home home;
  home.write_settings("http://127.0.0.1:" + std::to_string(free_port()), "tok");
  // A file where the log directory would go: no permission bits help here, root's run included.
  const std::string blocker = home.dir.file("state-is-a-file");
  std::ofstream(blocker) << "not a directory\n";
  AgentProcess agent({"run", "--no-tray", "--no-login"}, home.dir.str(), false, false, kAgent,
                     {{"XDG_STATE_HOME", blocker}});
  ASSERT_TRUE(agent.wait_for("[quillmoor-agent] backend=")) << agent.output();
  // Stopped during the loop's first sleep, the tick after it still records a span.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.output();
  const std::string said = "[orvelle] no log file (OSError: cannot create directory " + blocker +
                           "/orvelle: Not a directory); running without one\n";
  EXPECT_EQ(agent.output().find(said), 0u) << agent.output();
  EXPECT_EQ(agent.output().find("no log file", said.size()), std::string::npos) << "said once";
  EXPECT_THAT(agent.output(), HasSubstr("[quillmoor-agent] stopped.\n"));
  // The run tracked all the same: its last tick's span waits for the server, which is not there.
  AgentBuffer buffer(home.dir.str() + "/.local/share/orvelle/agent-buffer.db");
  EXPECT_GE(buffer.pending_counts().first, 1) << agent.output();
}

}  // namespace
}  // namespace orvelle::testing
