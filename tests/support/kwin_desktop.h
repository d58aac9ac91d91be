// A KDE Plasma desktop of the test's own: a headless KWin 5 (kwin_wayland --virtual, software
// rendering, two outputs side by side, XWayland on request) on a private session bus, its
// runtime directory, HOME and settings in a private temporary directory. The test chooses which
// .desktop files the user's applications folder holds: KDE's service cache (kbuildsycoca5) is
// built from them before KWin starts, as at log-in, and KWin grants restricted D-Bus interfaces
// (X-KDE-DBUS-Restricted-Interfaces) by them.
//
// KWin runs as the same unprivileged user as the sway and GNOME harnesses (orvelle-wl when the
// test is root), and so do its bus and every program started here. The installed kwin_wayland
// carries a file capability (cap_sys_resource) that a container without it refuses to exec
// (EPERM): a copy without the capability, in the session's folder, is what runs. It keeps the
// name kwin_wayland, which its Qt platform plugin checks.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"
#include "support/wayland_desktop.h"

namespace orvelle::testing {

struct KwinOptions {
  // The outputs: this many, each of this size, side by side.
  int outputs = 2;
  int width = 1280, height = 720;
  // An XWayland display for X11 programs (DISPLAY in env()).
  bool xwayland = false;
  // KWIN_WAYLAND_NO_PERMISSION_CHECKS=1: every client may bind KWin's restricted Wayland
  // interfaces. KWin 5.27 still checks ScreenShot2's callers against the .desktop files with it
  // set (tried here): only an entry grants that.
  bool no_permission_checks = false;
  // .desktop files (file name, content) in the user's applications folder.
  std::vector<std::pair<std::string, std::string>> applications{};
};

class KwinSession : public wl_detail::UserSession {
 public:
  // Why a KWin session cannot be started here ("" when it can): what a test skips with.
  static std::string missing() {
    for (const char* program : {"dbus-daemon", "gdbus", "kbuildsycoca5"})
      if (!program_installed(program)) return std::string(program) + " is not installed";
    if (::access(kInstalled, X_OK) != 0) return std::string(kInstalled) + " is not installed";
    if (::geteuid() == 0 && !program_installed("setpriv")) return "setpriv is not installed";
    return "";
  }

  static std::unique_ptr<KwinSession> start(KwinOptions options = {}) {
    return std::unique_ptr<KwinSession>(new KwinSession(std::move(options)));
  }

  ~KwinSession() override {
    stop_started();
    // KWin before the bus it is connected to; the bus goes with the services it started.
    if (kwin_) kwin_->stop();
    if (bus_) bus_->stop();
  }

  // Whether KWin is up and answering; error() and log() tell why not.
  bool running() const { return running_ && kwin_ && kwin_->running(); }
  std::string log() const { return read_file(dir_ / "kwin.log"); }

  // What a program of this session (the agent, run as user()) needs in its environment.
  // WAYLAND_SOCKET must be unset besides, and DISPLAY when the session has no XWayland
  // (WaylandSession::unset_variables()).
  std::map<std::string, std::string> env() const override {
    std::map<std::string, std::string> e{
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"HOME", home_.string()},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"XDG_DATA_HOME", (home_ / ".local/share").string()},
        {"XDG_CACHE_HOME", (home_ / ".cache").string()},
        {"XDG_STATE_HOME", (home_ / ".local/state").string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address()},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_CURRENT_DESKTOP", "KDE"},
        {"XDG_SESSION_DESKTOP", "KDE"},
        {"KDE_FULL_SESSION", "true"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"QT_QPA_PLATFORM", "wayland"},
    };
    if (!display_.empty()) e["DISPLAY"] = display_;
    return e;
  }
  // The variables a program of the session must not have.
  std::vector<std::string> unset_variables() const {
    if (display_.empty()) return WaylandSession::unset_variables();
    return {"WAYLAND_SOCKET"};
  }

  // Whether KWin has a script of that plugin name loaded (org.kde.kwin.Scripting); nullopt when
  // KWin does not answer.
  std::optional<bool> script_loaded(const std::string& plugin_name) const {
    const RunResult r = gdbus_call("org.kde.KWin", "/Scripting",
                                   "org.kde.kwin.Scripting.isScriptLoaded", {plugin_name});
    if (r.status != 0) return std::nullopt;
    return r.out.find("true") != std::string::npos;
  }

  // Runs a KWin script of the test's own once (loaded, run, unloaded): `source` is JavaScript
  // against KWin 5's scripting API. True when KWin ran it.
  bool run_script(const std::string& source) {
    const std::string name = "orvelle-test-" + std::to_string(++scripts_);
    const std::filesystem::path file = dir_ / (name + ".js");
    std::ofstream(file) << source;
    const RunResult loaded = gdbus_call("org.kde.KWin", "/Scripting",
                                        "org.kde.kwin.Scripting.loadScript", {file.string(), name});
    // "(3,)": the script's number, whose object runs it (/<n> in KWin 5, /Scripting/Script<n>
    // in 6).
    const size_t open = loaded.out.find('(');
    if (loaded.status != 0 || open == std::string::npos) return false;
    const int id = std::atoi(loaded.out.c_str() + open + 1);
    if (id < 0) return false;
    bool ran =
        gdbus_call("org.kde.KWin", "/" + std::to_string(id), "org.kde.kwin.Script.run").status ==
            0 ||
        gdbus_call("org.kde.KWin", "/Scripting/Script" + std::to_string(id),
                   "org.kde.kwin.Script.run")
                .status == 0;
    gdbus_call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting.unloadScript", {name});
    return ran;
  }

  // Gives the focus to the window of that resource class (KWin 5's scripting API).
  bool activate(const std::string& resource_class) {
    return run_script(
        "var all = workspace.clientList();\n"
        "for (var i = 0; i < all.length; ++i)\n"
        "  if (String(all[i].resourceClass) == " +
        js_string(resource_class) + ") workspace.activeClient = all[i];\n");
  }

  // What user input does to the session's idle time: KWin takes SimulateUserActivity of the
  // screen saver interface it serves as input.
  bool simulate_user_activity() const {
    return gdbus_call("org.freedesktop.ScreenSaver", "/ScreenSaver",
                      "org.freedesktop.ScreenSaver.SimulateUserActivity")
               .status == 0;
  }

 private:
  static constexpr const char* kInstalled = "/usr/bin/kwin_wayland";

  static std::string js_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  explicit KwinSession(KwinOptions options) : UserSession("orvelle-kwin") {
    if (const std::string why = missing(); !why.empty()) {
      error_ = why;
      return;
    }
    if (!make_home({".config", ".local/share/applications", ".local/state", ".cache"})) return;
    for (const auto& [name, content] : options.applications)
      std::ofstream(home_ / ".local/share/applications" / name) << content;
    // No screen locking or dimming during a test.
    std::ofstream(home_ / ".config/kscreenlockerrc") << "[Daemon]\nAutolock=false\nTimeout=0\n";
    give_to_user(home_);

    // The copy without the file capability (std::filesystem copies no extended attributes).
    std::error_code ec;
    std::filesystem::create_directory(dir_ / "bin");
    std::filesystem::copy_file(kInstalled, dir_ / "bin" / "kwin_wayland", ec);
    if (ec) {
      error_ = "cannot copy " + std::string(kInstalled) + ": " + ec.message();
      return;
    }
    if (!start_bus()) return;
    // KDE's service cache, as a log-in builds it: what KWin looks the .desktop files up in.
    const RunResult cache = run({"kbuildsycoca5", "--noincremental"}, std::chrono::seconds(60));
    if (cache.status != 0) {
      error_ = "kbuildsycoca5 failed: " + cache.err;
      return;
    }
    start_kwin(options);
  }

  std::string bus_address() const { return "unix:path=" + (runtime_ / "bus").string(); }

  bool start_bus() {
    bus_ = start_bus_daemon("session", bus_address());
    const bool up = eventually(
        [&] {
          if (!bus_->running()) return true;
          return run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                      "--object-path", "/org/freedesktop/DBus", "--method",
                      "org.freedesktop.DBus.GetId"})
                     .status == 0;
        },
        std::chrono::seconds(10));
    if (up && bus_->running()) return true;
    error_ = "the private session bus did not come up:\n" + read_file(dir_ / "session-bus.log");
    return false;
  }

  void start_kwin(const KwinOptions& options) {
    std::vector<std::string> argv{(dir_ / "bin" / "kwin_wayland").string(),
                                  "--virtual",
                                  "--socket",
                                  "wayland-0",
                                  "--output-count",
                                  std::to_string(options.outputs),
                                  "--width",
                                  std::to_string(options.width),
                                  "--height",
                                  std::to_string(options.height)};
    if (options.xwayland) {
      // KWin picks the X display's number; the program it starts once XWayland is up (the
      // session's program, which KWin outlives only briefly) writes it down.
      const std::filesystem::path session_program = dir_ / "session.sh";
      std::ofstream(session_program) << "#!/bin/sh\necho \"$DISPLAY\" > '"
                                     << (runtime_ / "display").string() << "'\nexec sleep 100000\n";
      std::filesystem::permissions(session_program, std::filesystem::perms(0755));
      argv.insert(argv.end(), {"--xwayland", "--exit-with-session", session_program.string()});
    }
    std::map<std::string, std::string> vars{{"LIBGL_ALWAYS_SOFTWARE", "1"}};
    if (options.no_permission_checks) vars["KWIN_WAYLAND_NO_PERMISSION_CHECKS"] = "1";
    // KWin sets these for its own clients; it must not inherit ours.
    kwin_ = std::make_unique<UserProcess>(
        wl_detail::as_account(account_, argv),
        without({"WAYLAND_DISPLAY", "DISPLAY", "QT_QPA_PLATFORM"}, environment(vars)),
        dir_ / "kwin.log");
    if (!kwin_->started()) {
      error_ = "kwin_wayland did not start";
      return;
    }
    // Up once its scripting interface answers on the bus (and XWayland has its display).
    const bool up = eventually(
        [&] {
          if (!kwin_->running()) return true;
          if (!script_loaded("orvelle-none").has_value()) return false;
          if (!options.xwayland) return true;
          display_ = read_file(runtime_ / "display");
          while (!display_.empty() && (display_.back() == '\n' || display_.back() == ' '))
            display_.pop_back();
          return !display_.empty();
        },
        std::chrono::seconds(30));
    running_ = up && kwin_->running();
    if (!running_) error_ = "kwin_wayland did not come up;\nits log:\n" + log();
  }

  static std::vector<std::string> without(const std::vector<std::string>& names,
                                          const std::vector<std::string>& env) {
    std::vector<std::string> out;
    for (const std::string& entry : env) {
      bool drop = false;
      for (const std::string& name : names) drop = drop || entry.rfind(name + "=", 0) == 0;
      if (!drop) out.push_back(entry);
    }
    return out;
  }

  std::string display_;
  std::unique_ptr<UserProcess> bus_, kwin_;
  bool running_ = false;
  int scripts_ = 0;
};

// A native Wayland window on the KWin session (KWin gives a newly mapped window the focus). KWin
// takes a window's app id as its resource class, and its program's name when it has none.
using KwinTestWindow = SessionTestWindow<KwinSession>;

// An X11 window (orvelle-test-window) on the session's XWayland, with the title, instance and
// class given ("" for none). Ready once mapped.
class KwinX11Window {
 public:
  KwinX11Window(KwinSession& session, const std::string& title, const std::string& instance,
                const std::string& klass) {
    process_ = session.run_as_user(
        {std::string(ORVELLE_BINARY_DIR) + "/bin/orvelle-test-window", title, instance, klass});
    const std::optional<std::string> line =
        process_->started() ? process_->read_line() : std::nullopt;
    ready_ = line && line->rfind("0x", 0) == 0;
    if (!ready_) error_ = "the X11 test window did not map (" + line.value_or("no answer") + ")";
  }
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return process_->pid(); }

 private:
  std::shared_ptr<UserProcess> process_;
  std::string error_;
  bool ready_ = false;
};

}  // namespace orvelle::testing

// Skips the test, saying why, when a headless KWin cannot run here.
#define SKIP_WITHOUT_KWIN()                                                             \
  if (const std::string why = ::orvelle::testing::KwinSession::missing(); !why.empty()) \
  GTEST_SKIP() << why
