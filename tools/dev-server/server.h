// The development tracking server's HTTP routes: the agent's JSON API under /api/v1, the sign-in
// form and the signed-in user's day page.
#pragma once

#include <httplib.h>

#include <filesystem>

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
  void routes();

  int refresh_seconds_;
  std::filesystem::path shots_dir_;
  Store store_;
  UserDirectory users_;
  httplib::Server http_;
};

}  // namespace orvelle::devserver
