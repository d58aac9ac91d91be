// What the GTK tray back-end tests need beyond the shared X11 desktop helpers: xfce4-panel (with
// its own xfconfd) as a StatusNotifierItem host, D-Bus questions through dbus-send, the pictures
// and menus the tests give, and a harness that runs a tray back end's create()+run() on a thread
// of its own. Include it after gtest, as the X11 helpers it uses.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/plugin.h"
#include "plugin_abi/tray.h"
#include "support/test_util.h"
#include "support/tray_hosts.h"

namespace orvelle::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 64x64 straight-alpha picture: a ring of one colour on transparent.
struct Picture {
  std::vector<std::uint8_t> rgba;
  OrvelleTrayImage image() const { return {64, 64, rgba.data()}; }
};
inline Picture ring(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Picture p;
  p.rgba.assign(64 * 64 * 4, 0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const double d = std::hypot(x - 31.5, y - 31.5);
      if (d >= 18 && d <= 31) {
        std::uint8_t* px = &p.rgba[(y * 64 + x) * 4];
        px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
      }
    }
  return p;
}

// The colours of the test pictures, as seen on screen.
inline bool greenish(const Rgb& p) {
  return p.g > 120 && p.r < 90 && p.b < 90;
}
inline bool reddish(const Rgb& p) {
  return p.r > 120 && p.g < 90 && p.b < 90;
}

// Menu rows as the agent passes them; the strings live as long as the object.
struct Menu {
  struct Row {
    std::string text;  // "" for a separator
    bool enabled = true, checkable = false, checked = false, is_default = false;
  };
  explicit Menu(std::vector<Row> rows_given) : rows(std::move(rows_given)) {
    for (const Row& s : rows)
      entries.push_back({s.text.empty() ? nullptr : s.text.c_str(), s.enabled, s.checkable,
                         s.checked, s.is_default});
  }
  std::vector<Row> rows;
  std::vector<OrvelleTrayEntry> entries;
};

inline Menu agent_menu(bool private_time = false) {
  return Menu({{"Status: Tracking", false},
               {"User: Jane Doe", false},
               {"Org: Acme", false},
               {"Role: dev · Shots ON", false},
               {"Now: xterm — report", false},
               {""},
               {"Private Time", true, true, private_time},
               {"Open My Day", true, false, false, true},
               {"Sync now"},
               {""},
               {"Sign out"},
               {"Quit"}});
}
// Menu row index -> line of the open menu (separators show no line).
inline int line_of(const Menu& menu, std::size_t row) {
  int line = 0;
  for (std::size_t i = 0; i < row; ++i) line += menu.rows[i].text.empty() ? 0 : 1;
  return line;
}

// A tray back end loaded from the GTK plugin through the plugin loader.
inline Plugin load_tray(const char* entry) {
  return Plugin::load("gtk_ui", entry, ORVELLE_TRAY_PLUGIN_ABI, sizeof(OrvelleTrayPlugin));
}

// Runs create() and then run() of a tray back end on a thread of its own, as the agent's main
// thread would, and records the rows the back end reports as chosen.
class TrayThread {
 public:
  TrayThread(const OrvelleTrayPlugin* tray, const Picture& picture, std::string tooltip,
             const Menu& menu)
      : tray_(tray) {
    std::promise<std::string> created;
    auto created_future = created.get_future();
    thread_ = std::thread([this, &picture, &menu, tooltip, created = std::move(created)]() mutable {
      char error[512] = "";
      const OrvelleTrayImage image = picture.image();
      const OrvelleTrayHandler handler{this, &TrayThread::on_activate};
      if (!tray_->create("orvelle_test", &image, tooltip.c_str(), menu.entries.data(),
                         menu.entries.size(), handler, error, sizeof error)) {
        created.set_value(std::string("create failed: ") + error);
        return;
      }
      created.set_value("");
      run_result_ = tray_->run(error, sizeof error);
      run_error_ = error;
    });
    thread_id_ = thread_.get_id();
    create_error_ = created_future.get();
  }
  ~TrayThread() {
    tray_->stop();
    if (thread_.joinable()) thread_.join();
  }
  TrayThread(const TrayThread&) = delete;
  TrayThread& operator=(const TrayThread&) = delete;

  // "" when create() succeeded.
  const std::string& create_error() const { return create_error_; }
  std::thread::id thread_id() const { return thread_id_; }

  // Runs `work` on the tray's thread through post() and waits for it; false when it did not run.
  bool on_tray(std::function<void()> work) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);  // kept alive should the function never run
    }
    if (!tray_->post(&TrayThread::run_job, job.get())) return false;
    return job->done.get_future().wait_for(20s) == std::future_status::ready;
  }

  // Waits until `count` rows were chosen; the rows chosen so far.
  std::vector<std::size_t> activations(std::size_t count = 0,
                                       std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return activated_.size() >= count; });
    return activated_;
  }
  std::thread::id activation_thread() {
    std::lock_guard lock(mutex_);
    return activation_thread_;
  }

  // Stops the tray and returns run()'s result, with its message in `error`.
  int stop_and_join(std::string* error) {
    tray_->stop();
    if (thread_.joinable()) thread_.join();
    *error = run_error_;
    return run_result_;
  }

 private:
  struct Job {
    std::function<void()> work;
    std::promise<void> done;
  };
  static void run_job(void* p) {
    auto* job = static_cast<Job*>(p);
    job->work();
    job->done.set_value();
  }
  static void on_activate(void* self, std::size_t index) {
    auto* t = static_cast<TrayThread*>(self);
    std::lock_guard lock(t->mutex_);
    t->activated_.push_back(index);
    t->activation_thread_ = std::this_thread::get_id();
    t->cv_.notify_all();
  }

  const OrvelleTrayPlugin* tray_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::string create_error_;
  int run_result_ = -1;
  std::string run_error_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::size_t> activated_;
  std::thread::id activation_thread_;
  std::vector<std::shared_ptr<Job>> jobs_;
};

}  // namespace orvelle::testing
