// Real servers on 127.0.0.1 for tests, each on a free port with its own background thread:
//
//   TestHttpServer  a cpp-httplib server (plain or TLS) whose handlers the test registers; every
//                   request is recorded before its answer is written.
//   RawHttpServer   a bare TCP server that records the raw request bytes (request line, headers in
//                   their order, body) and answers with fixed bytes, or never answers at all.
//
// Both stop and join in their destructors. Header-only; link PkgConfig cpp-httplib for the first.
#pragma once

#include <httplib.h>

#include "platform/files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvelle::testing {

// A listening socket on 127.0.0.1 with a port chosen by the kernel.
inline UniqueFd listen_loopback(int* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A port on 127.0.0.1 that nothing listens on (bound once by us, then released).
inline int free_port() {
  int port = 0;
  listen_loopback(&port);
  return port;
}

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;  // sorted by name: use RawHttpServer to check the order
  std::string body;
};

class TestHttpServer {
 public:
  TestHttpServer() : server_(std::make_unique<httplib::Server>()) { init(); }
  // TLS with the given PEM certificate and key files.
  TestHttpServer(const std::string& cert_path, const std::string& key_path)
      : server_(std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str())),
        tls_(true) {
    if (!static_cast<httplib::SSLServer&>(*server_).is_valid()) {
      throw std::runtime_error("invalid TLS certificate or key");
    }
    init();
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;
  ~TestHttpServer() { stop(); }

  // Register handlers here before start().
  httplib::Server& server() { return *server_; }

  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only works once the accept loop runs; the socket already queues connections.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void init() {
    // Runs after the body has been read and before the answer is written, so the client never
    // sees an answer whose request is not recorded yet.
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.method, req.path, req.headers, req.body});
    });
  }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

class RawHttpServer {
 public:
  // `response` is written back verbatim after each request has been read whole; with `silent`
  // the server accepts and reads but never answers, holding every connection until destroyed.
  explicit RawHttpServer(std::string response, bool silent = false)
      : response_(std::move(response)), silent_(silent) {
    listener_ = listen_loopback(&port_);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    wake_read_ = UniqueFd(fds[0]);
    wake_write_ = UniqueFd(fds[1]);
    thread_ = std::thread([this] { serve(); });
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;
  ~RawHttpServer() {
    char c = 'x';
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &c, 1);
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable; false when the server is being stopped.
  bool wait_readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    while (true) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && !(p[1].revents & POLLIN);
    }
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto pos = lower.find("\r\ncontent-length:");
    if (pos == std::string::npos) return 0;
    return std::stoul(lower.substr(pos + 17));
  }

  void serve() {
    std::vector<UniqueFd> held;
    while (wait_readable(listener_.get())) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      std::string data;
      std::size_t header_end = std::string::npos;
      bool complete = false;
      bool stopping = false;
      char buf[65536];
      while (!complete) {
        if (!wait_readable(conn.get())) {
          stopping = true;
          break;
        }
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (header_end == std::string::npos) header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          complete = data.size() >= header_end + 4 + content_length(data.substr(0, header_end));
        }
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(data);
      }
      if (stopping) return;
      if (!complete) continue;
      if (silent_) {
        held.push_back(std::move(conn));
        continue;
      }
      std::size_t sent = 0;
      while (sent < response_.size()) {
        ssize_t n =
            ::send(conn.get(), response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  std::string response_;
  bool silent_;
  int port_ = 0;
  UniqueFd listener_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace orvelle::testing
