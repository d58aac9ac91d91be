#include "agent/clock.h"

#include <chrono>

namespace orvelle {

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double SystemClock::wall() {
  return wall_now();
}

void SystemClock::sleep(double seconds) {
  wake_.wait(seconds);
}

void SystemClock::wake() {
  wake_.signal();
}

}  // namespace orvelle
