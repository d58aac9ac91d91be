// The running tracker: owns the settings record, the buffer and the server client, keeps the
// state the tray shows, and runs the timed loop (policy, sample, screenshot, synchronisation).
//
// Threads: the run loop runs on one thread (the main thread headless, a background thread with a
// tray). The tray's thread reads the status fields and calls the private setter,
// refresh_server_policy, flush and stop; countdown threads call the idle callback. Status fields
// are atomics, texts are swapped whole under a tiny lock, and one mutex (sync_mutex_) keeps a
// synchronisation apart from a sample and from another synchronisation.
#pragma once

#include "agent/agent_config.h"
#include "agent/buffer.h"
#include "agent/client.h"
#include "agent/clock.h"
#include "core/errors.h"
#include "platform/platform.h"
#include "platform/screenshot.h"

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace orvelle {

class PolicyError : public Error {
 public:
  explicit PolicyError(const std::string& message) : Error("PolicyError", message) {}
};

// What the sampler needs from the idle user interface.
class IdleUi {
 public:
  virtual ~IdleUi() = default;
  // Returns at once; on_done runs on another thread when the countdown has ended.
  virtual void show_going_offline_countdown(int seconds, std::function<void()> on_done) = 0;
  virtual void welcome_back(double offline_seconds) = 0;
};

// The real one: overlay or notifications, and the welcome-back notification.
IdleUi& desktop_idle_ui();

// A thread-safe text field, replaced whole.
class SharedText {
 public:
  explicit SharedText(std::string v = {}) : value_(std::move(v)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

// Everything the agent reaches outside itself, replaceable in tests.
struct AgentDeps {
  PlatformBackend* platform = nullptr;  // default: the platform facade's backend
  IdleUi* idle_ui = nullptr;            // default: desktop_idle_ui()
  Clock* clock = nullptr;               // default: a SystemClock of the agent's own
  std::function<std::optional<JpegShot>(int max_width, int quality, bool blur)> capture;
  std::ostream* out = nullptr;  // log lines; default std::cout
  double client_timeout = 15.0;
};

class AgentTray;

class Agent {
 public:
  explicit Agent(std::optional<AgentConfig> config = std::nullopt, AgentDeps deps = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  AgentConfig config;
  AgentBuffer buffer;
  ServerClient client;

  void run(bool tray = true);
  void _run_loop();
  void stop();

  void sample_activity(double elapsed, std::optional<double> now = std::nullopt);
  void _done();
  void refresh_server_policy();
  std::pair<long long, long long> flush();
  bool capture_screenshot(std::optional<double> now = std::nullopt);
  double next_shot_delay();
  void _install_signal_handlers();

  // Runs a task; on an error prints "[quillmoor-agent] error in {name}: {error}" and returns
  // no value (false for a task without a result).
  template <typename F>
  static auto _safe(std::ostream& out, const char* name, F&& task) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      try {
        task();
        return true;
      } catch (...) {
        log_guard_error(out, name);
        return false;
      }
    } else {
      try {
        return std::optional<R>(task());
      } catch (...) {
        log_guard_error(out, name);
        return std::optional<R>();
      }
    }
  }

  // Accessors shared with the tray.
  bool private_() const { return _private.load(); }
  void set_private(bool on) { _private.store(on); }
  bool private_allowed() const { return _private_allowed.load(); }
  bool online() const { return _online.load(); }
  bool shots_enabled() const { return _shots_enabled.load(); }
  bool user_offline() const { return idle_->user_offline.load(); }
  bool shot_blur() const { return _shot_blur.load(); }
  bool shot_random() const { return _shot_random.load(); }
  double shot_interval() const { return _shot_interval.load(); }
  bool running() const { return _running.load(); }
  std::pair<std::string, std::string> last_window() const;
  bool was_idle() const { return _was_idle.load(); }
  bool idle_countdown_pending() const { return idle_->countdown_pending.load(); }
  std::optional<double> idle_started_at() const;

  SharedText username{""};
  SharedText display_name{""};
  SharedText role{""};
  SharedText company_name{"Tarnwick Software Solutions"};

  // State the loop and the tray share. Plain atomics: each is read and written as one value.
  std::atomic<bool> _running{false};
  std::atomic<bool> _private{false};
  std::atomic<bool> _private_allowed{true};
  std::atomic<bool> _shot_blur{false};
  std::atomic<bool> _shot_random{true};
  std::atomic<double> _shot_interval;
  std::atomic<bool> _shots_enabled;
  std::atomic<bool> _online{false};
  std::atomic<bool> _was_idle{false};

 private:
  static void log_guard_error(std::ostream& out, const char* name);

  // Idle flags the countdown thread writes; shared so a countdown that outlives the agent
  // never touches freed memory.
  struct IdleState {
    std::atomic<bool> countdown_pending{false};
    std::atomic<bool> user_offline{false};
    std::mutex owner_mutex;
    Agent* owner = nullptr;
  };

  void log(const std::string& line);
  void refresh_tray();
  std::pair<long long, long long> flush_locked();

  AgentDeps deps_;
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
  PlatformBackend* platform_;
  IdleUi* idle_ui_;
  std::ostream* out_;
  std::shared_ptr<IdleState> idle_;
  mutable std::mutex window_mutex_;
  std::pair<std::string, std::string> _last_window{"unknown", ""};
  mutable std::mutex idle_started_mutex_;
  std::optional<double> _idle_started_at;
  std::mutex sync_mutex_;       // held by sample_activity and flush
  bool buffer_closed_ = false;  // guarded by sync_mutex_
  AgentTray* _tray = nullptr;
};

// A JSON value counts as set unless it is absent (nullptr), null, false, 0, "", [] or {}.
bool counts_as_set(const Json* v);

// Writes one log line atomically and flushes it.
void log_line(std::ostream& out, const std::string& line);

// Tray hooks (the tray itself is a later piece): true when a tray back end can be loaded.
bool tray_available();
// The distribution package the tray needs, named in the "tray unavailable" line.
const char* tray_package_name();

}  // namespace orvelle
