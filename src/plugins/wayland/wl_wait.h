// Waiting on a Wayland connection without ever blocking past a deadline: a compositor that
// stops answering must cost a sample or a screenshot, never the agent's run loop.
#pragma once

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <functional>

namespace orvelle::wl {

using Clock = std::chrono::steady_clock;

// Reads and dispatches events of `queue` (the default queue when null) until `done` holds, the
// deadline passes or the connection fails. True when `done` held.
inline bool dispatch_until(wl_display* d, wl_event_queue* queue, const std::function<bool()>& done,
                           Clock::time_point deadline) {
  while (!done()) {
    const auto prepare = [&] {
      return queue ? wl_display_prepare_read_queue(d, queue) : wl_display_prepare_read(d);
    };
    const auto dispatch = [&] {
      return queue ? wl_display_dispatch_queue_pending(d, queue) : wl_display_dispatch_pending(d);
    };
    while (prepare() != 0) {
      if (dispatch() < 0) return false;
      if (done()) return true;
    }
    if (wl_display_flush(d) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(d);
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      wl_display_cancel_read(d);
      return false;
    }
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n <= 0) {
      wl_display_cancel_read(d);
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    if (wl_display_read_events(d) < 0) return false;
    if (dispatch() < 0) return false;
  }
  return true;
}

// A round trip on `queue` bounded by the deadline: every request sent before it has been
// handled by the compositor, and the events it sent back have been dispatched.
inline bool roundtrip(wl_display* d, wl_event_queue* queue, Clock::time_point deadline) {
  bool done = false;
  static const wl_callback_listener listener{[](void* data, wl_callback* cb, uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(cb);
  }};
  wl_callback* cb;
  if (queue) {
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(d));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    cb = wl_display_sync(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
  } else {
    cb = wl_display_sync(d);
  }
  wl_callback_add_listener(cb, &listener, &done);
  if (dispatch_until(
          d, queue, [&] { return done; }, deadline))
    return true;
  // The callback may still come: destroyed, it can no longer write to `done` once this frame
  // is gone.
  if (!done) wl_callback_destroy(cb);
  return false;
}

}  // namespace orvelle::wl
