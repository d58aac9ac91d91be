#include "ui/tray.h"

#include "ui/idle_ui.h"

#include "core/errors.h"
#include "core/text.h"
#include "core/userdirs.h"
#include "platform/browser.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/plugin.h"
#include "platform/thread_name.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace orvelle {

namespace {

constexpr const char* kTrayBackendVar = "TRAY_BACKEND";
constexpr const char* kDash = "\u2014";

std::string env_or_empty(const char* name) {
  return get_env(name).value_or("");
}

std::string first_codepoints(const std::string& s, size_t n) {
  std::u32string u = text::to_u32(s);
  if (u.size() > n) u.resize(n);
  return text::to_utf8(u);
}

std::string who(const Policy& p, const char* otherwise) {
  if (!p.display_name.empty()) return p.display_name;
  if (!p.username.empty()) return p.username;
  return otherwise;
}

// Where the library and entry of a back end are: "gtk" lives in the one GTK plugin, and
// "appindicator", the name users know the StatusNotifierItem back end by, in the SNI plugin.
// "win32" is no library but is linked in; the registry serves it under the same kind of name.
std::pair<std::string, const char*> backend_location(const std::string& name) {
  if (name == "gtk") return {"gtk_ui", ORVELLE_TRAY_GTK_ENTRY};
  if (name == "appindicator") return {"tray_sni", ORVELLE_TRAY_PLUGIN_ENTRY};
  return {"tray_" + name, ORVELLE_TRAY_PLUGIN_ENTRY};
}

[[noreturn]] void tray_error(const std::string& message) {
  throw Error("TrayError", message);
}

// The brand mark, looked for and read once per process; empty when there is none.
const std::optional<RgbaImage>& orv_mark() {
  static const std::optional<RgbaImage> mark = [] {
    MarkSearch where;
    where.env_icon = env_or_empty("ORVELLE_ICON");
    where.bundle_dir = install_dir();
    const std::string exe = executable_dir();
    if (!exe.empty()) where.assets_dir = exe + "/../share/orvelle/assets";
    std::optional<std::string> path = _orv_mark_path(where);
    return path ? _load_orv_base(*path) : std::nullopt;
  }();
  return mark;
}

}  // namespace

// ---- the model ------------------------------------------------------------------------------

Rgb _status_color(const AgentStatus& s) {
  if (s.idle.user_offline || !s.policy.online) return STATUS_GREY;
  if (s.policy.private_active) return STATUS_AMBER;
  return STATUS_GREEN;
}

std::string _title(const AgentStatus& s, const std::string& backend) {
  const Policy& p = s.policy;
  const char* state = s.idle.user_offline ? "Offline"
                      : p.private_active  ? "Private"
                      : p.online          ? "Online"
                                          : "Offline";
  std::string text = fmt::format("orvelle \u00b7 {}\n{}\n{}", state, who(p, "orvelle"),
                                 p.company_name.empty() ? DEFAULT_COMPANY_NAME : p.company_name);
  if (backend == "appindicator") text += "\n(Left-click for menu)";
  return text;
}

std::string now_row(const std::string& app, const std::string& title) {
  if (app.empty()) return std::string("Now: ") + kDash;
  std::string row = "Now: " + app;
  if (!title.empty()) row += std::string(" ") + kDash + " " + first_codepoints(title, 40);
  return first_codepoints(row, 70);
}

RgbaImage tray_icon(Rgb color, bool private_) {
  const std::optional<RgbaImage>& mark = orv_mark();
  return _make_icon(color, private_, mark ? &*mark : nullptr);
}

std::string dashboard_url(const std::string& server_url) {
  return text::strip_trailing_slashes(server_url) + "/me";
}

// ---- choosing a back end ----------------------------------------------------------------------

const char* tray_package_name() {
  return "libglib2.0-0";
}

std::shared_ptr<TrayBackend> load_tray_backend(const std::string& name, std::string* error) {
  const auto [library, entry] = backend_location(name);
  std::string why;
  const auto* api = shared_plugin<OrvelleTrayPlugin>(library, entry, ORVELLE_TRAY_PLUGIN_ABI, &why);
  if (!api) {
    *error = "PluginError: " + why;
    return nullptr;
  }
  if (!api->create || !api->run || !api->stop || !api->post || !api->set_image ||
      !api->set_tooltip || !api->set_menu || !api->update_menu) {
    *error = fmt::format("PluginError: plugin {} has an incomplete tray interface", library);
    return nullptr;
  }
  auto backend = std::make_shared<TrayBackend>();
  backend->api = api;
  return backend;
}

TraySystem this_tray_system() {
  return userdirs::system_name() == "Windows" ? TraySystem::windows : TraySystem::other;
}

bool host_running(const TrayBackend& backend) {
  const OrvelleTrayPlugin* api = backend.api;
  // A table without the member comes from a back end whose system always has a host.
  if (!api ||
      api->header.struct_size <
          offsetof(OrvelleTrayPlugin, host_running) + sizeof(api->host_running) ||
      !api->host_running)
    return true;
  return api->host_running() != 0;
}

std::optional<std::string> _pick_backend(TraySystem system, const TrayBackendLoader& load,
                                         std::ostream& out, std::shared_ptr<TrayBackend>* loaded,
                                         std::vector<TrayFailure>* failures) {
  // The toolkit reads its back end from TRAY_BACKEND, so each candidate is named there first.
  auto attempt = [&](const std::string& name) {
    set_env(kTrayBackendVar, name);
    std::string error;
    std::shared_ptr<TrayBackend> backend;
    try {
      backend = load(name, &error);
    } catch (...) {
      error = describe_current();
    }
    if (!backend) {
      log_line(out, "[orvelle] tray backend '" + name + "' unavailable: " + error);
      if (failures) failures->push_back({name, error});
    }
    return backend;
  };
  auto take = [&](const std::string& name, std::shared_ptr<TrayBackend> backend) {
    set_env(kTrayBackendVar, name);
    if (loaded) *loaded = std::move(backend);
    return std::optional<std::string>(name);
  };

  const std::optional<std::string> preferred = get_env(kTrayBackendVar);
  if (system == TraySystem::windows) {
    const std::string candidate = preferred ? *preferred : "win32";
    if (auto backend = attempt(candidate)) return take(candidate, std::move(backend));
    unset_env(kTrayBackendVar);
    return std::nullopt;
  }

  // The user's own choice is taken whenever it loads, host or not.
  std::set<std::string> tried;
  if (preferred && !preferred->empty()) {
    tried.insert(*preferred);
    if (auto backend = attempt(*preferred)) return take(*preferred, std::move(backend));
  }
  // The system's GTK is what the GTK back ends link against, so nothing needs to be made
  // reachable for them first.
  std::vector<std::string> order;
  const std::string desktop = text::lower(env_or_empty("XDG_CURRENT_DESKTOP"));
  const std::string session = text::lower(env_or_empty("XDG_SESSION_TYPE"));
  if (desktop.find("gnome") != std::string::npos || session == "wayland")
    order = {"appindicator", "gtk", "xorg"};
  else
    order = {"xorg", "appindicator", "gtk"};

  // The first whose host runs; else the first that loads at all, which shows its icon once its
  // host starts (at log-in the panel often comes up after the agent).
  std::optional<std::string> waiting_name;
  std::shared_ptr<TrayBackend> waiting;
  for (const std::string& name : order) {
    if (!tried.insert(name).second) continue;
    std::shared_ptr<TrayBackend> backend = attempt(name);
    if (!backend) continue;
    if (host_running(*backend)) return take(name, std::move(backend));
    if (!waiting) {
      waiting_name = name;
      waiting = std::move(backend);
    }
  }
  if (waiting) {
    if (desktop.find("gnome") != std::string::npos && session == "wayland") {
      // Not a panel that starts late: GNOME has no tray until an extension gives it one.
      const std::string line = gnome_without_tray();
      log_line(out, "[orvelle] tray: " + line);
      std::ostringstream quiet;  // the line above says it already
      notify("Orvelle Agent: no tray icon", line, quiet);
    } else {
      log_line(out, "[orvelle] no tray host runs yet: the '" + *waiting_name +
                        "' icon shows as soon as one starts");
    }
    return take(*waiting_name, std::move(waiting));
  }
  unset_env(kTrayBackendVar);
  return std::nullopt;
}

bool tray_available(TraySystem system, const TrayBackendLoader& load, std::ostream& out,
                    std::string* missing_package) {
  const std::optional<std::string> preferred = get_env(kTrayBackendVar);
  unset_env(kTrayBackendVar);
  bool found = false;
  std::vector<TrayFailure> failures;
  try {
    found = _pick_backend(system, load, out, nullptr, &failures).has_value();
  } catch (...) {
    found = false;
  }
  // The user's choice comes back; without one, the probe's winner stays for run() to try first.
  if (preferred) set_env(kTrayBackendVar, *preferred);
  if (missing_package) {
    // The package is worth naming only when its library is what failed to load: GLib's, which
    // the StatusNotifierItem back end speaks D-Bus through.
    missing_package->clear();
    for (const TrayFailure& f : failures)
      if (system != TraySystem::windows && f.backend == "appindicator" &&
          (f.error.find("libgio-2.0.so") != std::string::npos ||
           f.error.find("libglib-2.0.so") != std::string::npos))
        *missing_package = tray_package_name();
  }
  return found;
}

std::string gnome_without_tray() {
  return "GNOME shows no tray icons without the AppIndicator extension (install "
         "gnome-shell-extension-appindicator and enable it); tracking goes on, and "
         "`orvelle-agent private on|off`, `logout` and `quit` do what the icon's menu would";
}

std::string tray_method(TraySystem system, const TrayBackendLoader& load) {
  const std::optional<std::string> preferred = get_env(kTrayBackendVar);
  std::ostringstream quiet;
  std::shared_ptr<TrayBackend> backend;
  std::vector<TrayFailure> failures;
  std::optional<std::string> name;
  try {
    name = _pick_backend(system, load, quiet, &backend, &failures);
  } catch (...) {
    failures.push_back({"", describe_current()});
  }
  if (preferred) {
    set_env(kTrayBackendVar, *preferred);
  } else {
    unset_env(kTrayBackendVar);
  }
  if (name && backend) {
    if (host_running(*backend)) return *name + " (a tray host is running)";
    const std::string desktop = text::lower(env_or_empty("XDG_CURRENT_DESKTOP"));
    if (desktop.find("gnome") != std::string::npos &&
        text::lower(env_or_empty("XDG_SESSION_TYPE")) == "wayland") {
      return "no method: " + gnome_without_tray();
    }
    return *name + " (no tray host runs yet: the icon shows when one starts)";
  }
  std::string why = "no tray back end loads";
  if (!failures.empty()) {
    why += ": ";
    for (size_t i = 0; i < failures.size(); ++i) {
      if (i) why += "; ";
      why += failures[i].backend.empty() ? failures[i].error
                                         : failures[i].backend + ": " + failures[i].error;
    }
  }
  return "no method: " + why;
}

std::string no_tray_backend_message(TraySystem system) {
  if (system == TraySystem::windows)
    return "No system-tray backend available on Windows.\n"
           "Install: nothing for the built-in \"win32\" tray; it needs an interactive desktop "
           "session whose shell (explorer.exe) shows the taskbar's notification area, and "
           "TRAY_BACKEND unset or set to win32. Run with --no-tray to track without the icon.";
  return "No system-tray backend available on this Ubuntu session.\n"
         "Try an X11 session, or install:\n"
         "  sudo apt install libglib2.0-0 libgtk-3-0 libnotify-bin\n"
         "On GNOME you may need:\n"
         "  sudo apt install gnome-shell-extension-appindicator";
}

// ---- the tray -----------------------------------------------------------------------------------

// The live icon: the back end showing it and the menu it was given last (touched on the tray's
// thread only), whose actions a chosen row runs.
struct AgentTray::Icon {
  std::shared_ptr<TrayBackend> backend;
  TrayMenu menu;
};

namespace {

// The toolkit's copy of a menu: the texts must live until the call that passes them returns.
struct PluginMenu {
  std::vector<OrvelleTrayEntry> entries;
  explicit PluginMenu(const TrayMenu& menu) {
    entries.reserve(menu.size());
    for (const TrayMenuEntry& e : menu) {
      OrvelleTrayEntry c{};
      c.text = e.separator() ? nullptr : e.text.c_str();
      c.enabled = !e.enabled || e.enabled();
      c.checkable = e.checked ? 1 : 0;
      c.checked = e.checked && e.checked();
      c.is_default = e.is_default;
      entries.push_back(c);
    }
  }
};

OrvelleTrayImage plugin_image(const RgbaImage& image) {
  return OrvelleTrayImage{image.width, image.height, image.pixels.data()};
}

}  // namespace

// One thread that runs the actions handed to it in order, and finishes them before it goes.
class AgentTray::Worker {
 public:
  explicit Worker(std::ostream& log) : log_(log), thread_([this] { serve(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(std::function<void()> action) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(action));
    }
    wake_.notify_one();
  }

 private:
  void serve() {
    set_current_thread_name("orvelle-tray-act");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to do
      std::function<void()> action = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // Nothing may end the thread; a failed action is reported like a failed loop task.
      Agent::_safe(log_, "tray action", action);
      lock.lock();
    }
  }

  std::ostream& log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything it uses is there
};

AgentTray::AgentTray(Agent& agent, TrayBackendLoader load, TraySystem system)
    : agent_(agent), load_(std::move(load)), system_(system) {}

AgentTray::~AgentTray() {
  // No redraw may start once the tray is going; an action under way still ends its request.
  subscription_ = {};
  icon_ready_.store(false);
  worker_.reset();
}

void AgentTray::in_background(std::function<void()> action) {
  if (!worker_) worker_ = std::make_unique<Worker>(agent_.log_stream());
  worker_->post(std::move(action));
}

void AgentTray::log(const std::string& line) const {
  log_line(agent_.log_stream(), line);
}

Rgb AgentTray::_status_color() const {
  return orvelle::_status_color(agent_.status());
}

std::string AgentTray::_title() const {
  return orvelle::_title(agent_.status(), _backend);
}

TrayMenu AgentTray::_rebuild_menu() {
  const AgentStatus s = agent_.status();
  const Policy& p = s.policy;
  const char* state = s.idle.user_offline ? "Offline (idle)"
                      : p.private_active  ? "Private Time ON"
                      : p.online          ? "Tracking"
                                          : "Offline";
  std::string role = "Role: " + (p.role.empty() ? std::string(kDash) : p.role);
  if (p.online) role += std::string(" \u00b7 Shots ") + (p.shots_enabled ? "ON" : "OFF");

  // Rows without a real action still get one: some toolkits drop rows that have none.
  const auto noop = [] {};
  TrayMenu menu;
  menu.push_back({std::string("Status: ") + state, noop, {}, {}, false});
  menu.push_back({"User: " + who(p, kDash), noop, {}, {}, false});
  menu.push_back({"Org: " + (p.company_name.empty() ? std::string(kDash) : p.company_name),
                  noop,
                  {},
                  {},
                  false});
  menu.push_back({role, noop, {}, {}, false});
  menu.push_back({now_row(s.last_app, s.last_title), noop, {}, {}, false});
  menu.push_back({});
  menu.push_back({"Private Time", [this] { in_background([this] { _toggle_private(); }); },
                  [this] { return agent_.private_(); },
                  [this] { return agent_.private_allowed() || agent_.private_(); }, false});
  menu.push_back({"Open My Day",
                  [this] { _open_dashboard(); },
                  {},
                  {},
                  _backend == "gtk" || _backend == "xorg"});
  menu.push_back({"Sync now", [this] { in_background([this] { _flush_now(); }); }, {}, {}, false});
  // Only while the desktop waits for the user's word on screenshots (GNOME asks once): the
  // question shows to a user who is at the desktop, as one who clicked here is.
  if (s.shots_need_permission) {
    menu.push_back({"Allow Screenshots…",
                    [this] { in_background([this] { agent_.ask_screenshot_permission(); }); },
                    {},
                    {},
                    false});
  }
  menu.push_back({});
  menu.push_back({"Sign out", [this] { _sign_out(); }, {}, {}, false});
  menu.push_back({"Quit", [this] { _quit(); }, {}, {}, false});
  return menu;
}

void AgentTray::_toggle_private() {
  const bool want = !agent_.private_();
  const std::optional<Json> reply = agent_.client().set_private(want);
  if (!reply) {
    log("[orvelle] could not toggle Private Time");
    return;
  }
  agent_.set_private(counts_as_set(json_member(*reply, "active")));
  agent_.refresh_server_policy();
  refresh_ui();
}

void AgentTray::_open_dashboard() {
  // Whether a browser opens is not followed up: there is nothing the tray could do about it.
  (void)open_in_browser(dashboard_url(agent_.config().server_url));
}

void AgentTray::_flush_now() {
  // Once the loop has stopped (a signal ends it while the icon stays) its buffer is closed.
  if (!agent_.status().running) {
    log("[orvelle] tray sync: the agent has stopped; nothing was sent");
    return;
  }
  const SyncCounts sent = agent_.flush();
  log(fmt::format("[orvelle] tray sync: {} activities, {} screenshots", sent.activities,
                  sent.screenshots));
  refresh_ui();
}

void AgentTray::_sign_out() {
  agent_.clear_token();
  log("[orvelle] signed out \u2014 relaunch to sign in again");
  _quit();
}

void AgentTray::_quit() {
  agent_.stop();
  if (icon_ready_.load()) _icon->backend->api->stop();
}

void AgentTray::refresh_ui() {
  if (!icon_ready_.load()) return;
  // One redraw pending is enough: it reads the state when it runs.
  if (redraw_queued_.exchange(true)) return;
  auto trampoline = [](void* self) { static_cast<AgentTray*>(self)->redraw(); };
  if (!_icon->backend->api->post(trampoline, this)) redraw_queued_.store(false);
}

void AgentTray::redraw() {
  redraw_queued_.store(false);
  if (!icon_ready_.load()) return;
  if (agent_.quit_requested()) {
    _quit();
    return;
  }
  const OrvelleTrayPlugin* api = _icon->backend->api;
  char error[512] = "";
  try {
    const AgentStatus s = agent_.status();
    const RgbaImage image = tray_icon(orvelle::_status_color(s), s.policy.private_active);
    const OrvelleTrayImage picture = plugin_image(image);
    if (!api->set_image(&picture, error, sizeof error)) tray_error(error);
    if (!api->set_tooltip(orvelle::_title(s, _backend).c_str(), error, sizeof error))
      tray_error(error);
    TrayMenu menu = _rebuild_menu();
    const PluginMenu entries(menu);
    if (!api->set_menu(entries.entries.data(), entries.entries.size(), error, sizeof error))
      tray_error(error);
    _icon->menu = std::move(menu);
    if (!api->update_menu(error, sizeof error)) tray_error(error);
  } catch (...) {
    log("[orvelle] tray refresh failed: " + describe_current());
  }
}

void AgentTray::run(const std::function<void()>& on_ready) {
  std::shared_ptr<TrayBackend> backend;
  const std::optional<std::string> name =
      _pick_backend(system_, load_, agent_.log_stream(), &backend);
  if (!name) tray_error(no_tray_backend_message(system_));
  _backend = *name;
  log("[orvelle] tray backend=" + _backend);
  if (_backend == "appindicator") log("[orvelle] tip: left-click the ORV tray icon for the menu");

  auto icon = std::make_shared<Icon>();
  icon->backend = backend;
  // The Private marker first shows at the next refresh.
  const RgbaImage image = tray_icon(_status_color(), false);
  const OrvelleTrayImage picture = plugin_image(image);
  icon->menu = _rebuild_menu();
  const PluginMenu entries(icon->menu);
  const OrvelleTrayHandler handler{this, [](void* self, size_t index) {
                                     auto* tray = static_cast<AgentTray*>(self);
                                     tray->activate(index);
                                   }};
  char error[512] = "";
  if (!backend->api->create("orvelle", &picture, _title().c_str(), entries.entries.data(),
                            entries.entries.size(), handler, error, sizeof error))
    tray_error(error);
  _icon = std::move(icon);
  icon_ready_.store(true);
  subscription_ = agent_.on_status_change([this] { refresh_ui(); });

  if (on_ready) on_ready();
  const int ran = backend->api->run(error, sizeof error);
  subscription_ = {};
  icon_ready_.store(false);
  if (!ran) tray_error(error);
}

void AgentTray::activate(size_t index) {
  if (!_icon || index >= _icon->menu.size()) return;
  // Copied: the action may lead to a new menu.
  const std::function<void()> action = _icon->menu[index].action;
  if (!action) return;
  // Nothing may escape into the toolkit; a failed action is reported like a failed loop task.
  Agent::_safe(agent_.log_stream(), "tray action", action);
}

}  // namespace orvelle
