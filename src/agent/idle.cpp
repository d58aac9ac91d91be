#include "agent/idle.h"

#include <algorithm>

namespace orvelle {

IdleStep advance_idle(IdleStatus& state, double idle_seconds, double threshold, double now) {
  IdleStep step;
  step.idle = idle_seconds >= threshold;
  if (step.idle && !state.was_idle && !state.countdown_pending) {
    state.countdown_pending = true;
    state.idle_started_at = now - idle_seconds;
    step.event = IdleStep::Event::went_idle;
  } else if (!step.idle && (state.was_idle || state.user_offline)) {
    const double start = state.idle_started_at ? *state.idle_started_at : now - idle_seconds;
    step.offline_seconds = std::max(0.0, now - start);
    step.event = IdleStep::Event::came_back;
    state.idle_started_at.reset();
    state.user_offline = false;
    state.countdown_pending = false;
  }
  state.was_idle = step.idle;
  return step;
}

}  // namespace orvelle
