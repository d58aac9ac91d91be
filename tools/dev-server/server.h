// The development tracking server's HTTP routes: the agent's JSON API under /api/v1, the sign-in
// form and the signed-in user's day page.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "store.h"
#include "users.h"

namespace orvelle::devserver {

// Bodies above this size are refused before they are read in full.
inline constexpr std::size_t MAX_BODY_BYTES = 20 * 1024 * 1024;

class DevServer {
 public:
  // Opens (or creates) DATA/dev-server.sqlite3 and DATA/shots, and reads the users file. Today's
  // day page fetches itself again every `refresh_seconds`.
  DevServer(const std::filesystem::path& data_dir, const std::filesystem::path& users_file,
            int refresh_seconds = 30);

  httplib::Server& http() { return http_; }

 private:
  // Who made a request: the users file as it was read for it, and the user's entry in it.
  using Caller = std::pair<std::shared_ptr<const Directory>, const User*>;

  void routes();
  // One group of routes each, in a file of its own: server_signin.cpp (the agent's sign-in, the
  // sign-in form and sign-out), server_day.cpp (the day page, its script and screenshots) and
  // server_api.cpp (the agent's other requests).
  void signin_routes();
  void day_routes();
  void api_routes();

  // The caller of an API request, or a 401 answer and nothing. A token whose user was removed
  // from the users file no longer works.
  std::optional<Caller> api_user(const httplib::Request& req, httplib::Response& res);
  // The signed-in user of a page request, if any.
  std::optional<Caller> page_user(const httplib::Request& req);
  // Same answer and about the same time for an unknown user as for a wrong password.
  std::optional<Caller> check_password(const std::string& username, const std::string& password);

  int refresh_seconds_;
  std::filesystem::path shots_dir_;
  Store store_;
  UserDirectory users_;
  httplib::Server http_;
};

}  // namespace orvelle::devserver
