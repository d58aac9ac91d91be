// The work other threads hand to a tray back end's own thread, and the flag that ends its loop.
// Every back end serves its toolkit on one thread; the agent's threads only queue functions (post)
// or ask it to stop, under one mutex, and wake the loop. Only how the loop is woken differs (a GLib
// context, a self-pipe), so the back end's own state derives from TrayTasks and says that:
//   bool accepting_locked() const;  // whether post() may queue work now
//   void wake_locked();             // makes the loop look at the queue soon
// both called with `mutex` held.
//
// Header-only, like plugin_support.h: each back end is a shared object of its own.
#pragma once

#include <deque>
#include <mutex>

namespace orvelle::plugin {

template <typename Backend>
struct TrayTasks {
  struct Posted {
    void (*fn)(void*);
    void* context;
  };

  // ---- what any thread may touch, always under `mutex` ----
  std::mutex mutex;
  std::deque<Posted> queue;
  bool stop = false;  // consumed when run() returns

  void ask_stop() noexcept {
    std::lock_guard lock(mutex);
    stop = true;
    self().wake_locked();
  }

  bool post(void (*fn)(void*), void* context) {
    std::lock_guard lock(mutex);
    if (!self().accepting_locked()) return false;
    queue.push_back({fn, context});
    self().wake_locked();
    return true;
  }

  // On the tray's thread: runs what was posted, in order; false once stop was asked for.
  bool run_posted() {
    std::deque<Posted> batch;
    {
      std::lock_guard lock(mutex);
      if (stop) return false;
      batch.swap(queue);
    }
    for (const Posted& p : batch) {
      p.fn(p.context);
      std::lock_guard lock(mutex);
      if (stop) return false;  // what is left is dropped
    }
    return true;
  }

 private:
  Backend& self() { return static_cast<Backend&>(*this); }
};

}  // namespace orvelle::plugin
