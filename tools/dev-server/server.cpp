#include "server.h"

#include <sys/socket.h>

#include <iostream>

#include "server_common.h"

namespace orvelle::devserver {
namespace {

// Creates the data directory and its screenshot folder; returns the latter.
std::filesystem::path prepare_data_dir(const std::filesystem::path& data_dir) {
  auto shots = data_dir / "shots";
  std::filesystem::create_directories(shots);
  return shots;
}

}  // namespace

DevServer::DevServer(const std::filesystem::path& data_dir, const std::filesystem::path& users_file,
                     int refresh_seconds)
    : refresh_seconds_(refresh_seconds),
      shots_dir_(prepare_data_dir(data_dir)),
      store_(data_dir / "dev-server.sqlite3"),
      users_(users_file) {
  users_.load();
  routes();
}

std::optional<DevServer::Caller> DevServer::page_user(const httplib::Request& req) {
  auto token = cookie_value(req, SESSION_COOKIE);
  auto username = token ? store_.token_user(*token, TokenKind::Session) : std::nullopt;
  auto dir = users_.current();
  const User* user = username ? dir->find(*username) : nullptr;
  if (!user) return std::nullopt;
  return Caller{dir, user};
}

void DevServer::routes() {
  // cpp-httplib's default socket options set SO_REUSEPORT, with which a second server binds a port
  // one already listens on and the kernel splits the connections between them: sign-ins and
  // uploads then land on a server that knows neither the user nor the token. SO_REUSEADDR alone
  // refuses a port in use and still lets a restarted server take its port back at once.
  http_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_.set_payload_max_length(MAX_BODY_BYTES);
  signin_routes();
  api_routes();
  day_routes();

  http_.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string message = res.status == 413   ? "request body too large"
                              : res.status == 404 ? "not found"
                              : res.status == 400 ? "malformed request"
                                                  : "request failed";
        if (req.path.rfind("/api/", 0) == 0) {
          reply_error(res, res.status, message);
        } else {
          res.set_content(message + "\n", "text/plain; charset=utf-8");
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
  http_.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          std::cerr << "orvelle-dev-server: " << req.method << " " << req.path << ": " << e.what()
                    << "\n";
        } catch (...) {
          std::cerr << "orvelle-dev-server: " << req.method << " " << req.path << ": failed\n";
        }
        reply_error(res, 500, "internal error");
      });
  http_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::cout << req.method << " " << req.path << " " << res.status << std::endl;
  });
}

}  // namespace orvelle::devserver
