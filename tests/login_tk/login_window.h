// The Tk sign-in window as the agent uses it: the plugin loaded through the agent's loader, a
// sign-in request played by the test, and show() running on a thread of the test, which is then
// Tcl's thread.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/plugin.h"
#include "plugin_abi/login.h"

namespace orvelle::testing {

inline Plugin load_tk_login() {
  return Plugin::load("tk_login", ORVELLE_TK_LOGIN_ENTRY, ORVELLE_LOGIN_PLUGIN_ABI,
                      sizeof(OrvelleLoginPlugin));
}

// The agent's side of the request: start() records the credentials and returns at once; a thread
// of ours answers each request when the test scripts its answer (in order), like the agent's
// request thread does when the server has answered. Requests still open at the end are answered
// then, since the agent always answers exactly once.
class FakeRequest {
 public:
  struct Answer {
    bool signed_in = false;
    bool unreachable = false;
    std::string error;
  };
  struct Credentials {
    std::string username, password;
    bool operator==(const Credentials&) const = default;
  };

  explicit FakeRequest(const char* logo_path = nullptr)
      : request_{this, &FakeRequest::start, logo_path} {}
  ~FakeRequest() {
    {
      std::unique_lock lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;

  const OrvelleLoginRequest* request() const { return &request_; }

  // What each start() was given, in order.
  std::vector<Credentials> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

  // Answers the next request not answered yet, now or as soon as it is made.
  void answer(Answer a) {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(a));
    }
    changed_.notify_all();
  }

 private:
  static void start(void* self, const char* username, const char* password, OrvelleLoginDoneFn done,
                    void* window) {
    static_cast<FakeRequest*>(self)->begin(username, password, done, window);
  }

  void begin(const char* username, const char* password, OrvelleLoginDoneFn done, void* window) {
    std::lock_guard lock(mutex_);
    const std::size_t index = started_.size();
    started_.push_back({username, password});
    threads_.emplace_back([this, index, done, window] {
      Answer a{false, false, "the test ended first"};
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answers_.size() > index || closing_; });
        if (answers_.size() > index) a = answers_[index];
      }
      const OrvelleLoginOutcome outcome{a.signed_in, a.unreachable, a.error.c_str()};
      done(window, &outcome);
    });
  }

  OrvelleLoginRequest request_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Credentials> started_;
  std::deque<Answer> answers_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// What show() returned.
struct Shown {
  int result = 0;
  std::string error;
};

// show() on the test's sign-in thread: one thread for the whole process that runs one show() at
// a time, as the agent's main thread does (the plugin wants a thread that lives on). `close` is
// called at the end when show() has not returned by then (a test that stopped early), so the
// thread can go on.
class ShowThread {
 public:
  ShowThread(const OrvelleLoginPlugin* plugin, const OrvelleLoginRequest* request,
             std::function<void()> close = {})
      : close_(std::move(close)) {
    std::packaged_task<Shown()> task([plugin, request] {
      char error[512] = "";
      const int result = plugin->show(request, error, sizeof error);
      return Shown{result, error};
    });
    future_ = task.get_future();
    worker().post(std::move(task));
  }
  ~ShowThread() {
    if (future_.valid() && !finished() && close_) close_();
    if (future_.valid()) future_.wait();
  }
  ShowThread(const ShowThread&) = delete;
  ShowThread& operator=(const ShowThread&) = delete;

  bool finished(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const {
    return future_.wait_for(wait) == std::future_status::ready;
  }
  Shown get() { return future_.get(); }

 private:
  class Worker {
   public:
    Worker() : thread_([this] { run(); }) {}
    ~Worker() {
      post({});
      thread_.join();
    }
    void post(std::packaged_task<Shown()> task) {
      {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
      }
      ready_.notify_one();
    }

   private:
    void run() {
      for (;;) {
        std::packaged_task<Shown()> task;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [&] { return !tasks_.empty(); });
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        if (!task.valid()) return;
        task();
      }
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<Shown()>> tasks_;
    std::thread thread_;
  };
  static Worker& worker() {
    static Worker w;
    return w;
  }

  std::function<void()> close_;
  std::future<Shown> future_;
};

}  // namespace orvelle::testing
