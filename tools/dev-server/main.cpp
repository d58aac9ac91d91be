// orvelle-dev-server: a small tracking server for development, demos and tests.
#include <pthread.h>
#include <termios.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "crypto.h"
#include "server.h"
#include "users.h"

namespace orvelle::devserver {
namespace {

// Turns terminal echo off while a password is typed and back on afterwards.
class NoEcho {
 public:
  NoEcho() {
    if (tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~NoEcho() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// The first line of standard input; asked for without echo on a terminal.
std::string read_password() {
  std::string line;
  if (isatty(STDIN_FILENO)) {
    std::cerr << "Password: " << std::flush;
    NoEcho quiet;
    std::getline(std::cin, line);
    std::cerr << "\n";
  } else {
    std::getline(std::cin, line);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw std::runtime_error("empty password");
  return line;
}

int add_user(const std::filesystem::path& users_file, const std::string& username,
             const std::string& name, const std::string& role, int iterations) {
  if (!valid_username(username)) {
    throw std::runtime_error("usernames are 1 to 64 of the characters A-Z a-z 0-9 . _ - @");
  }
  UserDirectory dir(users_file);
  dir.load();
  if (dir.current()->find(username)) {
    throw std::runtime_error("user " + username + " already exists in " + users_file.string());
  }
  const std::string hash = hash_password(read_password(), iterations);
  const bool fresh = !std::filesystem::exists(users_file);
  if (users_file.has_parent_path()) std::filesystem::create_directories(users_file.parent_path());
  {
    std::ofstream out(users_file, std::ios::app | std::ios::binary);
    if (fresh) out << "company = \"Orvelle Demo\"\n";
    out << user_entry_toml(username, name.empty() ? username : name,
                           role.empty() ? "employee" : role, hash);
    if (!out) throw std::runtime_error("cannot write " + users_file.string());
  }
  // The file holds password hashes: keep it to its owner.
  std::filesystem::permissions(
      users_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::cout << "added user " << username << " to " << users_file.string() << "\n";
  return 0;
}

int issue_token(const std::filesystem::path& data_dir, const std::filesystem::path& users_file,
                const std::string& username) {
  UserDirectory dir(users_file);
  dir.load();
  if (!dir.current()->find(username)) {
    throw std::runtime_error("no user " + username + " in " + users_file.string());
  }
  std::filesystem::create_directories(data_dir);
  Store store(data_dir / "dev-server.sqlite3");
  std::cout << store.issue_token(username, TokenKind::Api, 0) << "\n";
  return 0;
}

int serve(const std::filesystem::path& data_dir, const std::filesystem::path& users_file,
          const std::string& host, int port, int refresh_seconds) {
  // SIGINT and SIGTERM are taken by one waiting thread (every server thread inherits the mask),
  // which stops the server from ordinary code instead of from a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  DevServer server(data_dir, users_file, refresh_seconds);
  auto& http = server.http();
  int bound = port;
  errno = 0;
  if (port == 0) {
    bound = http.bind_to_any_port(host);
  } else if (!http.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    // Still bind()'s: cpp-httplib only closes the socket and frees the address list after it.
    // A host name that does not resolve leaves it at 0.
    const int error = errno;
    if (error == EADDRINUSE) {
      std::cerr << "orvelle-dev-server: port " << port << " on " << host << " is already in use\n";
    } else {
      std::cerr << "orvelle-dev-server: cannot listen on " << host << ":" << port
                << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
    }
    return 1;
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    std::cerr << "orvelle-dev-server: WARNING: plain HTTP on " << host
              << "; passwords and tokens cross the network unencrypted\n";
  }
  std::cout << "orvelle-dev-server listening on http://" << host << ":" << bound << std::endl;

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    http.stop();
  });
  http.listen_after_bind();
  // The server may also end on its own; wake the waiter so that it can be joined.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  std::cout << "orvelle-dev-server stopped" << std::endl;
  return 0;
}

}  // namespace
}  // namespace orvelle::devserver

int main(int argc, char** argv) {
  namespace dev = orvelle::devserver;
  CLI::App app{"orvelle-dev-server: a small tracking server for development, demos and tests"};
  std::string host = "127.0.0.1";
  int port = 8765;
  std::string data_dir = "dev-server-data";
  std::string users_file;
  bool hash_mode = false;
  bool password_stdin = false;
  std::string add_user, issue_user, display_name, role;
  int iterations = dev::DEFAULT_KDF_ITERATIONS;
  int refresh_seconds = 30;
  app.add_option("--host", host, "address to listen on")->capture_default_str();
  app.add_option("--port", port, "port to listen on (0: any free port)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--data", data_dir, "directory for the database and screenshots")
      ->capture_default_str();
  app.add_option("--users", users_file, "users and policy file (default: DATA/users.toml)");
  app.add_flag("--hash-password", hash_mode,
               "read a password from standard input and print a line for the users file");
  app.add_option("--add-user", add_user, "add a user to the users file");
  app.add_option("--name", display_name, "display name for --add-user");
  app.add_option("--role", role, "role for --add-user (default: employee)");
  app.add_flag("--password-stdin", password_stdin,
               "read the password for --add-user from standard input");
  app.add_option("--issue-token", issue_user, "print a fresh API token for a user");
  app.add_option("--kdf-iterations", iterations, "PBKDF2 iterations for new password hashes")
      ->check(CLI::Range(1000, 10'000'000))
      ->capture_default_str();
  app.add_option("--refresh", refresh_seconds, "seconds between refreshes of today's day page")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  const std::filesystem::path data(data_dir);
  const std::filesystem::path users =
      users_file.empty() ? data / "users.toml" : std::filesystem::path(users_file);
  try {
    if (hash_mode) {
      std::cout << "password = \"" << dev::hash_password(dev::read_password(), iterations)
                << "\"\n";
      return 0;
    }
    if (!add_user.empty()) {
      return dev::add_user(users, add_user, display_name, role, iterations);
    }
    if (!issue_user.empty()) return dev::issue_token(data, users, issue_user);
    return dev::serve(data, users, host, port, refresh_seconds);
  } catch (const std::exception& e) {
    std::cerr << "orvelle-dev-server: " << e.what() << "\n";
    return 1;
  }
}
