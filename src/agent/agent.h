// The running tracker: owns the settings record, the buffer and the server client, keeps the
// state the tray shows, and runs the timed loop (policy, sample, screenshot, synchronisation).
//
// Threads: the run loop runs on one thread (the main thread headless, a background thread of the
// runner's with a front end such as the tray). The tray's thread reads the status and calls
// set_private, refresh_server_policy, flush and stop; countdown threads complete the idle state.
// The state is one snapshot behind a small lock (StatusBoard), and one mutex keeps a
// synchronisation apart from a sample and from another synchronisation.
#pragma once

#include "agent/agent_config.h"
#include "agent/buffer.h"
#include "agent/client.h"
#include "agent/clock.h"
#include "agent/policy.h"
#include "agent/status.h"
#include "agent/synchroniser.h"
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

// What the sampler needs from the idle user interface (the desktop's is in ui/idle_ui.h).
class IdleUi {
 public:
  virtual ~IdleUi() = default;
  // Returns at once; on_done runs on another thread when the countdown has ended.
  virtual void show_going_offline_countdown(int seconds, std::function<void()> on_done) = 0;
  virtual void welcome_back(double offline_seconds) = 0;
  // A notification the user should see once (a desktop facility missing, and what to do); the
  // agent has logged the line already. Nothing where there is no desktop.
  virtual void notice(const std::string& title, const std::string& body) {}
};

// What may take the main thread in front of a running agent (the tray, in the application).
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Runs on the calling thread. Calls start_loop() at most once, when the run loop is to go on in
  // the background, and returns true once the user has ended the session (Quit, Sign out); the
  // agent then stops the loop and waits for its final synchronisation. Returns false when it could
  // not run or broke down, having said why: a loop it started goes on until it is stopped, and
  // without one the loop runs on the calling thread. Never throws.
  virtual bool run(const std::function<void()>& start_loop) = 0;
};

// Everything the agent reaches outside itself, replaceable in tests.
struct AgentDeps {
  PlatformBackend* platform = nullptr;  // default: the platform facade's backend
  IdleUi* idle_ui = nullptr;            // default: none (a countdown ends at once, silently)
  Clock* clock = nullptr;               // default: a SystemClock of the agent's own
  std::function<std::optional<JpegShot>(int max_width, int quality, bool blur)> capture;
  std::ostream* out = nullptr;  // log lines; default std::cout
  double client_timeout = 15.0;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // Creates the screenshot directory, opens the buffer and makes the server client; no network.
  // Failures (a directory or buffer that cannot be made) reach the caller.
  explicit Agent(AgentConfig config, AgentDeps deps = {});
  // A shared agent: a loop thread that outlives a bounded wait keeps it alive until it is done.
  static std::shared_ptr<Agent> create(AgentConfig config, AgentDeps deps = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until stopped: signal handlers, the first policy refresh, the banner, then `front` (the
  // tray) with the loop in the background, or the loop on this thread. Call it once, on the main
  // thread.
  void run(FrontEnd* front = nullptr);
  // The loop itself (the runner calls it); returns once it has stopped and closed the buffer.
  void _run_loop();
  // Ends the loop after its current tick. Async-signal-safe.
  void stop();
  // Makes the loop refresh the server's policy at once, on its own thread, instead of at its next
  // turn (another process changed something at the server). Async-signal-safe.
  void request_policy_refresh();

  // The loop's tasks; the tray calls refresh_server_policy and flush from its own thread too.
  void sample_activity(double elapsed, std::optional<double> now = std::nullopt);
  void _done();
  void refresh_server_policy();
  // One synchronisation; nothing sent (zero counts) once the buffer is closed or while another
  // process synchronises this buffer.
  SyncCounts flush();
  bool capture_screenshot(std::optional<double> now = std::nullopt);
  double next_shot_delay() const;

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

  // What the tray and the overlay show, and its change notification.
  AgentStatus status() const { return board_->snapshot(); }
  [[nodiscard]] StatusBoard::Subscription on_status_change(std::function<void()> listener) {
    return board_->subscribe(std::move(listener));
  }
  bool private_() const { return status().policy.private_active; }
  void set_private(bool on);
  bool private_allowed() const { return status().policy.private_allowed; }
  // Asks the desktop to allow screenshots, where it wants to ask the user first; blocks until
  // the user answers. For a moment the user is at the desktop (right after signing in, a menu
  // action), never from the run loop.
  void ask_screenshot_permission();
  // `orvelle-agent quit` asked this run to end: a front end ends itself too.
  bool quit_requested() const { return quit_requested_.load(); }
  bool online() const { return status().policy.online; }
  bool shots_enabled() const { return status().policy.shots_enabled; }
  bool user_offline() const { return status().idle.user_offline; }

  const AgentConfig& config() const { return config_; }
  // Sign-out: empties the token in the settings and in the settings file. Only the token changes,
  // and the running loop never reads it (its client was made at start).
  void clear_token();
  const ServerClient& client() const { return client_; }
  // The category of a sample under the rules in force (the server's once it sent some).
  std::string categorize(const std::string& app, const std::string& title,
                         const std::string& url = "") const;
  std::ostream& log_stream() const { return *out_; }

 private:
  static void log_guard_error(std::ostream& out, const char* name);
  void log(const std::string& line);

  AgentConfig config_;
  AgentDeps deps_;
  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
  PlatformBackend* platform_;
  IdleUi* idle_ui_;
  std::ostream* out_;
  // Shared with countdowns, which may complete after the agent has gone.
  std::shared_ptr<StatusBoard> board_;
  std::atomic<bool> _running{false};
  std::atomic<bool> refresh_requested_{false};
  std::atomic<bool> quit_requested_{false};
  // Takes (removes) the quit request file; true when there was one.
  static bool take_quit_request();

  std::mutex sync_mutex_;       // held by sample_activity, flush and the screenshot's row
  AgentBuffer buffer_;          // guarded by sync_mutex_
  bool buffer_closed_ = false;  // guarded by sync_mutex_
  // The latest screenshot failed: the next failure is not said again.
  std::atomic<bool> shots_failing_{false};
  ServerClient client_;
  Synchroniser synchroniser_;  // guarded by sync_mutex_
};

// Writes one log line atomically and flushes it.
void log_line(std::ostream& out, const std::string& line);

}  // namespace orvelle
