// End to end on a real X11 desktop (run inside scripts/with-desktop): the agent binary tracks a
// real window through the real X11 tools, goes idle, counts down and greets the user back;
// screenshots are captured from the real screen, stored, buffered and uploaded; and an installed
// agent does both with the plugins it was installed with.
#include "agent_fixture.h"
#include "agent_process.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace orvelle::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kBin = std::string(ORVELLE_BINARY_DIR) + "/bin/";

bool have_display() {
  return std::getenv("DISPLAY") != nullptr;
}

// The test window program; it lives until its standard input closes.
class TestWindow {
 public:
  explicit TestWindow(const std::string& title) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::string prog = kBin + "orvelle-test-window";
      execl(prog.c_str(), prog.c_str(), title.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char buf[64] = {};
    if (!fgets(buf, sizeof buf, f)) throw std::runtime_error("test window did not start");
    fclose(f);
    id_ = buf;
    while (!id_.empty() && (id_.back() == '\n' || id_.back() == '\r')) id_.pop_back();
  }
  ~TestWindow() {
    close(stdin_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  const std::string& id() const { return id_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string id_;
};

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

// What a command printed on its standard output.
std::string output_of(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(cmd.c_str(), "r"), &pclose);
  if (!pipe) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

// True when a visible window of the process, or of a process it started, covers the whole
// screen, as the countdown overlay does (the agent shows no other window; the overlay is shown by
// a helper process the agent starts).
bool shows_full_screen_window(pid_t pid) {
  std::istringstream size(output_of("xdotool getdisplaygeometry"));
  int width = 0, height = 0;
  size >> width >> height;
  const std::string full = "Geometry: " + std::to_string(width) + "x" + std::to_string(height);
  std::istringstream pids(std::to_string(pid) + "\n" +
                          output_of("pgrep -P " + std::to_string(pid)));
  for (std::string p; pids >> p;) {
    std::istringstream ids(output_of("xdotool search --onlyvisible --pid " + p));
    for (std::string id; ids >> id;)
      if (output_of("xdotool getwindowgeometry " + id).find(full) != std::string::npos) return true;
  }
  return false;
}

// Records every activity the agent uploads.
struct TrackingServer {
  std::mutex mu;
  std::vector<Json> spans;                                // guarded by mu
  std::vector<std::map<std::string, std::string>> shots;  // guarded by mu
  std::string policy;
  // Last, so that its thread has stopped before the members its handlers use go.
  TestHttpServer http;

  std::vector<std::map<std::string, std::string>> uploaded_shots() {
    std::lock_guard lock(mu);
    return shots;
  }

  explicit TrackingServer(std::string policy_json) : policy(std::move(policy_json)) {
    auto& s = http.server();
    s.Get("/api/v1/ping", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(policy, "application/json");
    });
    s.Post("/api/v1/activities", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      Json body = Json::parse(req.body);
      for (auto& a : body["activities"]) spans.push_back(a);
      res.set_content("{}", "application/json");
    });
    s.Post("/api/v1/screenshots", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu);
      std::map<std::string, std::string> fields;
      for (const auto& [name, file] : req.files) fields[name] = file.content;
      shots.push_back(std::move(fields));
    });
    http.start();
  }
  // Waits up to 30 s for an uploaded span that satisfies `pred`.
  bool wait_span(const std::function<bool(const Json&)>& pred) {
    return eventually(
        [&] {
          std::lock_guard lock(mu);
          for (auto& s : spans)
            if (pred(s)) return true;
          return false;
        },
        30s);
  }
  std::string dump() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto& s : spans) out += s.dump() + "\n";
    return out;
  }
};

TEST(Desktop, TracksARealWindowGoesOfflineAndGreetsTheUserBack) {
  if (!have_display()) GTEST_SKIP() << "needs the headless desktop of scripts/with-desktop";
  TempDir home;
  TrackingServer server(
      R"({"user": "ann", "idle_threshold": 3, "screenshots": {"enabled": false}})");
  std::filesystem::create_directories(home.str() + "/.config/orvelle");
  std::ofstream(home.str() + "/.config/orvelle/agent.toml")
      << "[agent]\nserver_url = \"" << server.http.url()
      << "\"\napi_token = \"tok\"\npoll_interval = 1\nflush_interval = 1\n";

  TestWindow window("Quarterly plan — docs.google.com - Chromium");
  ASSERT_EQ(sh("xdotool windowactivate --sync " + window.id() + " mousemove 5 5"), 0);

  AgentProcess agent({"--no-tray", "--no-login"}, home.path(), false, true);
  ASSERT_TRUE(agent.wait_for("[quillmoor-agent] backend='linux' user=ann ")) << agent.output();
  // The window's full program name (longer than the kernel's 15 bytes), its title, the domain
  // inferred from it and the category of that domain.
  EXPECT_TRUE(server.wait_span([](const Json& s) {
    return s["app"] == "orvelle-test-window" &&
           s["title"] == "Quarterly plan — docs.google.com - Chromium" &&
           s["url"] == "docs.google.com" && s["category"] == "productive" && s["idle"] == false;
  })) << agent.output()
      << server.dump();

  // No input from now on: after 3 s the samples are idle, the countdown runs for about 5 s.
  EXPECT_TRUE(server.wait_span([](const Json& s) {
    return s["idle"] == true && s["category"] == "neutral" && s["url"] == "" &&
           s["app"] == "orvelle-test-window";
  })) << agent.output()
      << server.dump();
  std::this_thread::sleep_for(7s);
  ASSERT_EQ(sh("xdotool mousemove 50 50"), 0);
  ASSERT_TRUE(agent.wait_for("[orvelle] Welcome again — offline for ")) << agent.output();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);
  // The countdown ran to its end before the user came back: greeted once, with the time since
  // the last input (at least the threshold plus the countdown).
  std::smatch m;
  std::string out = agent.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("offline for (\\d+)s\\n")));
  EXPECT_GE(std::stoi(m[1]), 9);
  EXPECT_EQ(out.find("Welcome again — offline for", m.position(0) + 1), std::string::npos);
}

TEST(Desktop, ScreenshotsOfTheRealScreenAreStoredBufferedAndUploaded) {
  if (!have_display()) GTEST_SKIP() << "needs the headless desktop of scripts/with-desktop";
  TrackingServer server(
      R"({"user": "ann", "screenshots": {"enabled": true, "blur": true, "interval": 60}})");
  AgentRig rig;
  rig.real_capture = true;
  auto cfg = rig.make_config(server.http.url());
  cfg.screenshot_max_width = 960;
  auto agent = rig.make(std::move(cfg));
  agent->refresh_server_policy();
  ASSERT_TRUE(agent->status().policy.shot_blur);
  rig.platform.window = ActiveWindow{"gimp", "poster.xcf", 9};
  agent->sample_activity(5, 100);
  ASSERT_TRUE(agent->capture_screenshot(101.0));

  auto shots = rig.buffer().unsynced_screenshots();
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].width, 960);
  EXPECT_EQ(shots[0].height, 540);  // the 1920x1080 desktop halved
  const std::string jpeg = read_file(shots[0].path);
  ASSERT_GT(jpeg.size(), 100u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");

  EXPECT_EQ(agent->flush(), (SyncCounts{1, 1}));
  ASSERT_EQ(server.uploaded_shots().size(), 1u);
  EXPECT_EQ(server.uploaded_shots()[0]["image"], jpeg);
  EXPECT_EQ(server.uploaded_shots()[0]["app"], "gimp");
  EXPECT_EQ(server.uploaded_shots()[0]["title"], "poster.xcf");
  EXPECT_EQ(server.uploaded_shots()[0]["width"], "960");
  EXPECT_EQ(server.uploaded_shots()[0]["height"], "540");
  EXPECT_EQ(server.uploaded_shots()[0]["blurred"], "1");
  EXPECT_FALSE(std::filesystem::exists(shots[0].path));
}

// The agent as installed: `cmake --install` into a fresh prefix, then <prefix>/bin/orvelle-agent
// must find every plugin it needs in <prefix>/lib/orvelle by itself (no ORVELLE_PLUGIN_DIR).
TEST(Desktop, TheInstalledAgentTakesScreenshotsAndShowsTheOverlay) {
  if (!have_display()) GTEST_SKIP() << "needs the headless desktop of scripts/with-desktop";
  TempDir prefix;
  const std::string log = prefix.file("install.log");
  ASSERT_EQ(sh("'" ORVELLE_CMAKE_COMMAND "' --install '" ORVELLE_BINARY_DIR "' --prefix '" +
               prefix.str() + "' > '" + log + "' 2>&1"),
            0)
      << read_file(log);

  // Screenshots as often as the agent allows: random times, the first 21 to 60 s after the start.
  TrackingServer server(
      R"({"user": "ann", "screenshots": {"enabled": true, "random": true, "interval": 1}})");
  TempDir home;
  std::filesystem::create_directories(home.str() + "/.config/orvelle");
  std::ofstream(home.str() + "/.config/orvelle/agent.toml")
      << "[agent]\nserver_url = \"" << server.http.url()
      << "\"\napi_token = \"tok\"\npoll_interval = 1\nflush_interval = 1\nidle_threshold = 2\n";

  AgentProcess agent({"run", "--no-tray", "--no-login"}, home.str(), false, true,
                     prefix.file("bin/orvelle-agent"));
  ASSERT_TRUE(agent.wait_for("[quillmoor-agent] backend='linux' user=ann ")) << agent.output();
  // Nobody touches the desktop: idle after 2 s, then the overlay counts down for 5 s.
  EXPECT_TRUE(eventually([&] { return shows_full_screen_window(agent.pid()); }, 20s))
      << agent.output();
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(server.mu);
        return !server.shots.empty();
      },
      90s))
      << agent.output();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0) << agent.output();

  std::lock_guard lock(server.mu);
  ASSERT_FALSE(server.shots.empty());
  EXPECT_EQ(server.shots[0]["image"].substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(server.shots[0]["width"], "1920");  // the whole 1920x1080 desktop
  EXPECT_EQ(server.shots[0]["height"], "1080");
}

}  // namespace
}  // namespace orvelle::testing
