// The dev server as a real process on a free port in a temp dir, spoken to over real HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/test_util.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::read_file;

constexpr const char* BIN = DEV_SERVER_BIN;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Runs the server binary once with `input` on stdin; returns exit status and stdout.
std::pair<int, std::string> run_cli(std::vector<std::string> args, const std::string& input) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[1]);
    close(out_pipe[0]);
    std::vector<char*> argv{const_cast<char*>(BIN)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(BIN, argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  (void)!write(in_pipe[1], input.data(), input.size());
  close(in_pipe[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Local noon of a fixed day, so that day pages never straddle midnight whenever the test runs.
double noon_of(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}
constexpr const char* DAY = "2024-03-05";
const double NOON = noon_of(2024, 3, 5);

const std::string JPEG = std::string("\xFF\xD8\xFF\xE0", 4) + "not really pixels" + "\xFF\xD9";

const std::string POLICY = R"(
[policy]
idle_threshold = 240
[policy.screenshots]
enabled = true
blur = false
random = true
interval = 120
[policy.rules]
productive = ["jira"]
)";

class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orvelle-dev-server-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    users_ = dir_ / "users.toml";
    demo_hash_ = hash("demo-pw");
    lead_hash_ = hash("lead-pw");
    write_users("Acme <Labs>", POLICY);
    start();
  }

  void TearDown() override {
    stop();
    fs::remove_all(dir_);
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server did not stop cleanly";
  }

  std::string hash(const std::string& password) {
    auto [status, out] = run_cli({"--hash-password", "--kdf-iterations", "1000"}, password + "\n");
    EXPECT_EQ(status, 0);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("password = \"([^\"]+)\"")));
    return m[1];
  }

  void write_users(const std::string& company, const std::string& policy) {
    write_file(users_, "company = \"" + company + "\"\n" + policy +
                           "[[users]]\nusername = \"demo\"\nname = \"Demo User\"\n"
                           "password = \"" +
                           demo_hash_ +
                           "\"\n"
                           "[[users]]\nusername = \"lead\"\nrole = \"manager\"\n"
                           "password = \"" +
                           lead_hash_ +
                           "\"\n"
                           "[users.policy]\nprivate_allowed = false\n");
  }

  // A server on `port` (0: any free one) over `data`, both output streams in `log`.
  pid_t spawn(int port, const fs::path& data, const fs::path& log) {
    // Emptied here, not in the child, so a reader never takes an earlier run's lines for its own.
    write_file(log, "");
    const pid_t pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_APPEND);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(BIN, BIN, "--port", std::to_string(port).c_str(), "--data", data.c_str(), "--users",
            users_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  void start(int port = 0) {
    port_ = 0;
    pid_ = spawn(port, dir_ / "data", dir_ / "server.log");
    const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)");
    eventually([&] {
      std::smatch m;
      const std::string log = read_file(dir_ / "server.log");
      if (std::regex_search(log, m, listening)) port_ = std::stoi(m[1]);
      return port_ != 0;
    });
    ASSERT_NE(port_, 0) << read_file(dir_ / "server.log");
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

  std::string login_token(const std::string& user, const std::string& password) {
    auto res =
        client().Post("/api/v1/agent/login",
                      json{{"username", user}, {"password", password}}.dump(), "application/json");
    if (!res || res->status != 200) return "";
    return json::parse(res->body).value("api_token", "");
  }

  static httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  // The sign-in form as a browser gets it: its cookie ("name=value") and the hidden field's secret.
  struct LoginForm {
    std::string cookie, csrf;
  };
  LoginForm login_form() {
    auto res = client().Get("/login");
    if (!res) return {};
    std::smatch m;
    std::regex_search(res->body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\""));
    std::string cookie = res->get_header_value("Set-Cookie");
    return {cookie.substr(0, cookie.find(';')), m[1]};
  }

  httplib::Result post_login(const LoginForm& form, const std::string& user,
                             const std::string& password, httplib::Headers headers = {}) {
    headers.emplace("Cookie", form.cookie);
    return client().Post("/login", headers,
                         httplib::detail::params_to_query_str(
                             {{"username", user}, {"password", password}, {"csrf", form.csrf}}),
                         "application/x-www-form-urlencoded");
  }

  static std::string set_cookie(const httplib::Result& res, const std::string& name) {
    for (auto [it, end] = res->headers.equal_range("Set-Cookie"); it != end; ++it) {
      if (it->second.rfind(name + "=", 0) == 0) return it->second;
    }
    return "";
  }

  // Signs in through the form and returns the session cookie ("name=value").
  std::string session(const std::string& user, const std::string& password) {
    auto res = post_login(login_form(), user, password);
    if (!res || res->status != 303) return "";
    std::string cookie = set_cookie(res, "orvelle_session");
    return cookie.substr(0, cookie.find(';'));
  }

  httplib::Result get_page(const std::string& path, const std::string& cookie) {
    return client().Get(path, {{"Cookie", cookie}});
  }

  json post_json(const std::string& path, const std::string& token, const std::string& body,
                 int expected_status) {
    auto res = client().Post(path, bearer(token), body, "application/json");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, expected_status) << path << " " << body << " -> " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  static json span(const std::string& app, const std::string& title, const std::string& url,
                   const std::string& category, bool idle, double start, double seconds) {
    return {{"app", app},
            {"title", title},
            {"url", url},
            {"category", category},
            {"idle", idle},
            {"start_ts", start},
            {"end_ts", start + seconds},
            {"duration", seconds}};
  }

  httplib::Result upload_shot(const std::string& token, const std::string& ts,
                              const std::string& image) {
    httplib::MultipartFormDataItems items{{"ts", ts, "", ""},
                                          {"app", "code", "", ""},
                                          {"title", "main.cpp", "", ""},
                                          {"width", "1280", "", ""},
                                          {"height", "720", "", ""},
                                          {"blurred", "1", "", ""},
                                          {"image", image, "shot.jpg", "image/jpeg"}};
    return client().Post("/api/v1/screenshots", bearer(token), items);
  }

  fs::path dir_, users_;
  std::string demo_hash_, lead_hash_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(DevServer, LoginAnswersTokenOrRefusal) {
  auto ok = client().Post("/api/v1/agent/login", R"({"username": "demo", "password": "demo-pw"})",
                          "application/json");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200);
  auto body = json::parse(ok->body);
  EXPECT_TRUE(std::regex_match(body["api_token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(body["name"], "Demo User");
  EXPECT_EQ(body["user"], "demo");
  EXPECT_NE(login_token("demo", "demo-pw"), body["api_token"]) << "every sign-in gets a new token";
  // The token is kept only as a digest.
  EXPECT_EQ(read_file(dir_ / "data" / "dev-server.sqlite3").find(body["api_token"]),
            std::string::npos);

  struct Case {
    std::string body;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"username": "demo", "password": "wrong"})", 401},
           {R"({"username": "nobody", "password": "demo-pw"})", 401},
           {R"({"username": "demo", "password": ""})", 401},
           {"", 400},
           {"not json", 400},
           {"[]", 400},
           {R"({"username": "demo"})", 400},
           {R"({"username": 1, "password": "demo-pw"})", 400},
       }) {
    auto res = client().Post("/api/v1/agent/login", c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    auto err = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(err.is_object()) << res->body;
    if (c.status == 401) {
      EXPECT_EQ(err["error"], "invalid username or password");
    }
  }
}

TEST_F(DevServer, ApiNeedsAValidBearerToken) {
  auto [status, issued] = run_cli(
      {"--data", (dir_ / "data").string(), "--users", users_.string(), "--issue-token", "demo"},
      "");
  ASSERT_EQ(status, 0);
  issued.erase(issued.find_last_not_of('\n') + 1);
  EXPECT_EQ(client().Get("/api/v1/ping", bearer(issued))->status, 200);
  EXPECT_NE(run_cli({"--data", (dir_ / "data").string(), "--users", users_.string(),
                     "--issue-token", "nobody"},
                    "")
                .first,
            0);

  const std::vector<httplib::Headers> refused{{},
                                              {{"Authorization", "Bearer "}},
                                              {{"Authorization", "Bearer " + std::string(64, 'a')}},
                                              {{"Authorization", "Basic " + issued}},
                                              {{"Authorization", issued}}};
  for (const auto& headers : refused) {
    std::vector<httplib::Result> answers;
    answers.push_back(client().Get("/api/v1/ping", headers));
    answers.push_back(client().Get("/api/v1/private", headers));
    answers.push_back(
        client().Post("/api/v1/activities", headers, R"({"activities": []})", "application/json"));
    answers.push_back(
        client().Post("/api/v1/private", headers, R"({"active": true})", "application/json"));
    for (const auto& res : answers) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
      EXPECT_EQ(json::parse(res->body), json({{"error", "invalid token"}}));
    }
  }
}

TEST_F(DevServer, PingAnswersThePolicyAndFollowsTheFile) {
  const std::string token = login_token("demo", "demo-pw");
  auto res = client().Get("/api/v1/ping", bearer(token));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto ping = nlohmann::ordered_json::parse(res->body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ping.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "name", "role", "company", "private_active",
                                            "private_allowed", "screenshots", "idle_threshold",
                                            "server_time", "rules"}));
  EXPECT_EQ(ping["user"], "demo");
  EXPECT_EQ(ping["name"], "Demo User");
  EXPECT_EQ(ping["role"], "employee");
  EXPECT_EQ(ping["company"], "Acme <Labs>");
  EXPECT_EQ(ping["private_active"], false);
  EXPECT_EQ(ping["private_allowed"], true);
  EXPECT_EQ(ping["screenshots"],
            json::parse(R"({"enabled": true, "blur": false, "random": true, "interval": 120})"));
  EXPECT_EQ(ping["idle_threshold"], 240);
  ASSERT_TRUE(ping["server_time"].is_number_float());
  EXPECT_NEAR(ping["server_time"].get<double>(), static_cast<double>(std::time(nullptr)), 60.0);
  EXPECT_EQ(ping["rules"], json::parse(R"({"productive": ["jira"]})"));

  // A user's own policy table overrides the shared one.
  auto lead =
      json::parse(client().Get("/api/v1/ping", bearer(login_token("lead", "lead-pw")))->body);
  EXPECT_EQ(lead["private_allowed"], false);
  EXPECT_EQ(lead["name"], "lead");
  EXPECT_EQ(lead["role"], "manager");

  // Edits apply to the next request; a broken edit keeps the last good file in force.
  write_users("Acme", "[policy.screenshots]\nblur = true\n");
  ping = json::parse(client().Get("/api/v1/ping", bearer(token))->body);
  EXPECT_EQ(ping["company"], "Acme");
  EXPECT_EQ(ping["screenshots"]["blur"], true);
  EXPECT_EQ(ping["idle_threshold"], 180);
  for (const char* broken :
       {"company = [", "[policy]\nidle_treshold = 5\n", "[policy]\nidle_threshold = \"soon\"\n"}) {
    write_file(users_, broken);
    res = client().Get("/api/v1/ping", bearer(token));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << broken;
    EXPECT_EQ(json::parse(res->body)["company"], "Acme") << broken;
  }
}

TEST_F(DevServer, ActivitiesAreStoredAndSummedOnTheDayPage) {
  const std::string token = login_token("demo", "demo-pw");
  json batch = {
      {"activities",
       {span("code", "main.cpp <b>", "https://www.Example.com/docs?q=1", "productive", false, NOON,
             600),
        span("firefox", "news", "news.example.org", "unproductive", false, NOON + 600, 300),
        span("firefox", "away", "", "neutral", true, NOON + 900, 120),
        // Spans into the next day: only the part before midnight counts for this day.
        span("term", "late", "", "neutral", false, noon_of(2024, 3, 5) + 12 * 3600 - 60, 120)}}};
  EXPECT_EQ(post_json("/api/v1/activities", token, batch.dump(), 200), json({{"accepted", 4}}));
  // A batch sent again, its last span grown meanwhile, is not counted twice.
  batch["activities"][0]["end_ts"] = NOON + 660;
  batch["activities"][0]["duration"] = 660;
  EXPECT_EQ(post_json("/api/v1/activities", token, batch.dump(), 200), json({{"accepted", 4}}));
  EXPECT_EQ(post_json("/api/v1/activities", token, R"({"activities": []})", 200),
            json({{"accepted", 0}}));
  // Someone else's time stays off this user's page.
  post_json(
      "/api/v1/activities", login_token("lead", "lead-pw"),
      json{{"activities", {span("secret-app", "x", "", "productive", false, NOON, 9000)}}}.dump(),
      200);

  auto page = get_page(std::string("/me?day=") + DAY, session("demo", "demo-pw"));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  const std::string& html = page->body;
  for (const char* expected :
       {"id=\"total-productive\"><span class=\"sw productive\"></span>productive<b>11m 00s</b>",
        "id=\"total-unproductive\"><span class=\"sw unproductive\"></span>unproductive<b>5m "
        "00s</b>",
        "id=\"total-idle\"><span class=\"sw idle\"></span>idle<b>2m 00s</b>",
        "id=\"total-neutral\"><span class=\"sw neutral\"></span>neutral<b>1m 00s</b>",
        "<td>example.com<", "<td>news.example.org<", "<td>code<", "<td>firefox<",
        "main.cpp &lt;b&gt;", "Acme &lt;Labs&gt;", "Demo User", DAY, "2024-03-04", "2024-03-06"}) {
    EXPECT_NE(html.find(expected), std::string::npos) << expected;
  }
  for (const char* absent : {"main.cpp <b>", "Acme <Labs>", "secret-app"}) {
    EXPECT_EQ(html.find(absent), std::string::npos) << absent;
  }
}

TEST_F(DevServer, DayPageJoinsCutSpansAndListsWindowsAndPrivateTime) {
  const std::string token = login_token("demo", "demo-pw");
  const std::string hostile = "<script>alert(1)</script>";
  // One stretch in a.cpp cut in two by two uploads; then another window; then a hostile title,
  // ending in the third hour, so the timeline runs 12:00 to 15:00.
  for (const json& s : {span("code", "a.cpp", "", "productive", false, NOON, 300),
                        span("code", "a.cpp", "", "productive", false, NOON + 300, 300),
                        span("code", "b.cpp", "", "productive", false, NOON + 600, 60),
                        span("web", hostile, "", "neutral", false, NOON + 2.5 * 3600, 60)}) {
    post_json("/api/v1/activities", token, json{{"activities", {s}}}.dump(), 200);
  }
  const std::string demo = session("demo", "demo-pw");
  const std::string html = get_page(std::string("/me?day=") + DAY, demo)->body;
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = html.find(needle); at != std::string::npos; at = html.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("class=\"seg productive\""), 2u) << html;
  EXPECT_EQ(count("title=\"12:00 - 12:10 code: a.cpp\""), 1u) << html;
  EXPECT_EQ(count("class=\"tick\""), 2u) << "hour ticks at 13:00 and 14:00";
  EXPECT_NE(html.find("<h3>code<span>11m 00s</span></h3>"), std::string::npos);
  EXPECT_NE(html.find("<td>a.cpp</td><td class=\"n\">10m 00s</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"), std::string::npos);
  EXPECT_EQ(html.find(hostile), std::string::npos);
  EXPECT_EQ(html.find("data-refresh"), std::string::npos) << "a past day does not refresh";

  // Private Time the server was told of is labelled on today's page, which refreshes itself.
  post_json("/api/v1/private", token, R"({"active": true})", 200);
  post_json("/api/v1/private", token, R"({"active": false})", 200);
  const std::string today = get_page("/me", demo)->body;
  EXPECT_NE(today.find("data-refresh=\"30\""), std::string::npos);
  EXPECT_NE(today.find("class=\"seg private\""), std::string::npos) << today;
  EXPECT_NE(today.find("Private Time (not tracked): "), std::string::npos);
  auto script = client().Get("/me/day.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->body.find("data-refresh"), std::string::npos);
}

TEST_F(DevServer, MalformedRequestsAreRefusedAndTheServerCarriesOn) {
  const std::string token = login_token("demo", "demo-pw");
  json good = span("code", "t", "", "productive", false, NOON, 10);
  auto with = [&](const std::string& key, const json& value) {
    json s = good;
    if (value.is_null()) {
      s.erase(key);
    } else {
      s[key] = value;
    }
    return json{{"activities", {s}}}.dump();
  };
  for (const std::string& body :
       {std::string(), std::string("{"), std::string("[]"), std::string(R"({"activities": {}})"),
        std::string(R"({"activities": [1]})"), std::string(R"({"other": []})"),
        std::string("{\"activities\": [{\"app\": \"\xff\"}]}"), with("app", 5), with("title", {}),
        with("idle", "false"), with("idle", nullptr), with("start_ts", "1700000000"),
        with("end_ts", 1e300), with("start_ts", -5), with("duration", nullptr)}) {
    post_json("/api/v1/activities", token, body, 400);
  }
  for (const char* body : {"", "{}", R"({"active": "yes"})", R"({"active": 1})", "[true]"}) {
    post_json("/api/v1/private", token, body, 400);
  }
  // A body over the limit is refused without being stored.
  auto big = client().Post("/api/v1/activities", bearer(token), std::string(21 * 1024 * 1024, ' '),
                           "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{
           {"1700000000.5", "not a jpeg"}, {"", JPEG}, {"yesterday", JPEG}, {"nan", JPEG}}) {
    auto res = upload_shot(token, c.first, c.second);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.first;
  }
  auto not_multipart = client().Post("/api/v1/screenshots", bearer(token), JPEG, "image/jpeg");
  ASSERT_TRUE(not_multipart);
  EXPECT_EQ(not_multipart->status, 400);
  EXPECT_EQ(get_page("/me?day=2024-02-31", session("demo", "demo-pw"))->status, 400);
  EXPECT_EQ(get_page("/me?day=../../x", session("demo", "demo-pw"))->status, 400);
  // Nothing of the above was stored, and the server still answers.
  EXPECT_EQ(post_json("/api/v1/activities", token, json{{"activities", {good}}}.dump(), 200),
            json({{"accepted", 1}}));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "shots" / "1.jpg"));
}

TEST_F(DevServer, ScreenshotsAreStoredAndShownToTheirOwnerOnly) {
  const std::string token = login_token("demo", "demo-pw");
  const std::string ts = std::to_string(NOON + 30) + "5";  // a fraction, as the agent sends it
  auto res = upload_shot(token, ts, JPEG);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), json({{"ok", true}}));
  EXPECT_EQ(upload_shot(token, ts, JPEG)->status, 200) << "a retried upload is accepted";
  EXPECT_EQ(read_file(dir_ / "data" / "shots" / "1.jpg"), JPEG);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "shots" / "2.jpg"));

  const std::string demo = session("demo", "demo-pw");
  auto page = get_page(std::string("/me?day=") + DAY, demo);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<img src=\"/me/shots/1.jpg\""), std::string::npos);
  EXPECT_NE(page->body.find("Screenshots (1)"), std::string::npos);
  auto image = get_page("/me/shots/1.jpg", demo);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->body, JPEG);
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/jpeg");
  for (const std::string& cookie :
       {std::string(), session("lead", "lead-pw"), std::string("orvelle_session=forged")}) {
    EXPECT_EQ(get_page("/me/shots/1.jpg", cookie)->status, 404) << cookie;
  }
  EXPECT_EQ(get_page("/me/shots/2.jpg", demo)->status, 404);
}

TEST_F(DevServer, PrivateTimeHonoursWhetherItIsAllowed) {
  struct Case {
    std::string user, password;
    bool allowed;
  };
  for (const Case& c : {Case{"demo", "demo-pw", true}, Case{"lead", "lead-pw", false}}) {
    const std::string token = login_token(c.user, c.password);
    for (bool want : {true, false}) {
      const bool got = want && c.allowed;
      EXPECT_EQ(post_json("/api/v1/private", token, json{{"active", want}}.dump(), 200)["active"],
                got)
          << c.user;
      auto state = json::parse(client().Get("/api/v1/private", bearer(token))->body);
      EXPECT_EQ(state, json({{"active", got}, {"allowed", c.allowed}})) << c.user;
      auto ping = json::parse(client().Get("/api/v1/ping", bearer(token))->body);
      EXPECT_EQ(ping["private_active"], got) << c.user;
    }
  }
  // Forbidding Private Time while it is on ends it.
  const std::string token = login_token("demo", "demo-pw");
  post_json("/api/v1/private", token, R"({"active": true})", 200);
  write_users("Acme", "[policy]\nprivate_allowed = false\n");
  EXPECT_EQ(json::parse(client().Get("/api/v1/private", bearer(token))->body),
            json({{"active", false}, {"allowed", false}}));
}

TEST_F(DevServer, DayPageNeedsASignedInSession) {
  for (const std::string& cookie :
       {std::string(), std::string("orvelle_session=forged"), std::string("orvelle_session=")}) {
    auto res = get_page("/me", cookie);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/login");
  }
  const LoginForm form = login_form();
  ASSERT_EQ(form.csrf.size(), 64u);
  EXPECT_EQ(form.cookie, "orvelle_login_csrf=" + form.csrf);

  auto refused = post_login(form, "demo\"><x", "nope");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(set_cookie(refused, "orvelle_session").empty());
  EXPECT_NE(refused->body.find("value=\"demo&quot;&gt;&lt;x\""), std::string::npos);
  EXPECT_NE(refused->body.find("name=\"csrf\" value=\"" + form.csrf + "\""), std::string::npos)
      << "the form shown again keeps the browser's secret";

  // Right password, but the form's secret is missing, wrong or not the cookie's, or the browser
  // says the post comes from another site: no session. A browser's "Origin: null" (the pages send
  // no Referer) with the right secret is a same-origin post and is accepted below.
  const LoginForm other = login_form();
  struct Case {
    const char* why;
    LoginForm form;
    httplib::Headers headers;
  };
  for (const Case& c : std::vector<Case>{
           {"no secret", {form.cookie, ""}, {}},
           {"no cookie", {"", form.csrf}, {}},
           {"wrong secret", {form.cookie, std::string(64, 'a')}, {}},
           {"another browser's secret", {form.cookie, other.csrf}, {}},
           {"another origin", form, {{"Origin", "http://evil.example"}}},
           {"cross-site", form, {{"Sec-Fetch-Site", "cross-site"}}},
           {"another port", form, {{"Sec-Fetch-Site", "same-site"}}},
       }) {
    auto res = post_login(c.form, "demo", "demo-pw", c.headers);
    ASSERT_TRUE(res) << c.why;
    EXPECT_EQ(res->status, 403) << c.why;
    EXPECT_TRUE(set_cookie(res, "orvelle_session").empty()) << c.why;
  }

  auto ok =
      post_login(form, "demo", "demo-pw", {{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 303);
  EXPECT_EQ(ok->get_header_value("Location"), "/me");
  const std::string session_cookie = set_cookie(ok, "orvelle_session");
  EXPECT_NE(session_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(session_cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(set_cookie(ok, "orvelle_login_csrf").find("Max-Age=0"), std::string::npos)
      << "the pre-session secret is dropped once signed in";
  const std::string cookie = session_cookie.substr(0, session_cookie.find(';'));
  auto me = get_page("/me", cookie);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_NE(me->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  // An API token is no session, and a session is no API token.
  EXPECT_EQ(get_page("/me", "orvelle_session=" + login_token("demo", "demo-pw"))->status, 303);
  EXPECT_EQ(client().Get("/api/v1/ping", bearer(cookie.substr(cookie.find('=') + 1)))->status, 401);

  // Signing out takes the session's own form secret, shown on the day page.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(me->body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\"")));
  const std::string sign_out = m[1];
  const std::string other_session = session("demo", "demo-pw");
  for (const std::string& body :
       {std::string(), std::string("csrf=") + std::string(64, 'b'), "csrf=" + form.csrf}) {
    EXPECT_EQ(client()
                  .Post("/logout", {{"Cookie", cookie}}, body, "application/x-www-form-urlencoded")
                  ->status,
              403)
        << body;
  }
  EXPECT_EQ(client()
                .Post("/logout", {{"Cookie", other_session}}, "csrf=" + sign_out,
                      "application/x-www-form-urlencoded")
                ->status,
            403)
      << "another session's secret";
  EXPECT_EQ(get_page("/me", cookie)->status, 200) << "a refused sign-out leaves the session";
  EXPECT_EQ(client()
                .Post("/logout", {{"Cookie", cookie}, {"Origin", "null"}}, "csrf=" + sign_out,
                      "application/x-www-form-urlencoded")
                ->status,
            303);
  EXPECT_EQ(get_page("/me", cookie)->status, 303) << "signing out ends the session";
}

// A second server on a port in use must not share it: with both listening, the kernel would
// hand each connection to one or the other, and sign-ins and uploads would land on a server that
// knows neither the user nor the token.
TEST_F(DevServer, ASecondServerOnTheSamePortIsRefusedInOneLine) {
  const fs::path log = dir_ / "second.log";
  const pid_t second = spawn(port_, dir_ / "second", log);
  int status = 0;
  const bool ended = eventually([&] { return waitpid(second, &status, WNOHANG) == second; });
  if (!ended) {
    kill(second, SIGKILL);
    waitpid(second, &status, 0);
  }
  ASSERT_TRUE(ended) << "the second server is still running: " << read_file(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(read_file(log), "orvelle-dev-server: port " + std::to_string(port_) +
                                " on 127.0.0.1 is already in use\n");

  // The first one still answers every request.
  for (int i = 0; i < 8; ++i) EXPECT_NE(login_token("demo", "demo-pw"), "") << i;
}

// One request on a connection that the server closes first (it is asked to, and the answer is
// read to its end), which leaves the closed connection lingering in the kernel on the server's
// own port, as stopping a server with an agent's connection still open does.
void request_closed_by_server(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

// The port is refused only while a server listens on it: one restarted at once gets it back,
// though the connections it has just closed still linger there.
TEST_F(DevServer, ARestartedServerTakesItsPortBackAtOnce) {
  const int port = port_;
  for (int i = 0; i < 4; ++i) request_closed_by_server(port);
  stop();
  start(port);
  EXPECT_EQ(port_, port) << read_file(dir_ / "server.log");
  EXPECT_NE(login_token("demo", "demo-pw"), "");
}

}  // namespace
}  // namespace orvelle
