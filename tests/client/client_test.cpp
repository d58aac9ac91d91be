// ServerClient against real servers on 127.0.0.1: raw sockets for the exact request bytes,
// cpp-httplib (plain and TLS) for answers, and tinyproxy for the proxy environment variables.
#include "agent/client.h"
#include "agent/agent_config.h"
#include "support/http_server.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace orvelle {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::RawHttpServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestHttpServer;

bool accepts_connections(int port) {
  httplib::Client probe("127.0.0.1", port);
  probe.set_connection_timeout(0, 100000);
  return static_cast<bool>(probe.Get("/"));
}

const std::string kOkReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
    "Connection: close\r\n\r\n{}";

std::string common_headers(const std::string& token) {
  return "Authorization: Bearer " + token + "\r\nUser-Agent: Quillmoor-Agent/0.1 (+" +
         DEFAULT_SERVER_URL() + ")\r\nAccept: application/json, */*\r\n";
}

std::string with_body(const std::string& content_type, const std::string& body) {
  return "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class ClientTest : public ::testing::Test {
 protected:
  // Requests to 127.0.0.1 must not wander off to a proxy configured around the test run.
  ScopedEnv p1_{"http_proxy", std::nullopt}, p2_{"HTTP_PROXY", std::nullopt},
      p3_{"https_proxy", std::nullopt}, p4_{"HTTPS_PROXY", std::nullopt},
      p5_{"all_proxy", std::nullopt}, p6_{"ALL_PROXY", std::nullopt}, p7_{"no_proxy", std::nullopt},
      p8_{"NO_PROXY", std::nullopt};
};

TEST_F(ClientTest, SendsExactRequestBytes) {
  RawHttpServer raw(kOkReply);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(raw.port()) + "\r\n";
  const Json spans = Json::array({Json{{"app", "Firefox"},
                                       {"title", "Caf\u00e9 \"menu\" \U0001F355\n\x01"},
                                       {"url", ""},
                                       {"category", "productive"},
                                       {"idle", false},
                                       {"start_ts", 1.0},
                                       {"end_ts", 1e16},
                                       {"duration", 0.1}},
                                  Json{{"app", "x"}, {"idle", true}, {"duration", 1e-05}}});
  const std::string spans_body =
      R"({"activities": [{"app": "Firefox", "title": "Caf\u00e9 \"menu\" \ud83c\udf55\n\u0001", )"
      R"("url": "", "category": "productive", "idle": false, "start_ts": 1.0, )"
      R"("end_ts": 1e+16, "duration": 0.1}, {"app": "x", "idle": true, "duration": 1e-05}]})";
  const std::string login_body = R"({"username": "anna", "password": "p\u00e4ss \"1\""})";

  struct Case {
    const char* name;
    std::string base_suffix;
    std::string token;
    std::function<bool(ServerClient&)> call;  // true when the call reports success
    std::string expected;                     // the whole request after the Host line
    std::string request_line;
  };
  const Case cases[] = {
      {"ping", "", "tok-1", [](ServerClient& c) { return c.ping() == Json::object(); },
       common_headers("tok-1") + "\r\n", "GET /api/v1/ping HTTP/1.1"},
      {"trailing slashes, empty token", "///", "",
       [](ServerClient& c) { return c.get_private().has_value(); }, common_headers("") + "\r\n",
       "GET /api/v1/private HTTP/1.1"},
      {"line breaks in the token cannot add headers", "", "a\r\nX-Evil: 1",
       [](ServerClient& c) { return c.ping().has_value(); }, common_headers("aX-Evil: 1") + "\r\n",
       "GET /api/v1/ping HTTP/1.1"},
      {"set_private", "/", "t", [](ServerClient& c) { return c.set_private(true).has_value(); },
       common_headers("t") + with_body("application/json", R"({"active": true})"),
       "POST /api/v1/private HTTP/1.1"},
      {"post_activities", "", "t", [&](ServerClient& c) { return c.post_activities(spans); },
       common_headers("t") + with_body("application/json", spans_body),
       "POST /api/v1/activities HTTP/1.1"},
      {"login carries no bearer token", "", "saved-token",
       [](ServerClient& c) {
         Json r = c.login("anna", "p\u00e4ss \"1\"");
         return r == Json::object() && c.token() == "saved-token";
       },
       "Content-Type: application/json\r\nUser-Agent: orvelle-Agent/0.1 (+" + DEFAULT_SERVER_URL() +
           ")\r\nAccept: application/json, */*\r\nContent-Length: " +
           std::to_string(login_body.size()) + "\r\n\r\n" + login_body,
       "POST /api/v1/agent/login HTTP/1.1"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerClient client(raw.url() + c.base_suffix, c.token, 5.0);
    EXPECT_TRUE(c.call(client));
    auto requests = raw.requests();
    ASSERT_EQ(requests.size(), ++seen);
    EXPECT_EQ(requests.back(), c.request_line + "\r\n" + host + c.expected);
  }
}

TEST_F(ClientTest, UploadsScreenshotAsExactMultipart) {
  RawHttpServer raw(kOkReply);
  ServerClient client(raw.url(), "t", 5.0);
  const std::vector<std::uint8_t> image = {0xff, 0xd8, '\r', '\n', 0x00, '-', '-', 0xd9};
  const MetaFields meta = {
      {"ts", "1700000000.5"}, {"app", "Caf\u00e9"}, {"title", "a \"b\"\r\n\U0001F600"},
      {"width", "1920"},      {"height", "1080"},   {"blurred", "0"}};
  ASSERT_TRUE(client.post_screenshot(image, meta));
  ASSERT_TRUE(client.post_screenshot(image, {}));

  auto requests = raw.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> boundaries;
  for (const auto& req : requests) {
    const std::string marker = "Content-Type: multipart/form-data; boundary=";
    auto pos = req.find(marker);
    ASSERT_NE(pos, std::string::npos);
    std::string b = req.substr(pos + marker.size(), req.find("\r\n", pos) - pos - marker.size());
    EXPECT_EQ(b.size(), 32u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
    boundaries.push_back(b);
  }
  EXPECT_NE(boundaries[0], boundaries[1]);

  const std::string image_part =
      "Content-Disposition: form-data; name=\"image\"; "
      "filename=\"shot.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
      std::string(image.begin(), image.end()) + "\r\n";
  auto field = [](const std::string& b, const std::string& name, const std::string& value) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
  };
  const std::string& b = boundaries[0];
  std::string body = field(b, "ts", "1700000000.5") + field(b, "app", "Caf\u00e9") +
                     field(b, "title", "a \"b\"\r\n\U0001F600") + field(b, "width", "1920") +
                     field(b, "height", "1080") + field(b, "blurred", "0") + "--" + b + "\r\n" +
                     image_part + "--" + b + "--\r\n";
  EXPECT_EQ(requests[0], "POST /api/v1/screenshots HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(raw.port()) + "\r\n" + common_headers("t") +
                             with_body("multipart/form-data; boundary=" + b, body));
  const std::string& b2 = boundaries[1];
  EXPECT_TRUE(
      requests[1].ends_with("\r\n\r\n--" + b2 + "\r\n" + image_part + "--" + b2 + "--\r\n"));
}

TEST(Multipart, TheBoundaryIsDrawnAgainWhileAPartHoldsIt) {
  const std::vector<std::uint8_t> image = {'x', 'A', 'B', 'C', 'y'};
  const MetaFields meta = {{"title", "one DEF two"}};
  std::vector<std::string> draws = {"ABC", "DEF", "", "GHI"};
  size_t next = 0;
  EXPECT_EQ(ServerClient::_pick_boundary(meta, image, [&] { return draws.at(next++); }), "GHI");
  EXPECT_EQ(next, 4u);
}

TEST_F(ClientTest, JudgesAnswersByStatusAndBody) {
  const std::string big(9u << 20, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool chunked;
    std::optional<Json> decoded;  // ping, get_private and set_private
    bool uploaded;                // post_activities and post_screenshot
  };
  const Case cases[] = {
      {"empty object", 200, "{}", false, Json::object(), true},
      {"object", 201, R"({"user": "anna", "active": true})", false,
       Json{{"user", "anna"}, {"active", true}}, true},
      {"204 without body", 204, "", false, std::nullopt, true},
      {"401 with error", 401, R"({"error": "bad token"})", false, std::nullopt, false},
      {"500", 500, "{}", false, std::nullopt, false},
      {"not JSON", 200, "<html>hi</html>", false, std::nullopt, true},
      {"JSON array", 200, "[1, 2]", false, std::nullopt, true},
      {"JSON string", 200, "\"ok\"", false, std::nullopt, true},
      {"not UTF-8", 200, "{\"a\": \"\xff\"}", false, std::nullopt, true},
      {"9 MiB with length", 200, "{\"a\": \"" + big + "\"}", false, std::nullopt, false},
      {"9 MiB chunked", 200, "{\"a\": \"" + big + "\"}", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer srv;
    srv.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (c.chunked) {
        res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
          for (size_t off = 0; off < c.body.size(); off += 65536) {
            if (!sink.write(c.body.data() + off, std::min<size_t>(65536, c.body.size() - off))) {
              return false;
            }
          }
          sink.done();
          return true;
        });
      } else if (!c.body.empty()) {
        res.set_content(c.body, "application/json");
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    srv.start();
    ServerClient client(srv.url(), "t", 5.0);
    EXPECT_EQ(client.ping(), c.decoded);
    EXPECT_EQ(client.get_private(), c.decoded);
    EXPECT_EQ(client.set_private(false), c.decoded);
    EXPECT_EQ(client.post_activities(Json::array()), c.uploaded);
    EXPECT_EQ(client.post_screenshot({1, 2, 3}, {}), c.uploaded);
  }
}

TEST_F(ClientTest, FollowsRedirects) {
  TestHttpServer srv;
  srv.server().Get("/api/v1/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/moved");
  });
  srv.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"user": "r"})", "application/json");
  });
  srv.start();
  EXPECT_EQ(ServerClient(srv.url(), "t", 5.0).ping(), (Json{{"user", "r"}}));
}

TEST_F(ClientTest, LoginResults) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Json expected;
    std::string token_after;
  };
  const Case cases[] = {
      {"refused with message", 401, R"({"error": "invalid credentials", "ok": false})",
       Json{{"ok", false}, {"error", "invalid credentials"}}, "old"},
      {"refused with empty message", 401, R"({"error": ""})",
       Json{{"ok", false}, {"error", "HTTP 401"}}, "old"},
      {"server error page", 500, "<html><body>boom</body></html>",
       Json{{"ok", false}, {"error", "HTTP 500"}}, "old"},
      {"signed in", 200, R"({"api_token": "T-new", "name": "Anna", "extra": [1]})",
       Json{{"api_token", "T-new"}, {"name", "Anna"}, {"extra", {1}}}, "T-new"},
      {"answer without token", 200, R"({"api_token": "", "error": "locked"})",
       Json{{"api_token", ""}, {"error", "locked"}}, "old"},
      {"answer not an object", 200, "[]",
       Json{{"ok", false}, {"error", "unexpected reply from server"}}, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer srv;
    srv.server().Post("/api/v1/agent/login", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.status == 500 ? "text/html" : "application/json");
    });
    srv.server().Get("/api/v1/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    srv.start();
    ServerClient client(srv.url() + "/", "old", 5.0);
    EXPECT_EQ(client.login("anna", "pw"), c.expected);
    EXPECT_EQ(client.token(), c.token_after);
    // Later requests of this client carry whatever token it now holds.
    ASSERT_TRUE(client.ping().has_value());
    auto requests = srv.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"username": "anna", "password": "pw"})");
    EXPECT_FALSE(requests[0].headers.count("Authorization"));
    EXPECT_EQ(requests[1].headers.find("Authorization")->second, "Bearer " + c.token_after);
  }
}

TEST_F(ClientTest, UnusableServersGiveFailureResults) {
  RawHttpServer silent("", /*silent=*/true);
  const int free = testing::free_port();
  struct Case {
    const char* name;
    std::string base_url;
    bool all_operations;  // the silent server costs a time-out per call: try two there
  };
  const Case cases[] = {
      {"refused port", "http://127.0.0.1:" + std::to_string(free), true},
      {"no scheme", "127.0.0.1:" + std::to_string(free), true},
      {"unsupported scheme", "ftp://127.0.0.1:" + std::to_string(free), true},
      {"empty", "", true},
      {"never answers", silent.url(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerClient client(c.base_url, "t", 1.0);
    EXPECT_FALSE(client.ping().has_value());
    Json r = client.login("u", "p");
    EXPECT_EQ(r.value("ok", true), false);
    ASSERT_TRUE(r["error"].is_string());
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    EXPECT_EQ(client.token(), "t");
    if (!c.all_operations) continue;
    EXPECT_FALSE(client.get_private().has_value());
    EXPECT_FALSE(client.set_private(true).has_value());
    EXPECT_FALSE(client.post_activities(Json::array()));
    EXPECT_FALSE(client.post_screenshot({1}, {{"ts", "1.0"}}));
  }
  EXPECT_EQ(silent.requests().size(), 2u);  // each attempt reached the server exactly once
}

TEST_F(ClientTest, VerifiesCertificatesAndHonoursCaBundle) {
  TempDir dir;
  const std::string cert = (dir.path() / "cert.pem").string();
  const std::string key = (dir.path() / "key.pem").string();
  ChildProcess openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(openssl.started());
  ASSERT_EQ(openssl.wait(), 0);

  TestHttpServer plain;
  plain.server().Get("/api/v1/private", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"active": true})", "application/json");
  });
  plain.start();
  TestHttpServer tls(cert, key);
  tls.server().Get("/api/v1/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"user": "tls"})", "application/json");
  });
  // Downgrading to plain http must not happen, even to a server that would answer.
  tls.server().Get("/api/v1/private", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url() + "/api/v1/private");
  });
  tls.start();

  struct Case {
    const char* name;
    std::optional<std::string> ca_bundle;
    bool trusted;
  };
  const Case cases[] = {
      {"system authorities only", std::nullopt, false},
      {"empty variable", "", false},
      {"system bundle file", "/etc/ssl/certs/ca-certificates.crt", false},
      {"our certificate", cert, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv ca("CURL_CA_BUNDLE", c.ca_bundle);
    ServerClient client(tls.url(), "t", 5.0);
    auto answer = client.ping();
    EXPECT_EQ(answer.has_value(), c.trusted);
    if (c.trusted) {
      EXPECT_EQ(*answer, (Json{{"user", "tls"}}));
      EXPECT_FALSE(client.get_private().has_value());
    } else {
      Json r = client.login("u", "p");
      EXPECT_NE(r.value("error", "").find("certificate"), std::string::npos) << r.dump();
    }
  }
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(ClientTest, HonoursProxyEnvironment) {
  TempDir dir;
  const int proxy_port = testing::free_port();
  const fs::path conf = dir.path() / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << proxy_port << "\nListen 127.0.0.1\nTimeout 10\n"
                      << "LogLevel Critical\nMaxClients 8\n";
  ChildProcess proxy({"tinyproxy", "-d", "-c", conf.string()});
  if (!proxy.started()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
  testing::eventually([&] { return accepts_connections(proxy_port); }, std::chrono::seconds(2));

  TestHttpServer srv;
  srv.server().Get("/api/v1/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"user": "via"})", "application/json");
  });
  srv.start();

  struct Case {
    const char* name;
    std::optional<std::string> no_proxy;
    bool through_proxy;
  };
  const Case cases[] = {
      {"http_proxy", std::nullopt, true},
      {"no_proxy exempts the host", "127.0.0.1", false},
  };
  ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy_port));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv no_proxy("no_proxy", c.no_proxy);
    std::size_t before = srv.requests().size();
    EXPECT_EQ(ServerClient(srv.url(), "t", 5.0).ping(), (Json{{"user", "via"}}));
    auto requests = srv.requests();
    ASSERT_EQ(requests.size(), before + 1);
    auto via = requests.back().headers.find("Via");
    EXPECT_EQ(
        via != requests.back().headers.end() && via->second.find("tinyproxy") != std::string::npos,
        c.through_proxy);
  }
}

}  // namespace
}  // namespace orvelle
