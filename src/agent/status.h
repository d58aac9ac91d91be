// The agent's state as one snapshot, and the notification that it changed: what the tray and the
// countdown overlay read.
//
// Threads: any thread may read a snapshot or change the state; each change is applied whole under
// one small lock, so a reader never sees half of it. Listeners run on the thread that calls
// notify(), outside that lock: a user interface hands the call on to its own thread.
#pragma once

#include "agent/policy.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orvelle {

// The idle and offline state of the user.
struct IdleStatus {
  bool was_idle = false;                  // the previous sample was idle
  bool countdown_pending = false;         // a going-offline countdown runs and nobody came back yet
  std::optional<double> idle_started_at;  // wall-clock seconds of the last input before it
  bool user_offline = false;              // a countdown completed and nobody came back yet

  bool operator==(const IdleStatus&) const = default;
};

struct AgentStatus {
  bool running = false;
  Policy policy;
  IdleStatus idle;
  std::string last_app = "unknown";  // the window of the latest sample, idle or not
  std::string last_title;
  // Screenshots wait for the user to allow them (the desktop asks once).
  bool shots_need_permission = false;

  bool operator==(const AgentStatus&) const = default;
};

class StatusBoard {
 public:
  explicit StatusBoard(AgentStatus initial = {}) : status_(std::move(initial)) {}
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  AgentStatus snapshot() const;

  // Changes the state through `edit` (called under the lock; it must not call back into the
  // board). True when the state is different afterwards. Listeners are not told: the owner calls
  // notify() once a change is complete, so a user interface redraws once per event.
  template <typename F>
  bool change(F&& edit) {
    std::lock_guard lock(mutex_);
    const AgentStatus before = status_;
    edit(status_);
    return !(before == status_);
  }

  // Tells every listener that the state may have changed.
  void notify();

  // Calls `listener` after every change until the returned subscription goes. A listener reads
  // snapshots but neither changes the state nor subscribes from inside the call.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class StatusBoard;
    Subscription(StatusBoard* board, std::uint64_t id) : board_(board), id_(id) {}
    StatusBoard* board_ = nullptr;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription subscribe(std::function<void()> listener);

 private:
  void unsubscribe(std::uint64_t id);

  mutable std::mutex mutex_;
  AgentStatus status_;
  std::mutex listeners_mutex_;  // held while listeners run, so none runs after it unsubscribed
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace orvelle
