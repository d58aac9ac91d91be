// Time sources of the agent, injectable so that the run loop's schedule is testable without
// sleeping: a monotonic clock for the schedule, the wall clock for stored times, and a sleep that
// a stop can cut short.
#pragma once

#include "platform/wake_event.h"

namespace orvelle {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double monotonic() = 0;  // seconds, for schedules only
  virtual double wall() = 0;       // seconds since the Unix epoch
  // Sleeps up to `seconds`; returns early once wake() has been called (the wake is consumed).
  virtual void sleep(double seconds) = 0;
  // Async-signal-safe.
  virtual void wake() = 0;
};

// The system clocks; sleep() waits on a wake event that wake() signals.
class SystemClock final : public Clock {
 public:
  SystemClock() = default;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  double monotonic() override;
  double wall() override;
  void sleep(double seconds) override;
  void wake() override;

 private:
  WakeEvent wake_;
};

double wall_now();

}  // namespace orvelle
