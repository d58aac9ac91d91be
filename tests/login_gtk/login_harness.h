// What the GTK sign-in window tests share: the plugin's sign-in table through the plugin loader,
// an agent side that answers each request from a thread of its own as scripted, and show() run on
// a thread of the test, as the agent's main thread would call it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/plugin.h"
#include "plugin_abi/login.h"

namespace orvelle::testing {

inline Plugin load_gtk_login() {
  return Plugin::load("gtk_ui", ORVELLE_GTK_LOGIN_ENTRY, ORVELLE_LOGIN_PLUGIN_ABI,
                      sizeof(OrvelleLoginPlugin));
}

// The agent's side of the request: records the credentials of every start() and answers each
// from a thread of its own, after a pause or, for a held answer, only once released.
class ScriptedAgent {
 public:
  struct Answer {
    bool signed_in = false;
    std::string error;
    bool held = false;  // waits for release()
    std::chrono::milliseconds delay{200};
  };
  struct Call {
    std::string username, password;
    std::thread::id thread;
  };

  explicit ScriptedAgent(std::deque<Answer> script, std::string logo = {})
      : script_(std::move(script)), logo_(std::move(logo)) {}
  ~ScriptedAgent() {
    release();
    for (std::thread& t : threads_) t.join();
  }
  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  OrvelleLoginRequest request() const {
    return {const_cast<ScriptedAgent*>(this), &ScriptedAgent::start,
            logo_.empty() ? nullptr : logo_.c_str()};
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `n` requests were started; false when fewer came.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }
  // Lets held answers go.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` answers have been handed to the window's done(); false when fewer were.
  bool wait_answered(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answered_ >= n; });
  }

 private:
  static void start(void* context, const char* username, const char* password,
                    OrvelleLoginDoneFn done, void* window) {
    auto* self = static_cast<ScriptedAgent*>(context);
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back({username, password, std::this_thread::get_id()});
    Answer answer;
    if (!self->script_.empty()) {
      answer = std::move(self->script_.front());
      self->script_.pop_front();
    }
    self->cv_.notify_all();
    self->threads_.emplace_back([self, answer, done, window] {
      {
        std::unique_lock wait(self->mutex_);
        if (answer.held)
          self->cv_.wait(wait, [self] { return self->released_; });
        else
          self->cv_.wait_for(wait, answer.delay, [] { return false; });
      }
      const OrvelleLoginOutcome outcome{answer.signed_in, 0, answer.error.c_str()};
      done(window, &outcome);
      std::lock_guard lock(self->mutex_);
      ++self->answered_;
      self->cv_.notify_all();
    });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Answer> script_;
  std::string logo_;
  std::vector<Call> calls_;
  std::vector<std::thread> threads_;
  bool released_ = false;
  std::size_t answered_ = 0;
};

// show() on a thread of its own.
class ShowThread {
 public:
  struct Result {
    int code = -100;
    std::string error;
  };
  ShowThread(const OrvelleLoginPlugin* login, const OrvelleLoginRequest& request)
      : request_(request) {
    std::promise<Result> promise;
    result_ = promise.get_future();
    thread_ = std::thread([this, login, promise = std::move(promise)]() mutable {
      char error[512] = "";
      const int code = login->show(&request_, error, sizeof error);
      promise.set_value({code, error});
    });
  }
  ~ShowThread() { thread_.join(); }
  ShowThread(const ShowThread&) = delete;
  ShowThread& operator=(const ShowThread&) = delete;

  std::thread::id id() const { return thread_.get_id(); }
  // True once show() has returned.
  bool returned(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  Result result() {
    if (!cached_) cached_ = std::make_unique<Result>(result_.get());
    return *cached_;
  }

 private:
  OrvelleLoginRequest request_;
  std::future<Result> result_;
  std::unique_ptr<Result> cached_;
  std::thread thread_;
};

}  // namespace orvelle::testing
