// A GNOME desktop of the test's own: a headless gnome-shell (Wayland, no Xwayland) with virtual
// monitors, on a private session bus and a private system bus, its runtime directory, HOME and
// settings in a private temporary directory. The test chooses which shell extensions are in the
// user's extension folder and which of them the settings enable before the shell starts.
//
// gnome-shell runs as the same unprivileged user as the sway harness (orvelle-wl when the test is
// root), and so do both buses and every program started here: the shell and the programs that
// talk to it see one ordinary user's session, as on a real desktop. Only the test itself talks to
// the session bus as root, over a GDBus connection of its own (the session bus lets root in for
// that): the pointer is moved through a Mutter remote desktop session, which lives only as long as
// the connection that made it, so it cannot be one `gdbus call`.
//
// GNOME Shell crashes without a system bus, so the private one is there for it; nothing answers
// on it but the bus itself (no logind, no polkit), which the shell survives with a few warnings.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"
#include "support/wayland_desktop.h"

namespace orvelle::testing {

// A GVariant the holder owns (a reference taken, sunk if it was floating).
struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using OwnedVariant = std::unique_ptr<GVariant, GVariantUnref>;

// A GVariant in GVariant text form, as gdbus prints it.
inline std::string variant_text(GVariant* v) {
  if (!v) return "";
  gchar* text = g_variant_print(v, TRUE);
  std::string out = text;
  g_free(text);
  return out;
}

struct GnomeOptions {
  // The monitors' sizes, in order: the shell's virtual monitors, side by side.
  std::vector<std::pair<int, int>> monitors{{1280, 720}, {1024, 768}};
  // Extension folders (each named after its uuid) copied into the user's extension folder.
  std::vector<std::filesystem::path> install{};
  // The uuids in org.gnome.shell enabled-extensions when the shell starts.
  std::vector<std::string> enable{};
  // A PipeWire daemon and its session manager (wireplumber) on the session, started before the
  // shell: what Mutter's screen cast streams through. Off unless a test needs it, as it costs
  // every start a few hundred milliseconds.
  bool pipewire = false;
};

// Signals of one interface on the session bus, collected from the moment the watch is made.
class SignalWatch {
 public:
  struct Signal {
    std::string sender, path, name;
    OwnedVariant args;
  };

  SignalWatch(GDBusConnection* bus, const std::string& interface, const std::string& path)
      : bus_(bus), context_(g_main_context_new()) {
    // The callbacks run in the context that was the thread's default when subscribing: this one,
    // iterated only by next(), so nothing arrives behind the test's back.
    g_main_context_push_thread_default(context_);
    id_ = g_dbus_connection_signal_subscribe(bus_, nullptr, interface.c_str(), nullptr,
                                             path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                             &SignalWatch::received, this, nullptr);
    g_main_context_pop_thread_default(context_);
    // The match rule is sent to the bus without waiting; a call answered after it tells that the
    // bus has it, the bus handling one connection's messages in order.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  ~SignalWatch() {
    g_dbus_connection_signal_unsubscribe(bus_, id_);
    // Callbacks already queued in the context are dropped with it.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The next signal not taken yet; nullopt when none comes within `limit`.
  std::optional<Signal> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    eventually(
        [&] {
          while (g_main_context_iteration(context_, FALSE)) {
          }
          return !queue_.empty();
        },
        limit);
    if (queue_.empty()) return std::nullopt;
    Signal s = std::move(queue_.front());
    queue_.pop_front();
    return s;
  }

 private:
  static void received(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                       const gchar* name, GVariant* args, gpointer self) {
    static_cast<SignalWatch*>(self)->queue_.push_back(
        {sender ? sender : "", path, name, OwnedVariant(g_variant_ref(args))});
  }

  GDBusConnection* bus_;
  GMainContext* context_;
  guint id_ = 0;
  std::deque<Signal> queue_;
};

class GnomeSession : public wl_detail::UserSession {
 public:
  // Why a GNOME session cannot be started here ("" when it can): what a test skips with.
  static std::string missing() {
    for (const char* program : {"gnome-shell", "dbus-daemon", "gdbus", "gsettings"})
      if (!program_installed(program)) return std::string(program) + " is not installed";
    if (::geteuid() == 0 && !program_installed("setpriv")) return "setpriv is not installed";
    return "";
  }

  static std::unique_ptr<GnomeSession> start(GnomeOptions options = {}) {
    return std::unique_ptr<GnomeSession>(new GnomeSession(std::move(options)));
  }

  ~GnomeSession() override {
    stop_started();
    if (bus_) {
      if (!pointer_session_.empty())
        call_sync("org.gnome.Mutter.RemoteDesktop", pointer_session_,
                  "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    // The shell before the buses it is connected to; the session bus goes with the services it
    // started (they stay in its process group).
    if (shell_) shell_->stop();
    if (wireplumber_) wireplumber_->stop();
    if (pipewire_) pipewire_->stop();
    if (session_bus_) session_bus_->stop();
    if (system_bus_) system_bus_->stop();
  }

  // A program run as the session's user (UserSession::run). `gnome-extensions` does not ask the
  // shell itself but the org.gnome.Shell.Extensions service, a program of its own that the bus
  // starts on demand and that forwards to the shell; the tool never starts it, and while nobody
  // owns that name `enable` quietly edits the settings instead and `list` prints nothing. So that
  // service is started, and answering, before the tool runs. It is not started with the session:
  // its toolkit asks the desktop portal for settings, which would start the portal in every test.
  RunResult run(const std::vector<std::string>& argv,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                const std::map<std::string, std::string>& extra = {}) const {
    if (!argv.empty() && argv[0] == "gnome-extensions" &&
        !eventually([&] { return extensions_service_knows(kMarker); }, std::chrono::seconds(20))) {
      RunResult failed;
      failed.err = "org.gnome.Shell.Extensions did not answer: " + service_error_;
      return failed;
    }
    return UserSession::run(argv, limit, extra);
  }

  // Whether the shell is up, answering and out of the overview; error() and log() tell why not.
  bool running() const { return running_ && shell_ && shell_->running(); }
  std::string log() const { return read_file(dir_ / "gnome-shell.log"); }
  pid_t shell_pid() const { return shell_ ? shell_->pid() : -1; }

  // The folder the shell loads the user's extensions from.
  std::filesystem::path extensions_dir() const {
    return home_ / ".local/share/gnome-shell/extensions";
  }

  // What a program of this session (the agent, run as user()) needs in its environment. DISPLAY
  // and WAYLAND_SOCKET must be unset besides (WaylandSession::unset_variables()).
  std::map<std::string, std::string> env() const override {
    std::map<std::string, std::string> e{
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"HOME", home_.string()},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"XDG_DATA_HOME", (home_ / ".local/share").string()},
        {"XDG_CACHE_HOME", (home_ / ".cache").string()},
        {"XDG_STATE_HOME", (home_ / ".local/state").string()},
        {"DBUS_SESSION_BUS_ADDRESS", session_address()},
        {"DBUS_SYSTEM_BUS_ADDRESS", system_address()},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"XDG_SESSION_DESKTOP", "gnome"},
    };
    if (!wayland_display_.empty()) e["WAYLAND_DISPLAY"] = wayland_display_;
    return e;
  }

  // The test's own connection to the session bus (see the top of this file); null until the
  // session bus is up.
  GDBusConnection* bus() const { return bus_; }

  // A method call over bus(); its reply, null on an error (told in `error` when given). The bus
  // starts no service for it unless `flags` say so.
  // `params` may be floating and is consumed.
  OwnedVariant call_sync(const std::string& dest, const std::string& path,
                         const std::string& interface, const std::string& method, GVariant* params,
                         std::string* error = nullptr,
                         GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NO_AUTO_START) const {
    if (!bus_) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      if (error) *error = "no session bus";
      return nullptr;
    }
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, dest.c_str(), path.c_str(), interface.c_str(), method.c_str(), params, nullptr,
        flags, 10000, nullptr, &e);
    if (e) {
      if (error) *error = e->message;
      g_error_free(e);
    }
    return OwnedVariant(reply);
  }

  // Whether `name` has an owner on the session bus.
  bool name_has_owner(const std::string& name) const {
    const OwnedVariant r =
        call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean has = FALSE;
    if (r) g_variant_get(r.get(), "(b)", &has);
    return has;
  }

  // org.gnome.Shell.Extensions.GetExtensionInfo: the a{sv} the shell answers (empty for an
  // extension it does not know), as GVariant texts by key; nullopt when the call fails.
  std::optional<std::map<std::string, std::string>> extension_info(const std::string& uuid) const {
    const OwnedVariant r =
        call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                  "GetExtensionInfo", g_variant_new("(s)", uuid.c_str()));
    if (!r) return std::nullopt;
    std::map<std::string, std::string> info;
    GVariantIter* iter = nullptr;
    g_variant_get(r.get(), "(a{sv})", &iter);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(iter, "{&sv}", &key, &value)) {
      info[key] = variant_text(value);
      g_variant_unref(value);
    }
    g_variant_iter_free(iter);
    return info;
  }

  // Copies an extension folder into the user's extension folder now, as `gnome-extensions
  // install` or a package would, while the shell runs.
  bool install_extension(const std::filesystem::path& source) const {
    std::error_code ec;
    std::filesystem::create_directories(extensions_dir(), ec);
    const std::filesystem::path target = extensions_dir() / source.filename();
    std::filesystem::copy(source, target, std::filesystem::copy_options::recursive, ec);
    return !ec && give_to_user(home_ / ".local/share/gnome-shell");
  }

  // Shows or leaves the overview; true once the shell says it is in that state.
  bool set_overview(bool active) const {
    return eventually(
        [&] {
          const std::optional<bool> now = overview_active();
          if (now == active) return true;
          if (now)
            call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                      "Set",
                      g_variant_new("(ssv)", "org.gnome.Shell", "OverviewActive",
                                    g_variant_new_boolean(active)));
          return false;
        },
        std::chrono::seconds(20));
  }
  std::optional<bool> overview_active() const {
    const OwnedVariant r =
        call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"));
    if (!r) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(r.get(), "(v)", &value);
    const bool active = g_variant_get_boolean(value);
    g_variant_unref(value);
    return active;
  }

  // Moves the pointer by (dx, dy) as an input device would, through a Mutter remote desktop
  // session made on first use: what resets the session's idle time.
  bool move_pointer(double dx = 10, double dy = 10) {
    if (pointer_session_.empty()) {
      const OwnedVariant made =
          call_sync("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                    "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, &error_);
      if (!made) return false;
      const gchar* path = nullptr;
      g_variant_get(made.get(), "(&o)", &path);
      const std::string session = path;
      if (!call_sync("org.gnome.Mutter.RemoteDesktop", session,
                     "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, &error_))
        return false;
      pointer_session_ = session;
    }
    return call_sync("org.gnome.Mutter.RemoteDesktop", pointer_session_,
                     "org.gnome.Mutter.RemoteDesktop.Session", "NotifyPointerMotionRelative",
                     g_variant_new("(dd)", dx, dy), &error_) != nullptr;
  }

  // How long the session has had no input, as org.gnome.Mutter.IdleMonitor says (ms).
  std::optional<uint64_t> idle_time() const {
    const OwnedVariant r =
        call_sync("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                  "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr);
    if (!r) return std::nullopt;
    guint64 ms = 0;
    g_variant_get(r.get(), "(t)", &ms);
    return ms;
  }

 private:
  explicit GnomeSession(GnomeOptions options) : UserSession("orvelle-gnome") {
    if (const std::string why = missing(); !why.empty()) {
      error_ = why;
      return;
    }
    if (!make_home({".config", ".local/share", ".local/state", ".cache"})) return;
    for (const auto& source : options.install)
      if (!install_extension(source)) {
        error_ = "cannot install " + source.string();
        return;
      }
    if (!install_marker()) return;
    enabled_installed_.clear();
    for (const auto& source : options.install)
      for (const auto& uuid : options.enable)
        if (source.filename() == uuid) enabled_installed_.push_back(uuid);

    if (!start_buses() || !write_settings(options)) return;
    if (options.pipewire && !start_pipewire()) return;
    // Now and then (once in some tens of starts here) GNOME Shell 43 crashes while it starts, in a
    // thread of its own (dconf's worker) before it has loaded any extension. A shell that died
    // before it was up gets one more start; its log is kept beside the new one.
    if (!start_shell(options)) {
      if (!shell_ || shell_->running()) return;
      shell_.reset();
      std::error_code ec;
      std::filesystem::rename(dir_ / "gnome-shell.log", dir_ / "gnome-shell-crashed.log", ec);
      for (const auto& entry : std::filesystem::directory_iterator(runtime_, ec))
        if (entry.path().filename().string().rfind("wayland-", 0) == 0)
          std::filesystem::remove(entry.path(), ec);
      wayland_display_.clear();
      if (!start_shell(options)) return;
    }
    if (!extensions_loaded()) return;
    running_ = set_overview(false);
    if (!running_) error_ = "the shell did not leave the overview;\nits log:\n" + log();
  }

  // An extension of the harness's own in the user's folder, never enabled: the shell reads the
  // user's extension folder in one pass after its D-Bus interface is up, so an extension installed
  // (or a state asked for) before that pass is seen differently from one installed after it. The
  // marker's entry in the shell's list tells that the pass is over.
  static constexpr char kMarker[] = "orvelle-harness-ready@orvelle.test";
  bool install_marker() {
    std::error_code ec;
    const std::filesystem::path dir = extensions_dir() / kMarker;
    std::filesystem::create_directories(dir, ec);
    std::ofstream(dir / "metadata.json")
        << R"({"uuid": ")" << kMarker << R"(", "name": "Harness marker", "description": )"
        << R"("Tells the test harness that the shell has read this folder", "shell-version": )"
        << R"(["43", "44", "45", "46", "47", "48", "49", "50"]})" << "\n";
    if (ec || !std::filesystem::exists(dir / "metadata.json") ||
        !give_to_user(home_ / ".local/share/gnome-shell")) {
      error_ = "cannot write the harness's marker extension";
      return false;
    }
    return true;
  }

  // Up for a test once the shell has read the user's extension folder (the marker is known) and
  // has tried to enable every extension the settings enable (none is left "initialized", state 6).
  bool extensions_loaded() {
    const auto known = [&](const std::string& uuid) {
      const auto info = extension_info(uuid);
      return info && info->count("state") && std::stod(info->at("state")) != 6;
    };
    const bool loaded = eventually(
        [&] {
          if (!shell_->running()) return true;
          const auto marker = extension_info(kMarker);
          if (!marker || marker->empty()) return false;
          for (const auto& uuid : enabled_installed_)
            if (!known(uuid)) return false;
          return true;
        },
        std::chrono::seconds(30));
    if (loaded && shell_->running()) return true;
    error_ = "gnome-shell did not finish loading its extensions;\nits log:\n" + log();
    return false;
  }

  // Whether the org.gnome.Shell.Extensions service (started by the bus on this call) lists
  // `uuid`.
  bool extensions_service_knows(const std::string& uuid) const {
    const OwnedVariant reply =
        call_sync("org.gnome.Shell.Extensions", "/org/gnome/Shell/Extensions",
                  "org.gnome.Shell.Extensions", "GetExtensionInfo",
                  g_variant_new("(s)", uuid.c_str()), &service_error_, G_DBUS_CALL_FLAGS_NONE);
    if (!reply || !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(a{sv})"))) return false;
    const OwnedVariant info(g_variant_get_child_value(reply.get(), 0));
    return g_variant_n_children(info.get()) > 0;
  }

  std::string system_address() const {
    return "unix:path=" + (runtime_ / "system_bus_socket").string();
  }
  std::string session_address() const { return "unix:path=" + (runtime_ / "bus").string(); }

  // Both buses, each a dbus-daemon of the user's with a configuration of the test's own: the
  // system one lets anything through (the shell only needs it there), the session one is the
  // standard session bus (services started on demand from the usual folders) that root may join.
  bool start_buses() {
    system_bus_ = start_bus_daemon("system", system_address());
    session_bus_ = start_bus_daemon("session", session_address());
    GError* e = nullptr;
    eventually(
        [&] {
          if (!system_bus_->running() || !session_bus_->running()) return true;
          if (!std::filesystem::exists(runtime_ / "system_bus_socket")) return false;
          if (e) g_clear_error(&e);
          bus_ = g_dbus_connection_new_for_address_sync(
              session_address().c_str(),
              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, &e);
          return bus_ != nullptr;
        },
        std::chrono::seconds(10));
    if (bus_) {
      // The test decides when it is done with the connection, not the bus going away.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      return true;
    }
    error_ = std::string("the private buses did not come up") +
             (e ? ": " + std::string(e->message) : "") + "\n" + read_file(dir_ / "system-bus.log") +
             read_file(dir_ / "session-bus.log");
    if (e) g_error_free(e);
    return false;
  }

  // pipewire, then wireplumber once the daemon's socket is there; up once wireplumber has joined
  // the daemon (the daemon lists it as a client), so the shell finds a daemon whose streams get
  // linked.
  bool start_pipewire() {
    for (const char* program : {"pipewire", "wireplumber", "pw-cli"})
      if (!program_installed(program)) {
        error_ = std::string(program) + " is not installed";
        return false;
      }
    pipewire_ = std::make_unique<UserProcess>(wl_detail::as_account(account_, {"pipewire"}),
                                              environment({}), dir_ / "pipewire.log");
    const bool socket = eventually(
        [&] {
          std::error_code ec;
          return !pipewire_->running() || std::filesystem::exists(runtime_ / "pipewire-0", ec);
        },
        std::chrono::seconds(10));
    if (!socket || !pipewire_->running()) {
      error_ = "pipewire did not come up;\nits log:\n" + read_file(dir_ / "pipewire.log");
      return false;
    }
    wireplumber_ = std::make_unique<UserProcess>(wl_detail::as_account(account_, {"wireplumber"}),
                                                 environment({}), dir_ / "wireplumber.log");
    const bool joined = eventually(
        [&] {
          if (!wireplumber_->running()) return true;
          const RunResult r = run({"pw-cli", "ls", "Client"});
          // Its client is named "WirePlumber" (and "WirePlumber [export]").
          return r.status == 0 && r.out.find("WirePlumber") != std::string::npos;
        },
        std::chrono::seconds(15));
    if (!joined || !wireplumber_->running()) {
      error_ = "wireplumber did not come up;\nits log:\n" + read_file(dir_ / "wireplumber.log");
      return false;
    }
    return true;
  }

  // The user's settings, written through dconf as the user before the shell reads them: the
  // extensions to enable, and no screen lock (the shell disables extensions while locked).
  bool write_settings(const GnomeOptions& options) {
    std::string list = "[";
    for (size_t i = 0; i < options.enable.size(); ++i)
      list += (i ? ", '" : "'") + options.enable[i] + "'";
    list += "]";
    const std::vector<std::vector<std::string>> settings{
        {"org.gnome.shell", "enabled-extensions", list},
        {"org.gnome.desktop.screensaver", "lock-enabled", "false"},
        {"org.gnome.desktop.session", "idle-delay", "uint32 0"},
    };
    for (const auto& s : settings) {
      const RunResult r = run({"gsettings", "set", s[0], s[1], s[2]});
      if (r.status != 0) {
        error_ = "gsettings set " + s[0] + " " + s[1] + " failed: " + r.err;
        return false;
      }
    }
    return true;
  }

  bool start_shell(const GnomeOptions& options) {
    std::vector<std::string> argv{"gnome-shell", "--headless", "--wayland", "--no-x11"};
    for (const auto& [w, h] : options.monitors)
      argv.insert(argv.end(), {"--virtual-monitor", std::to_string(w) + "x" + std::to_string(h)});
    shell_ = std::make_unique<UserProcess>(wl_detail::as_account(account_, argv), environment({}),
                                           dir_ / "gnome-shell.log");
    if (!shell_->started()) {
      error_ = "gnome-shell did not start";
      return false;
    }
    // Up once its Wayland socket is there, its own interface answers on the session bus (it
    // takes the name before it exports its objects) and it has logged the end of its startup
    // animation (the overview opening). Leaving the overview before that end leaves the shell
    // in a state where newly mapped windows no longer get the focus.
    std::map<pid_t, std::chrono::steady_clock::time_point> forks;
    const bool up = eventually(
        [&] {
          if (!shell_->running()) return true;
          release_stuck_spawn(forks);
          if (wayland_display_.empty()) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(runtime_, ec)) {
              const std::string name = entry.path().filename().string();
              if (name.rfind("wayland-", 0) == 0 && entry.is_socket(ec)) wayland_display_ = name;
            }
          }
          return !wayland_display_.empty() && overview_active().has_value() &&
                 log().find("GNOME Shell started at") != std::string::npos;
        },
        std::chrono::seconds(30));
    if (up && shell_->running()) return true;
    error_ = "gnome-shell did not come up (Wayland display '" + wayland_display_ +
             "');\nits log:\n" + log();
    return false;
  }

  // GNOME Shell 43 starts ibus-daemon (when systemd does not) with GLib.spawn_async and a
  // JavaScript child setup function: JavaScript run in the forked child of a process with many
  // threads, which now and then blocks for good on a lock another thread held at the fork. The
  // shell then waits forever for the child's exec and never finishes starting. A child of the
  // shell still running the shell's own program after a few seconds is such a child (a good one
  // has exec'd or failed within microseconds); killing it lets the shell read the end of its
  // pipe and go on, the daemon merely not started. `seen` keeps when each was first seen.
  void release_stuck_spawn(std::map<pid_t, std::chrono::steady_clock::time_point>& seen) const {
    const pid_t shell = shell_->pid();
    std::error_code ec;
    const auto program =
        std::filesystem::read_symlink("/proc/" + std::to_string(shell) + "/exe", ec);
    if (ec) return;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file(entry.path() / "stat");
      // pid (comm) state ppid ...: the command may hold spaces and parentheses, the last ')' not.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      std::error_code link_ec;
      if (parent != shell ||
          std::filesystem::read_symlink(entry.path() / "exe", link_ec) != program)
        continue;
      const pid_t child = static_cast<pid_t>(std::stol(name));
      const auto now = std::chrono::steady_clock::now();
      const auto first = seen.emplace(child, now).first->second;
      if (now - first < std::chrono::seconds(3)) continue;
      ::kill(child, SIGKILL);
      std::ofstream(dir_ / "gnome-shell.log", std::ios::app)
          << "[test harness] killed the shell's child " << child
          << ", stuck between its fork and its exec\n";
    }
  }

  std::string wayland_display_;
  // The uuids that are both installed and enabled when the shell starts.
  std::vector<std::string> enabled_installed_;
  // Why org.gnome.Shell.Extensions did not answer the last time it was asked.
  mutable std::string service_error_;
  std::unique_ptr<UserProcess> system_bus_, session_bus_, shell_, pipewire_, wireplumber_;
  GDBusConnection* bus_ = nullptr;
  std::string pointer_session_;
  bool running_ = false;
};

// A native Wayland window on the GNOME session (mutter gives a newly mapped window the focus).
using GnomeTestWindow = SessionTestWindow<GnomeSession>;

}  // namespace orvelle::testing

// Skips the test, saying why, when a headless GNOME session cannot run here.
#define SKIP_WITHOUT_GNOME()                                                             \
  if (const std::string why = ::orvelle::testing::GnomeSession::missing(); !why.empty()) \
  GTEST_SKIP() << why
