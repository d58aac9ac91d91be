#include "agent/status.h"

#include <utility>

namespace orvelle {

AgentStatus StatusBoard::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void StatusBoard::notify() {
  std::lock_guard lock(listeners_mutex_);
  for (auto& [id, listener] : listeners_) {
    try {
      listener();
    } catch (...) {
      // A user interface that cannot redraw must not stop the agent's work.
    }
  }
}

StatusBoard::Subscription StatusBoard::subscribe(std::function<void()> listener) {
  std::lock_guard lock(listeners_mutex_);
  const std::uint64_t id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return Subscription(this, id);
}

void StatusBoard::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

StatusBoard::Subscription::Subscription(Subscription&& other) noexcept
    : board_(std::exchange(other.board_, nullptr)), id_(other.id_) {}

StatusBoard::Subscription& StatusBoard::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (board_) board_->unsubscribe(id_);
    board_ = std::exchange(other.board_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

StatusBoard::Subscription::~Subscription() {
  if (board_) board_->unsubscribe(id_);
}

}  // namespace orvelle
