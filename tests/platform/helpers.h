// Small real-resource helpers for the platform tests: fake command-line tools and long-running
// children of the test (the general helpers come from support/test_util.h).
#pragma once

#include "support/test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace orvelle::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& content, fs::perms perms) {
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, perms);
}

// A fake tool: a shell script that uses absolute paths only, so it works with PATH pointing at
// nothing but the fake tools' directory.
inline void write_tool(const fs::path& dir, const std::string& name, const std::string& body) {
  write_file(dir / name, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
}

inline int count_open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True once `pid` no longer runs: gone from /proc, or a zombie of some other parent. Waits up to
// a few seconds for it (this only bounds a failure; it measures nothing).
inline bool ends_soon(pid_t pid) {
  return eventually(
      [pid] {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty()) return true;
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
      },
      std::chrono::seconds(5));
}

// True when this process has no child left to reap (nor one still running).
inline bool no_children() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A long-running child of the test, started directly from `path` with `argv`; its standard input
// and output are pipes. Killed and reaped when it goes out of scope.
class TestChild {
 public:
  TestChild(const std::string& path, const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + path);
    }
  }
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;
  ~TestChild() { stop(); }

  pid_t pid() const { return pid_; }

  // One line of its output without the newline; "" when none comes within a few seconds.
  std::string read_line() {
    std::string line;
    char c;
    pollfd p{stdout_, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  void stop() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
    if (stdout_ >= 0) ::close(std::exchange(stdout_, -1));
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace orvelle::testing
