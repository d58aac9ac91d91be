// Helpers of the idle user-interface tests; the general ones come from support/test_util.h.
#pragma once

#include "support/test_util.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvelle::testing {

// Records what a countdown reports, from whichever thread reports it.
struct CountdownRecord {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> ticks;
  bool done = false;
  std::vector<int> ticks_at_done;
  std::string done_thread_name;
  std::thread::id done_thread;

  std::function<void(int)> on_tick(int throw_at = -1000) {
    return [this, throw_at](int n) {
      {
        std::lock_guard lock(mutex);
        ticks.push_back(n);
      }
      cv.notify_all();
      if (n == throw_at) throw std::runtime_error("tick failed");
    };
  }
  std::function<void()> on_done() {
    return [this] {
      char name[16] = "";
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      done = true;
      ticks_at_done = ticks;
      done_thread_name = name;
      done_thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  bool wait_done(std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [this] { return done; });
  }
  bool wait_tick(std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [this] { return !ticks.empty(); });
  }
};

// Sends std::cout to a string while it lives.
class CaptureCout {
 public:
  CaptureCout() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CaptureCout() { std::cout.rdbuf(old_); }
  CaptureCout(const CaptureCout&) = delete;
  CaptureCout& operator=(const CaptureCout&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::stringstream buffer_;
  std::streambuf* old_;
};

}  // namespace orvelle::testing
