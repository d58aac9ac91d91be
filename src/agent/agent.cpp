#include "agent/agent.h"

#include "agent/idle_ui.h"
#include "core/category_rules.h"
#include "core/monitor.h"
#include "core/numfmt.h"
#include "core/uuid.h"
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace orvelle {
namespace {

std::mutex g_log_mutex;
std::atomic<Agent*> g_signal_agent{nullptr};

void on_stop_signal(int) {
  // Only async-signal-safe work: an atomic store and a write to the clock's pipe.
  if (Agent* a = g_signal_agent.load()) a->stop();
}

class DesktopIdleUi final : public IdleUi {
 public:
  void show_going_offline_countdown(int seconds, std::function<void()> on_done) override {
    orvelle::show_going_offline_countdown(seconds, {}, std::move(on_done));
  }
  void welcome_back(double offline_seconds) override { orvelle::welcome_back(offline_seconds); }
};

const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// A member taken as text: a JSON string unchanged; other values by their JSON text.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A member taken as a number: a JSON number, or a string holding a decimal number.
double as_number(const Json& v, const char* name) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const char* b = s.c_str();
    while (*b == ' ' || *b == '\t' || *b == '\n' || *b == '\r') ++b;
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(b, &end);
    if (end != b && errno != ERANGE) {
      while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
      if (*end == '\0' && std::isfinite(d)) return d;
    }
    throw PolicyError(std::string(name) + ": could not convert string to a number: '" + s + "'");
  }
  throw PolicyError(std::string(name) + ": expected a number, got " + v.type_name());
}

// Reads a whole regular file; false for anything the file system refuses.
bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  out.clear();
  if (ok) {
    out.reserve(static_cast<size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out.insert(out.end(), buf, buf + n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool counts_as_set(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<long long>() != 0;
  if (v->is_number_unsigned()) return v->get<unsigned long long>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

void log_line(std::ostream& out, const std::string& line) {
  std::lock_guard lock(g_log_mutex);
  out << line << '\n';
  out.flush();
}

IdleUi& desktop_idle_ui() {
  static DesktopIdleUi ui;
  return ui;
}

bool tray_available() {
  // No tray back end ships with this build yet.
  return false;
}

const char* tray_package_name() {
  return "libayatana-appindicator3-1";
}

void Agent::log_guard_error(std::ostream& out, const char* name) {
  log_line(out, std::string("[quillmoor-agent] error in ") + name + ": " + describe_current());
}

Agent::Agent(std::optional<AgentConfig> cfg, AgentDeps deps)
    : config(cfg ? std::move(*cfg) : load_agent_config()),
      buffer((make_private_dirs(config.shots_dir), config.buffer_path)),
      client(config.server_url, config.api_token(), deps.client_timeout),
      _shot_interval(config.screenshot_interval),
      _shots_enabled(config.screenshots_enabled),
      deps_(std::move(deps)),
      idle_(std::make_shared<IdleState>()) {
  if (!deps_.clock) own_clock_ = std::make_unique<SystemClock>();
  clock_ = deps_.clock ? deps_.clock : own_clock_.get();
  platform_ = deps_.platform ? deps_.platform : &platform();
  idle_ui_ = deps_.idle_ui ? deps_.idle_ui : &desktop_idle_ui();
  out_ = deps_.out ? deps_.out : &std::cout;
  idle_->owner = this;
}

Agent::~Agent() {
  {
    std::lock_guard lock(idle_->owner_mutex);
    idle_->owner = nullptr;
  }
  Agent* self = this;
  g_signal_agent.compare_exchange_strong(self, nullptr);
}

void Agent::log(const std::string& line) {
  log_line(*out_, line);
}

void Agent::refresh_tray() {
  // The tray arrives with its own piece of work; nothing to redraw without it.
}

std::pair<std::string, std::string> Agent::last_window() const {
  std::lock_guard lock(window_mutex_);
  return _last_window;
}

std::optional<double> Agent::idle_started_at() const {
  std::lock_guard lock(idle_started_mutex_);
  return _idle_started_at;
}

void Agent::stop() {
  _running.store(false);
  clock_->wake();
}

void Agent::_install_signal_handlers() {
  g_signal_agent.store(this);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);  // a failure skips the signal
}

double Agent::next_shot_delay() {
  double base = std::max(60.0, _shot_interval.load());
  if (_shot_random.load()) return base * (0.35 + random_unit() * 0.65);
  return base;
}

void Agent::run(bool tray) {
  _running.store(true);
  _install_signal_handlers();
  // The first refresh runs outside the loop; should the reply be malformed, say so the way the
  // loop would and go on with the defaults rather than not starting at all.
  _safe(*out_, "refresh_server_policy", [this] { refresh_server_policy(); });

  std::string who = display_name.get();
  if (who.empty()) who = username.get();
  if (who.empty()) who = "??";
  log("[quillmoor-agent] backend='" + platform_->backend_name() + "' user=" + who +
      " org=" + company_name.get() + " server=" + config.server_url + " shots=" +
      (_shots_enabled.load() ? "on" : "off") + " blur=" + (_shot_blur.load() ? "on" : "off") +
      " private=" + (_private.load() ? "ON" : "off") + " tray=" + (tray ? "on" : "off"));

  if (tray) {
    if (!tray_available()) {
      log(std::string("[quillmoor-agent] tray unavailable (install ") + tray_package_name() +
          "); running headless");
    }
  }
  _run_loop();
}

void Agent::_run_loop() {
  const double interval = std::max(1.0, config.poll_interval);
  double now = clock_->monotonic();
  double last_sample = now;
  double next_shot = now + next_shot_delay();
  double next_flush = now + config.flush_interval;
  double next_policy = now + 30.0;

  auto finish = [this] {
    _safe(*out_, "flush", [this] { return flush(); });
    {
      std::lock_guard lock(sync_mutex_);
      buffer_closed_ = true;
      buffer.close();
    }
    log("[quillmoor-agent] stopped.");
  };

  try {
    while (_running.load()) {
      clock_->sleep(interval);
      double mono = clock_->monotonic();
      double elapsed = std::min(mono - last_sample, 3.0 * interval);
      last_sample = mono;
      if (mono >= next_policy) {
        _safe(*out_, "refresh_server_policy", [this] { refresh_server_policy(); });
        next_policy = mono + 30.0;
      }
      _safe(*out_, "sample_activity", [&] { sample_activity(elapsed); });
      if (_shots_enabled.load() && !_private.load() && mono >= next_shot) {
        _safe(*out_, "capture_screenshot", [this] { return capture_screenshot(); });
        next_shot = mono + next_shot_delay();
      }
      if (mono >= next_flush) {
        _safe(*out_, "flush", [this] { return flush(); });
        next_flush = mono + config.flush_interval;
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void Agent::sample_activity(double elapsed, std::optional<double> now_opt) {
  if (_private.load()) return;
  std::lock_guard sync(sync_mutex_);
  if (buffer_closed_) return;
  const double now = now_opt ? *now_opt : clock_->wall();

  const double idle_seconds = platform_->get_idle_seconds();
  const bool idle = idle_seconds >= config.idle_threshold.load();
  const bool was_idle = _was_idle.load();

  if (idle && !was_idle && !idle_->countdown_pending.load()) {
    idle_->countdown_pending.store(true);
    {
      std::lock_guard lock(idle_started_mutex_);
      _idle_started_at = now - idle_seconds;
    }
    std::shared_ptr<IdleState> state = idle_;
    idle_ui_->show_going_offline_countdown(5, [state] {
      std::lock_guard lock(state->owner_mutex);
      if (state->owner) {
        state->owner->_done();
      } else {
        state->user_offline.store(true);
        state->countdown_pending.store(false);
      }
    });
  } else if (!idle && (was_idle || idle_->user_offline.load())) {
    std::optional<double> started;
    {
      std::lock_guard lock(idle_started_mutex_);
      started = _idle_started_at;
      _idle_started_at.reset();
    }
    const double start = started ? *started : now - idle_seconds;
    const double offline = std::max(0.0, now - start);
    idle_->user_offline.store(false);
    idle_->countdown_pending.store(false);
    idle_ui_->welcome_back(offline);
    refresh_tray();
  }
  _was_idle.store(idle);

  std::optional<ActiveWindow> window = platform_->get_active_window();
  std::string app = window ? window->app : "unknown";
  std::string title = window ? window->title : "";
  {
    std::lock_guard lock(window_mutex_);
    _last_window = {app, title};
  }
  const std::string url = idle ? "" : extract_url(app, title);
  const std::string category = idle ? NEUTRAL : config.categorize(app, title, url);
  buffer.add_activity(app, title, category, idle, elapsed, now, url);
}

void Agent::_done() {
  idle_->user_offline.store(true);
  idle_->countdown_pending.store(false);
  refresh_tray();
}

void Agent::refresh_server_policy() {
  std::optional<Json> reply = client.ping();
  if (!reply || !counts_as_set(&*reply)) {
    _online.store(false);
    refresh_tray();
    return;
  }
  const Json& r = *reply;
  _online.store(true);

  _private.store(counts_as_set(member(r, "private_active")));
  const Json* allowed = member(r, "private_allowed");
  _private_allowed.store(allowed ? counts_as_set(allowed) : true);
  if (const Json* v = member(r, "user"); counts_as_set(v)) username.set(as_text(*v));
  if (const Json* v = member(r, "name"); counts_as_set(v)) {
    display_name.set(as_text(*v));
  } else if (display_name.get().empty()) {
    display_name.set(username.get());
  }
  if (const Json* v = member(r, "role"); counts_as_set(v)) role.set(as_text(*v));
  if (const Json* v = member(r, "company"); counts_as_set(v)) company_name.set(as_text(*v));

  const Json* shots = member(r, "screenshots");
  if (counts_as_set(shots)) {
    if (!shots->is_object()) {
      throw PolicyError(std::string("screenshots: expected an object, got ") + shots->type_name());
    }
    if (const Json* v = member(*shots, "enabled")) {
      _shots_enabled.store(counts_as_set(v) && config.screenshots_enabled);
    }
    if (const Json* v = member(*shots, "blur")) _shot_blur.store(counts_as_set(v));
    if (const Json* v = member(*shots, "random")) _shot_random.store(counts_as_set(v));
    if (const Json* v = member(*shots, "interval"); counts_as_set(v)) {
      _shot_interval.store(as_number(*v, "interval"));
    }
  }
  if (const Json* v = member(r, "idle_threshold"); counts_as_set(v)) {
    config.idle_threshold.store(as_number(*v, "idle_threshold"));
  }
  if (const Json* v = member(r, "server_time"); v && v->is_number()) {
    const double skew = clock_->wall() - v->get<double>();
    if (std::abs(skew) >= 120.0) {
      log_line(*out_, "[orvelle] WARNING: clock skew " + format_signed_round(skew) +
                          "s vs server. Fix system time (NTP) for accurate tracking.");
    } else if (std::abs(skew) >= 30.0) {
      log_line(*out_, "[orvelle] clock offset " + format_signed_fixed(skew, 1) + "s vs server");
    }
  }
  if (const Json* v = member(r, "rules"); v && v->is_object()) config.set_rules(merge_rules(*v));
  refresh_tray();
}

std::pair<long long, long long> Agent::flush() {
  std::lock_guard sync(sync_mutex_);
  if (buffer_closed_) return {0, 0};
  return flush_locked();
}

std::pair<long long, long long> Agent::flush_locked() {
  long long activities = 0, shots = 0;
  const long long batch = config.batch_size;

  std::vector<BufferedActivity> pending = buffer.unsynced_activities(batch);
  while (!pending.empty()) {
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(pending.size());
    std::vector<long long> ids;
    ids.reserve(pending.size());
    for (auto& a : pending) {
      // The spans are not needed after this but for their ids: their texts move into the body.
      Json o = Json::object();
      o["app"] = std::move(a.app);
      o["title"] = std::move(a.title);
      o["url"] = std::move(a.url);
      o["category"] = std::move(a.category);
      o["idle"] = a.idle;
      o["start_ts"] = a.start_ts;
      o["end_ts"] = a.end_ts;
      o["duration"] = a.duration;
      list.push_back(std::move(o));
      ids.push_back(a.id);
    }
    if (!client.post_activities(list)) break;
    buffer.mark_activities_synced(ids);
    activities += static_cast<long long>(pending.size());
    if (static_cast<long long>(pending.size()) < batch) break;
    pending = buffer.unsynced_activities(batch);
  }

  std::vector<std::uint8_t> bytes;
  for (const BufferedShot& s : buffer.unsynced_screenshots()) {
    if (!read_file(s.path, bytes)) {
      buffer.mark_screenshot_synced(s.id);  // unreadable: dropped, never tried again
      continue;
    }
    MetaFields meta = {{"ts", format_float(s.ts)},
                       {"app", s.app},
                       {"title", s.title},
                       {"width", std::to_string(s.width)},
                       {"height", std::to_string(s.height)},
                       {"blurred", _shot_blur.load() ? "1" : "0"}};
    if (!client.post_screenshot(bytes, meta)) break;
    buffer.mark_screenshot_synced(s.id);
    std::error_code ec;
    std::filesystem::remove(s.path, ec);
    ++shots;
  }
  return {activities, shots};
}

bool Agent::capture_screenshot(std::optional<double> now_opt) {
  if (!_shots_enabled.load() || _private.load()) return false;
  const double now = now_opt ? *now_opt : clock_->wall();
  const int max_width =
      static_cast<int>(std::clamp<long long>(config.screenshot_max_width, 0, 1 << 20));
  std::optional<JpegShot> shot = deps_.capture ? deps_.capture(max_width, 82, _shot_blur.load())
                                               : capture_jpeg(max_width, 82, _shot_blur.load());
  if (!shot) return false;
  const std::string path =
      (std::filesystem::path(config.shots_dir) / (uuid4_hex() + ".jpg")).string();
  try {
    write_private_file(path, std::string_view(reinterpret_cast<const char*>(shot->bytes.data()),
                                              shot->bytes.size()));
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // no half-written picture is left behind
    throw;
  }
  auto [app, title] = last_window();
  std::lock_guard sync(sync_mutex_);
  if (buffer_closed_) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return false;
  }
  buffer.add_screenshot(now, path, app, title, shot->width, shot->height);
  return true;
}

}  // namespace orvelle
