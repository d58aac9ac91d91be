#include "agent/agent.h"

#include "agent/idle.h"
#include "agent/runner.h"
#include "core/monitor.h"
#include "core/uuid.h"
#include "platform/files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace orvelle {
namespace {

std::mutex g_log_mutex;

// Without a user interface there is nobody to count down to: the user goes offline at once.
class NoIdleUi final : public IdleUi {
 public:
  void show_going_offline_countdown(int, std::function<void()> on_done) override { on_done(); }
  void welcome_back(double) override {}
};

// The countdown's end: the user now counts as offline.
void mark_offline(StatusBoard& board) {
  board.change([](AgentStatus& s) {
    s.idle.user_offline = true;
    s.idle.countdown_pending = false;
  });
  board.notify();
}

AgentStatus initial_status(const AgentConfig& cfg) {
  AgentStatus s;
  s.policy.shots_enabled = cfg.screenshots_enabled;
  s.policy.shot_interval = cfg.screenshot_interval;
  s.policy.idle_threshold = cfg.idle_threshold;
  s.policy.rules = cfg.rules;
  return s;
}

// The screenshot directory exists before the buffer opens, as the constructor promises.
const std::string& with_shots_dir(const AgentConfig& cfg) {
  make_private_dirs(cfg.shots_dir);
  return cfg.buffer_path;
}

}  // namespace

void log_line(std::ostream& out, const std::string& line) {
  std::lock_guard lock(g_log_mutex);
  out << line << '\n';
  out.flush();
}

void Agent::log_guard_error(std::ostream& out, const char* name) {
  log_line(out, std::string("[quillmoor-agent] error in ") + name + ": " + describe_current());
}

Agent::Agent(AgentConfig cfg, AgentDeps deps)
    : config_(std::move(cfg)),
      deps_(std::move(deps)),
      board_(std::make_shared<StatusBoard>(initial_status(config_))),
      buffer_(with_shots_dir(config_)),
      client_(config_.server_url, config_.api_token, deps_.client_timeout),
      synchroniser_(buffer_, client_, config_.batch_size) {
  if (!deps_.clock) own_clock_ = std::make_unique<SystemClock>();
  clock_ = deps_.clock ? deps_.clock : own_clock_.get();
  platform_ = deps_.platform ? deps_.platform : &platform();
  static NoIdleUi no_idle_ui;
  idle_ui_ = deps_.idle_ui ? deps_.idle_ui : &no_idle_ui;
  out_ = deps_.out ? deps_.out : &std::cout;
  allow_gnome_screencast(config_.gnome_screencast);
}

std::shared_ptr<Agent> Agent::create(AgentConfig config, AgentDeps deps) {
  return std::make_shared<Agent>(std::move(config), std::move(deps));
}

Agent::~Agent() = default;

void Agent::log(const std::string& line) {
  log_line(*out_, line);
}

void Agent::stop() {
  _running.store(false);
  clock_->wake();
}

void Agent::request_policy_refresh() {
  refresh_requested_.store(true);
  clock_->wake();
}

void Agent::clear_token() {
  clear_saved_token(&config_);
}

void Agent::set_private(bool on) {
  board_->change([on](AgentStatus& s) { s.policy.private_active = on; });
}

std::string Agent::categorize(const std::string& app, const std::string& title,
                              const std::string& url) const {
  const RulesPtr rules = status().policy.rules;
  static const Rules none;
  return orvelle::categorize(rules ? *rules : none, app, title, url);
}

double Agent::next_shot_delay() const {
  const Policy p = status().policy;
  const double base = std::max(60.0, p.shot_interval);
  if (p.shot_random) return base * (0.35 + random_unit() * 0.65);
  return base;
}

void Agent::run(FrontEnd* front) {
  _running.store(true);
  board_->change([](AgentStatus& s) { s.running = true; });
  // A quit request left over from an earlier run (which ended before it read it) is not this
  // run's: the next refresh request would otherwise end it.
  take_quit_request();
  AgentRunner runner(*this);
  // The first refresh runs outside the loop; should the reply be malformed, say so the way the
  // loop would and go on with the defaults rather than not starting at all.
  _safe(*out_, "refresh_server_policy", [this] { refresh_server_policy(); });

  const Policy p = status().policy;
  std::string who = !p.display_name.empty() ? p.display_name : p.username;
  if (who.empty()) who = "??";
  log("[quillmoor-agent] backend='" + platform_->backend_name() + "' user=" + who +
      " org=" + p.company_name + " server=" + config_.server_url +
      " shots=" + (p.shots_enabled ? "on" : "off") + " blur=" + (p.shot_blur ? "on" : "off") +
      " private=" + (p.private_active ? "ON" : "off") + " tray=" + (front ? "on" : "off"));
  // What serves the window and idle time is told once, and again only when it changes (a
  // compositor that offers nothing, or one restarted).
  platform_->set_reporter([this](const std::string& line, bool problem) {
    log("[quillmoor-agent] " + line);
    // What the user must do something about is worth a notification too, once.
    if (problem) idle_ui_->notice("Orvelle Agent", line);
  });

  if (front && front->run([&runner] { runner.start_background(); })) {
    // Quit or Sign out: the loop finishes its tick and final synchronisation first.
    runner.stop_and_wait(AgentRunner::STOP_WAIT);
    return;
  }
  // A front end that failed after starting the loop leaves that loop running: an agent never
  // runs a second one.
  if (runner.started_in_background())
    runner.wait();
  else
    runner.run_here();
}

void Agent::_run_loop() {
  const double interval = std::max(1.0, config_.poll_interval);
  double now = clock_->monotonic();
  double last_sample = now;
  double next_shot = now + next_shot_delay();
  double next_flush = now + config_.flush_interval;
  double next_policy = now + 30.0;

  auto finish = [this] {
    _safe(*out_, "flush", [this] { return flush(); });
    {
      std::lock_guard lock(sync_mutex_);
      buffer_closed_ = true;
      buffer_.close();
    }
    // What the backend set up in the desktop session (KWin's script) goes with the loop.
    _safe(*out_, "release", [this] { platform_->release(); });
    board_->change([](AgentStatus& s) { s.running = false; });
    // A front end waits for this to end itself after a quit request.
    board_->notify();
    log("[quillmoor-agent] stopped.");
  };

  try {
    while (_running.load()) {
      clock_->sleep(interval);
      const double mono = clock_->monotonic();
      const double elapsed = std::min(mono - last_sample, 3.0 * interval);
      last_sample = mono;
      const bool asked = refresh_requested_.exchange(false);
      if (asked && take_quit_request()) {
        // `orvelle-agent quit`: as the tray's Quit, tracking ends after a last upload.
        log("[quillmoor-agent] quit requested");
        quit_requested_.store(true);
        break;
      }
      if (asked || mono >= next_policy) {
        _safe(*out_, "refresh_server_policy", [this] { refresh_server_policy(); });
        next_policy = mono + 30.0;
      }
      _safe(*out_, "sample_activity", [&] { sample_activity(elapsed); });
      const Policy p = status().policy;
      if (p.shots_enabled && !p.private_active && mono >= next_shot) {
        _safe(*out_, "capture_screenshot", [this] { return capture_screenshot(); });
        next_shot = mono + next_shot_delay();
      }
      if (mono >= next_flush) {
        _safe(*out_, "flush", [this] { return flush(); });
        next_flush = mono + config_.flush_interval;
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void Agent::sample_activity(double elapsed, std::optional<double> now_opt) {
  if (private_()) return;
  std::lock_guard sync(sync_mutex_);
  if (buffer_closed_) return;
  const double now = now_opt ? *now_opt : clock_->wall();

  // A compositor tells of idleness once the threshold has passed: it is told the current one.
  platform_->set_idle_threshold(status().policy.idle_threshold);
  const double idle_seconds = platform_->get_idle_seconds();
  IdleStep step;
  board_->change([&](AgentStatus& s) {
    step = advance_idle(s.idle, idle_seconds, s.policy.idle_threshold, now);
  });
  if (step.event == IdleStep::Event::went_idle) {
    // The board, not the agent: a countdown may end after the agent has gone.
    std::shared_ptr<StatusBoard> board = board_;
    idle_ui_->show_going_offline_countdown(5, [board] { mark_offline(*board); });
  } else if (step.event == IdleStep::Event::came_back) {
    idle_ui_->welcome_back(step.offline_seconds);
    board_->notify();
  }

  const std::optional<ActiveWindow> window = platform_->get_active_window();
  Sample sample;
  sample.app = window ? window->app : "unknown";
  sample.title = window ? window->title : "";
  sample.idle = step.idle;
  sample.duration = elapsed;
  sample.at = now;
  board_->change([&](AgentStatus& s) {
    s.last_app = sample.app;
    s.last_title = sample.title;
  });
  if (!sample.idle) sample.url = extract_url(sample.app, sample.title);
  sample.category = sample.idle ? NEUTRAL : categorize(sample.app, sample.title, sample.url);
  synchroniser_.record(sample);
}

bool Agent::take_quit_request() {
  std::error_code ec;
  return std::filesystem::remove(QUIT_REQUEST_PATH(), ec);
}

void Agent::ask_screenshot_permission() {
  if (!ask_capture_permission()) return;
  if (board_->change([](AgentStatus& s) { s.shots_need_permission = false; })) board_->notify();
}

void Agent::_done() {
  mark_offline(*board_);
}

void Agent::refresh_server_policy() {
  const std::optional<Json> reply = client_.ping();
  Policy p = status().policy;
  try {
    apply_policy_reply(p, reply, config_.screenshots_enabled);
  } catch (...) {
    // What was applied before the unreadable member stays.
    board_->change([&](AgentStatus& s) { s.policy = p; });
    throw;
  }
  board_->change([&](AgentStatus& s) { s.policy = p; });
  if (reply) {
    if (std::optional<double> server_time = reply_server_time(*reply)) {
      if (auto line = clock_skew_message(clock_->wall() - *server_time)) log(*line);
    }
  }
  board_->notify();
}

SyncCounts Agent::flush() {
  std::lock_guard sync(sync_mutex_);
  if (buffer_closed_) return {};
  // While a `flush` command synchronises this buffer it uploads what this one would, so this one
  // is skipped, and the next comes at the usual time.
  return synchroniser_.try_flush(status().policy.shot_blur).value_or(SyncCounts{});
}

bool Agent::capture_screenshot(std::optional<double> now_opt) {
  const Policy p = status().policy;
  if (!p.shots_enabled || p.private_active) return false;
  const double now = now_opt ? *now_opt : clock_->wall();
  const int max_width =
      static_cast<int>(std::clamp<long long>(config_.screenshot_max_width, 0, 1 << 20));
  std::optional<JpegShot> shot = deps_.capture ? deps_.capture(max_width, 82, p.shot_blur)
                                               : capture_jpeg(max_width, 82, p.shot_blur);
  if (!shot) {
    // Said once per stretch of failures, with the reason the session gives.
    if (!shots_failing_) {
      std::string why = deps_.capture ? std::string("no screenshot") : capture_method();
      if (why.rfind("no method: ", 0) == 0) why.erase(0, 11);
      log("[quillmoor-agent] screenshots: unavailable (" + why + ")");
      const bool waiting = why.rfind("waiting for permission", 0) == 0;
      if (board_->change([&](AgentStatus& s) { s.shots_need_permission = waiting; }))
        board_->notify();
    }
    shots_failing_ = true;
    return false;
  }
  if (shots_failing_.exchange(false) &&
      board_->change([](AgentStatus& s) { s.shots_need_permission = false; })) {
    board_->notify();
  }
  const std::string path =
      (std::filesystem::path(config_.shots_dir) / (uuid4_hex() + ".jpg")).string();
  // A write that fails leaves no half-written picture behind.
  write_private_file(path, std::string_view(reinterpret_cast<const char*>(shot->bytes.data()),
                                            shot->bytes.size()));
  const AgentStatus s = status();
  std::lock_guard sync(sync_mutex_);
  if (buffer_closed_) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return false;
  }
  buffer_.add_screenshot(now, path, s.last_app, s.last_title, shot->width, shot->height);
  return true;
}

}  // namespace orvelle
