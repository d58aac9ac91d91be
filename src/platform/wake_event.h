// A wake-up that a signal handler may send: a sleeper waits on it with a timeout, and anyone,
// from any thread or from inside a signal handler, can cut that wait short.
#pragma once

#include <memory>

namespace orvelle {

class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // Sleeps up to `seconds`. Returns true as soon as the event is signalled (at once when it was
  // signalled before the call), consuming every signal sent so far; false when the time ran out.
  // Meant for one waiting thread at a time.
  bool wait(double seconds);
  // Async-signal-safe and thread-safe; signals sent before the next wait() count once.
  void signal() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvelle
