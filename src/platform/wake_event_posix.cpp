#include "platform/wake_event.h"

#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

namespace orvelle {

// A self-pipe: writing one byte is all a signal handler may safely do, and the sleeper polls the
// read end. Both ends are non-blocking so that a full pipe (a flood of signals) never blocks the
// signaller and draining never blocks the sleeper.
struct WakeEvent::State {
  UniqueFd read_end;
  UniqueFd write_end;
};

WakeEvent::WakeEvent() : state_(std::make_unique<State>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    state_->read_end = UniqueFd(fds[0]);
    state_->write_end = UniqueFd(fds[1]);
  }
}

WakeEvent::~WakeEvent() = default;

bool WakeEvent::wait(double seconds) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(std::max(seconds, 0.0));
  const int fd = state_->read_end.get();
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - clock::now()).count();
    if (left <= 0) return false;
    if (fd < 0) {
      // No pipe could be made: still sleep, in steps, without the early wake-up.
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 1.0)));
      continue;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(std::ceil(left * 1000.0)));
    if (rc > 0) {
      char buf[64];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      return true;
    }
    if (rc < 0 && errno != EINTR) return false;
  }
}

void WakeEvent::signal() noexcept {
  const int fd = state_->write_end.get();
  if (fd >= 0) {
    const int saved = errno;  // a signal handler must leave errno as it found it
    const char c = 1;
    [[maybe_unused]] auto n = ::write(fd, &c, 1);
    errno = saved;
  }
}

}  // namespace orvelle
