// The user's idle state, one sample at a time: whether the sample counts as idle, when the
// going-offline countdown is to start and when the user is to be welcomed back. Pure: the state
// lives in the status board, and the agent acts on the step.
#pragma once

#include "agent/status.h"

namespace orvelle {

struct IdleStep {
  enum class Event { none, went_idle, came_back };
  bool idle = false;             // the sample counts as idle
  Event event = Event::none;     // went_idle: start the countdown; came_back: welcome back
  double offline_seconds = 0.0;  // came_back: how long the user was away
};

// Advances `state` by one sample taken at wall-clock `now`, `idle_seconds` after the last input,
// with `threshold` seconds of no input counting as idle. The countdown starts once per idle
// stretch; the user comes back from an idle sample or from a completed countdown.
IdleStep advance_idle(IdleStatus& state, double idle_seconds, double threshold, double now);

}  // namespace orvelle
