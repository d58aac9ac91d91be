// A tracking server on 127.0.0.1 whose answers each test scripts.
#pragma once

#include "agent_fixture.h"
#include "core/json.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvelle::testing {

class ScriptedServer {
 public:
  std::mutex mu;
  int ping_status = 200;
  std::string ping_body = "{}";
  std::function<int(int index)> activity_status = [](int) { return 200; };
  std::function<int(int index)> shot_status = [](int) { return 200; };
  std::vector<Json> activity_posts_;
  std::atomic<int> activity_delay_ms{0};  // each span post is answered this much later
  std::atomic<int> activity_arrivals{0};  // span posts received, answered or not yet
  std::vector<std::map<std::string, std::string>> shot_bodies_;  // multipart fields of each
  std::atomic<int> pings{0};
  // Private Time: the reply to POST /api/v1/private (its status and body) and each request body.
  int private_status = 200;
  std::function<std::string(bool active)> private_body = [](bool active) {
    return std::string("{\"active\": ") + (active ? "true" : "false") + "}";
  };
  std::vector<Json> private_posts_;

  // What was posted so far; the handlers add to it on the server's threads.
  std::vector<Json> activity_posts() {
    std::lock_guard lock(mu);
    return activity_posts_;
  }
  std::vector<std::map<std::string, std::string>> shot_bodies() {
    std::lock_guard lock(mu);
    return shot_bodies_;
  }
  // Changes the script (the members above) while the server runs: `edit` runs under the lock
  // that the handlers take on the server's threads.
  template <typename F>
  void script(F&& edit) {
    std::lock_guard lock(mu);
    edit();
  }

  std::vector<Json> private_posts() {
    std::lock_guard lock(mu);
    return private_posts_;
  }

  ScriptedServer() {
    auto& s = http.server();
    s.Get("/api/v1/ping", [this](const httplib::Request&, httplib::Response& res) {
      ++pings;
      std::lock_guard lock(mu);
      res.status = ping_status;
      res.set_content(ping_body, "application/json");
    });
    s.Post("/api/v1/activities", [this](const httplib::Request& req, httplib::Response& res) {
      ++activity_arrivals;
      std::this_thread::sleep_for(std::chrono::milliseconds(activity_delay_ms.load()));
      std::lock_guard lock(mu);
      int index = static_cast<int>(activity_posts_.size());
      activity_posts_.push_back(Json::parse(req.body));
      res.status = activity_status(index);
      res.set_content("{}", "application/json");
    });
    s.Post("/api/v1/screenshots", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      int index = static_cast<int>(shot_bodies_.size());
      std::map<std::string, std::string> fields;
      for (const auto& [name, file] : req.files) fields[name] = file.content;
      shot_bodies_.push_back(std::move(fields));
      res.status = shot_status(index);
    });
    s.Post("/api/v1/private", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      private_posts_.push_back(Json::parse(req.body));
      res.status = private_status;
      const Json* active = json_member(private_posts_.back(), "active");
      res.set_content(private_body(active && active->is_boolean() && active->get<bool>()),
                      "application/json");
    });
    http.start();
  }
  std::string url() const { return http.url(); }
  void set_ping(int status, std::string body) {
    std::lock_guard lock(mu);
    ping_status = status;
    ping_body = std::move(body);
  }

  TestHttpServer http;
};

}  // namespace orvelle::testing
