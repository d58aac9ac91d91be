// The agent binary as a child process, its output (stdout and stderr together) read from a pipe
// or a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvelle::testing {

const std::string kAgent = std::string(ORVELLE_BINARY_DIR) + "/bin/orvelle-agent";

// A running agent with its output (stdout and stderr together) on a pipe or a terminal.
class AgentProcess {
 public:
  // HOME and the XDG directories point into `home`; `keep_display` keeps DISPLAY (and the
  // session bus) for desktop tests, and plugins load only then, from beside `program` (the build
  // tree's agent unless told otherwise): ORVELLE_PLUGIN_DIR is never passed on. `env` is set
  // last, over all of that.
  using Env = std::vector<std::pair<std::string, std::string>>;
  AgentProcess(const std::vector<std::string>& args, const std::string& home, bool terminal,
               bool keep_display = false, const std::string& program = kAgent,
               const Env& env = {}) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2] = {-1, -1};
    if (terminal) {
      pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    } else {
      if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      pid_ = fork();
    }
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      if (!terminal) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
      }
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
      setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
      if (keep_display) {
        unsetenv("ORVELLE_PLUGIN_DIR");
      } else {
        setenv("ORVELLE_PLUGIN_DIR", (home + "/no-plugins").c_str(), 1);
        unsetenv("DISPLAY");
      }
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(program.c_str(), cargv.data());
      _exit(127);
    }
    if (!terminal) {
      close(fds[1]);
      fd_ = fds[0];
    }
  }
  ~AgentProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Reads output until `text` appears (true) or the process's output ends or `limit` passes.
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text, scanned_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !read_some(200)) return false;
    }
    scanned_ = output_.find(text, scanned_) + text.size();
    return true;
  }
  void type(const std::string& s) { [[maybe_unused]] auto n = write(fd_, s.data(), s.size()); }
  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Waits for the exit (reading the rest of the output); the exit status, or -1 after 30 s.
  int wait_exit() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      read_some(50);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        while (read_some(50)) {
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
    }
    return -1;
  }
  const std::string& output() const { return output_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return status_ < 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string output_;
  size_t scanned_ = 0;
};

}  // namespace orvelle::testing
