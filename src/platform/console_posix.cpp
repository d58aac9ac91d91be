#include "platform/console.h"

#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

namespace orvelle {
namespace {

// Shared with the handler, which can reach nothing else.
volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_interrupt_write = -1;

void on_interrupt(int) {
  g_interrupted = 1;
  const int fd = g_interrupt_write;
  if (fd >= 0) {
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
    errno = saved;
  }
}

// Turns echo off on a terminal for the life of the scope; the line end the user types is still
// shown (ECHONL), so the cursor moves on as after any answer.
class NoEchoScope {
 public:
  explicit NoEchoScope(int fd) : fd_(fd) {
    if (::isatty(fd_) && ::tcgetattr(fd_, &old_) == 0) {
      termios t = old_;
      t.c_lflag &= static_cast<tcflag_t>(~ECHO);
      t.c_lflag |= ECHONL;
      active_ = ::tcsetattr(fd_, TCSAFLUSH, &t) == 0;
    }
  }
  ~NoEchoScope() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &old_);
  }
  NoEchoScope(const NoEchoScope&) = delete;
  NoEchoScope& operator=(const NoEchoScope&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios old_{};
  bool active_ = false;
};

}  // namespace

void prepare_console() {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc <= 1 || !argv) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

// The handler also writes to a pipe that the prompt polls beside its input, so an interrupt that
// lands just before the read is not missed.
struct ConsolePrompt::State {
  UniqueFd interrupt_read;
  UniqueFd interrupt_write;
  struct sigaction previous {};

  std::optional<std::string> read_line(int fd) {
    const int wake = interrupt_read.get();
    std::string line;
    for (;;) {
      if (g_interrupted) return std::nullopt;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(fds, wake >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (g_interrupted) return std::nullopt;
      char c;
      const ssize_t n = ::read(fd, &c, 1);
      if (n == 1) {
        if (c == '\n') break;
        line.push_back(c);
        continue;
      }
      if (n == 0) {
        if (line.empty()) return std::nullopt;
        break;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
};

ConsolePrompt::ConsolePrompt() : state_(std::make_unique<State>()) {
  g_interrupted = 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    state_->interrupt_read = UniqueFd(fds[0]);
    state_->interrupt_write = UniqueFd(fds[1]);
    g_interrupt_write = fds[1];
  }
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, &state_->previous);
}

ConsolePrompt::~ConsolePrompt() {
  ::sigaction(SIGINT, &state_->previous, nullptr);
  g_interrupt_write = -1;
}

std::optional<std::string> ConsolePrompt::read_line() {
  return state_->read_line(STDIN_FILENO);
}

std::optional<std::string> ConsolePrompt::read_secret(std::ostream& out,
                                                      const std::string& prompt) {
  const UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  const int fd = tty ? tty.get() : STDIN_FILENO;
  std::optional<std::string> secret;
  {
    NoEchoScope no_echo(fd);
    out << prompt << std::flush;
    secret = state_->read_line(fd);
    if (!no_echo.active() || !secret) out << std::endl;
  }
  return secret;
}

}  // namespace orvelle
