#include "agent/clock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

namespace orvelle {

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

SystemClock::SystemClock() {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

SystemClock::~SystemClock() {
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

double SystemClock::monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double SystemClock::wall() {
  return wall_now();
}

void SystemClock::sleep(double seconds) {
  const double deadline = monotonic() + seconds;
  for (;;) {
    double left = deadline - monotonic();
    if (left <= 0) return;
    if (pipe_[0] < 0) {
      usleep(static_cast<useconds_t>(std::min(left, 1.0) * 1e6));
      continue;
    }
    pollfd pfd{pipe_[0], POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(std::ceil(left * 1000.0)));
    if (rc > 0) {
      char buf[64];
      while (::read(pipe_[0], buf, sizeof buf) > 0) {
      }
      return;
    }
    if (rc < 0 && errno != EINTR) return;
  }
}

void SystemClock::wake() {
  if (pipe_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(pipe_[1], &c, 1);
  }
}

}  // namespace orvelle
