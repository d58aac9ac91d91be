// The development server as a real process for end-to-end tests: one user, a free port of
// 127.0.0.1, a token issued for the user, and the server's view of Private Time.
#pragma once

#include <httplib.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace orvelle::testing {

// The development server with one user, on a free port of 127.0.0.1.
class DevServer {
 public:
  // `settings` is more of users.toml (a [policy] table, say).
  explicit DevServer(const TempDir& dir, const std::string& user = "jane",
                     const std::string& password = "secret-password",
                     const std::string& settings = "")
      : data_(dir.file("server")), log_(dir.file("server.log")) {
    std::filesystem::create_directories(data_);
    std::ofstream(data_ + "/users.toml") << "company = \"Tray Test Org\"\n" << settings;
    run_once({"--data", data_, "--add-user", user, "--name", "Jane Doe", "--password-stdin"},
             password + "\n");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{std::string(ORVELLE_BINARY_DIR) + "/bin/orvelle-dev-server",
                                 "--data", data_, "--port", "0"},
        log_);
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    EXPECT_TRUE(eventually([&] {
      std::smatch m;
      const std::string text = read_file(log_);
      if (!std::regex_search(text, m, listening)) return false;
      port_ = std::stoi(m[1]);
      return true;
    }));
    token_ = run_once({"--data", data_, "--issue-token", user}, "");
    while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& token() const { return token_; }
  // The server's database: what it received, for tests to read.
  std::string database() const { return data_ + "/dev-server.sqlite3"; }
  // One number read from that database by `sql`, or -1 while it cannot be read.
  long long count(const std::string& sql) const {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }

  // What the server has written: its address, then one line per answered request
  // ("POST /api/v1/agent/login 200").
  std::string log() const { return read_file(log_); }

  // Whether the server has Private Time on for the user.
  bool private_on() const {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/api/v1/private", {{"Authorization", "Bearer " + token_}});
    if (!res || res->status != 200) return false;
    const auto body = nlohmann::json::parse(res->body, nullptr, false);
    return body.is_object() && body.value("active", false) == true;
  }

 private:
  std::string run_once(const std::vector<std::string>& args, const std::string& input) {
    std::string command = "'" + std::string(ORVELLE_BINARY_DIR) + "/bin/orvelle-dev-server'";
    for (const std::string& a : args) command += " '" + a + "'";
    const TempDir io("orvelle-dev-io");
    std::ofstream(io.file("in")) << input;
    command += " < '" + io.file("in") + "' > '" + io.file("out") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(io.file("out"));
  }

  std::string data_;
  std::string log_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  std::string token_;
};

}  // namespace orvelle::testing
