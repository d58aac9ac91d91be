#include "platform/wake_event.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace orvelle {

// An auto-reset event: any number of signals before a wait leave it set once, and the wait that
// sees it resets it. SetEvent is safe from any thread, the console control handler's included.
struct WakeEvent::State {
  HANDLE event = nullptr;
  ~State() {
    if (event) CloseHandle(event);
  }
};

WakeEvent::WakeEvent() : state_(std::make_unique<State>()) {
  state_->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

WakeEvent::~WakeEvent() = default;

bool WakeEvent::wait(double seconds) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(std::max(seconds, 0.0));
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - clock::now()).count();
    if (left <= 0) return false;
    if (!state_->event) {
      // No event could be made: still sleep, in steps, without the early wake-up.
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 1.0)));
      continue;
    }
    // In slices of at most a day, far from INFINITE and from the DWORD limit.
    const DWORD ms = static_cast<DWORD>(std::min(std::ceil(left * 1000.0), 86'400'000.0));
    const DWORD rc = WaitForSingleObject(state_->event, ms);
    if (rc == WAIT_OBJECT_0) return true;
    if (rc != WAIT_TIMEOUT) return false;
  }
}

void WakeEvent::signal() noexcept {
  if (state_->event) SetEvent(state_->event);
}

}  // namespace orvelle
