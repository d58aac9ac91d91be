// A Wayland desktop of the test's own: a headless sway (two outputs, swaymsg to steer it) or a
// headless weston, with its runtime directory, HOME and configuration in a private temporary
// directory; programs started as its user with its environment; and WlTestClient, a native
// Wayland window (orvelle-test-wl-client) whose app id, title and colour the test chooses.
//
// sway refuses to run as root. When the tests run as root (as in CI), the compositor and every
// Wayland client are started as an unprivileged system user (orvelle-wl, created on first use)
// through setpriv, which execs the program in place: the process the test holds is the program
// itself, so signals reach it directly and its exit status is its own. Otherwise everything runs
// as the current user.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"

extern char** environ;

namespace orvelle::testing {

namespace wl_detail {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

inline std::optional<Account> lookup_account(const std::string* name) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = name ? ::getpwnam_r(name->c_str(), &pw, buffer.data(), buffer.size(), &found)
                      : ::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found) return std::nullopt;
  return Account{pw.pw_name, pw.pw_uid, pw.pw_gid};
}

// The account the desktop runs as: the current one, or (as root) the test user, created here
// when missing. Several test programs may get here at once, and two useradd runs racing for the
// same new name can both pass its check for an existing user and leave the account with another
// uid than the one the first program already read: creating it is serialized on a lock file, and
// looked up again once the lock is held. useradd failing anyway (the password file locked by some
// other program) is retried.
inline std::optional<Account> desktop_account(std::string& error) {
  if (::geteuid() != 0) return lookup_account(nullptr);
  const std::string name = "orvelle-wl";
  std::optional<Account> account = lookup_account(&name);
  if (account) return account;
  const char* lock_path = ::access("/run/lock", W_OK) == 0 ? "/run/lock/orvelle-wl-user.lock"
                                                           : "/tmp/orvelle-wl-user.lock";
  const int lock = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0)
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  eventually(
      [&] {
        if ((account = lookup_account(&name))) return true;
        ChildProcess({"useradd", "--system", "--user-group", "--create-home", "--home-dir",
                      "/var/lib/orvelle-wl", "--shell", "/usr/sbin/nologin", name})
            .wait();
        return (account = lookup_account(&name)).has_value();
      },
      std::chrono::seconds(30));
  if (lock >= 0) ::close(lock);
  if (!account) error = "cannot create the user " + name;
  return account;
}

// Variables of the test's own session that must not leak into the private desktop's: another
// display, another user's directories, another session bus.
inline bool foreign_variable(const std::string& name) {
  static const char* const dropped[] = {"DISPLAY",
                                        "WAYLAND_DISPLAY",
                                        "WAYLAND_SOCKET",
                                        "SWAYSOCK",
                                        "I3SOCK",
                                        "XAUTHORITY",
                                        "HOME",
                                        "USER",
                                        "LOGNAME",
                                        "DBUS_SESSION_BUS_ADDRESS",
                                        "XDG_RUNTIME_DIR",
                                        "XDG_SESSION_TYPE",
                                        "XDG_CURRENT_DESKTOP",
                                        "XDG_SESSION_DESKTOP",
                                        "XDG_CONFIG_HOME",
                                        "XDG_DATA_HOME",
                                        "XDG_CACHE_HOME",
                                        "XDG_STATE_HOME",
                                        "XDG_SESSION_ID",
                                        "XDG_SEAT",
                                        "XDG_VTNR"};
  for (const char* d : dropped)
    if (name == d) return true;
  return false;
}

// The command line that runs `argv` as `account` (as itself when the test is not root).
inline std::vector<std::string> as_account(const Account& account,
                                           const std::vector<std::string>& argv) {
  if (::geteuid() != 0) return argv;
  std::vector<std::string> full{"setpriv", "--reuid=" + account.name,
                                "--regid=" + std::to_string(account.gid), "--init-groups", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// The test's environment without what belongs to its own session, the account's name, and
// `vars` over it.
inline std::vector<std::string> account_environment(
    const Account& account, const std::map<std::string, std::string>& vars) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || foreign_variable(entry.substr(0, eq))) continue;
    all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  all["USER"] = all["LOGNAME"] = account.name;
  for (const auto& [k, v] : vars) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Hands a file or directory (with everything in it) to `account` (nothing to do when the test
// is not root).
inline bool give_to(const Account& account, const std::filesystem::path& p) {
  if (::geteuid() != 0) return true;
  std::error_code ec;
  bool ok = ::lchown(p.c_str(), account.uid, account.gid) == 0;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec)))
    for (const auto& entry : std::filesystem::recursive_directory_iterator(p, ec))
      ok = ::lchown(entry.path().c_str(), account.uid, account.gid) == 0 && ok;
  return ok && !ec;
}

// The configuration of a private dbus-daemon of the given type ("session" or "system")
// listening on `address`, which lets anything through: the desktop's own user, and root (the
// test) beside it. A session bus also starts services on demand from the usual folders.
inline std::string bus_config(const std::string& type, const std::string& address) {
  std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
      "  <type>" +
      type + "</type>\n";
  if (type == "session") config += "  <keep_umask/>\n";
  config += "  <listen>" + address + "</listen>\n";
  if (type == "session") config += "  <standard_session_servicedirs/>\n";
  config +=
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n"
      "    <allow own=\"*\"/>\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "  </policy>\n</busconfig>\n";
  return config;
}

}  // namespace wl_detail

// Whether `program` is found on PATH.
inline bool program_installed(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A program started in a process group of its own, its stdin and stdout one socket the test
// writes lines to and reads lines from, its stderr appended to a file. Stopped (the whole group)
// when the object goes.
class UserProcess {
 public:
  UserProcess(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
              const std::filesystem::path& stderr_path) {
    // A socket rather than pipes: writing to a child that has gone fails with EPIPE (MSG_NOSIGNAL)
    // instead of killing the test with SIGPIPE.
    int sv[2];
    if (argv.empty() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envp) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (pid_ > 0)
      fd_ = sv[0];
    else
      ::close(sv[0]);
  }
  ~UserProcess() { stop(); }
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Whether it is still running (an ended one is reaped, its status kept).
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    if (!exited_unreaped()) return true;
    reap();
    return false;
  }

  bool write_line(const std::string& line) {
    const std::string data = line + "\n";
    size_t sent = 0;
    while (fd_ >= 0 && sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }
  // The end of its input, as a closed pipe would give it.
  void close_stdin() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

  // The next line it prints (without the newline); nullopt at its end or when `limit` passes.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = wl_detail::Clock::now() + limit;
    for (;;) {
      if (const size_t nl = out_.find('\n'); nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return line;
      }
      if (!fill(end)) return std::nullopt;
    }
  }
  // All it prints up to its end; false when `limit` passes first.
  bool read_all(std::string& out, std::chrono::milliseconds limit) {
    const auto end = wl_detail::Clock::now() + limit;
    while (fill(end)) {
    }
    out = std::move(out_);
    out_.clear();
    return eof_;
  }

  // Waits for its end; the exit status, or -1 (killed by a signal, or still running after
  // `limit`, when it is stopped).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (pid_ <= 0) return -1;
    if (!reaped_ && !eventually([&] { return exited_unreaped(); }, limit)) stop();
    reap();
    return status_;
  }

  // SIGTERM to the whole group, SIGKILL to what is left of it after a few seconds.
  void stop() {
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGTERM);
      eventually([&] { return exited_unreaped(); }, std::chrono::seconds(5));
      reap();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // The leader ended but is not reaped yet: its pid still names the group, so the group can be
  // signalled without any chance of the number meaning another process.
  bool exited_unreaped() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }
  // Reaps the leader once the rest of its group is gone too (the programs it started).
  void reap() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reads what is there into out_; false at the end of output or when `end` passes.
  bool fill(wl_detail::Clock::time_point end) {
    if (fd_ < 0 || eof_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - wl_detail::Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    out_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  bool eof_ = false;
  int status_ = -1;
  std::string out_;
};

// An output of the desktop, as its compositor lays it out.
struct WlOutput {
  std::string name;
  int width = 0, height = 0;
  int x = 0, y = 0;
};

// What a test may add to sway: lines appended to its configuration (a `bar { ... }` block, say),
// and a D-Bus session bus of the desktop's user that sway and what it starts (swaybar's tray) are
// on, as in a real session; WaylandSession::env() then names its address.
struct SwayExtras {
  std::string config;
  bool session_bus = false;
};

// A window in sway's tree.
struct WlWindow {
  std::string app_id, title, output;
  bool focused = false;
  int x = 0, y = 0, width = 0, height = 0;  // in the layout's coordinates
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

struct RunResult {
  int status = -1;  // the exit status; -1 when it failed to start, was killed or timed out
  std::string out, err;
};

namespace wl_detail {

// What every private desktop of the test's own has: the account it runs as, a temporary folder
// holding its runtime directory and HOME, and the programs started in it as that user with the
// session's environment (what env() of the session gives). The sway/weston, GNOME and KWin
// sessions derive from it and add their compositor.
class UserSession {
 public:
  virtual ~UserSession() = default;
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  const std::string& error() const { return error_; }

  // The private directory (the runtime directory, HOME and configuration are inside it). The
  // user can read it; a file it is to write or own there is handed over with give_to_user.
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& runtime_dir() const { return runtime_; }
  const std::filesystem::path& home() const { return home_; }
  // The user the desktop and its clients run as.
  const std::string& user() const { return account_.name; }
  // Hands a file or directory (with everything in it) the test prepared to the user.
  bool give_to_user(const std::filesystem::path& p) const { return give_to(account_, p); }

  // What a program of this session needs in its environment.
  virtual std::map<std::string, std::string> env() const = 0;

  // Starts a program as the user with the session's environment (and `extra` over it); its
  // stderr goes to a file in dir(). Stopped with the session at the latest.
  std::shared_ptr<UserProcess> run_as_user(const std::vector<std::string>& argv,
                                           const std::map<std::string, std::string>& extra = {}) {
    auto p =
        std::make_shared<UserProcess>(as_account(account_, argv), environment(extra), next_log());
    started_.push_back(p);
    return p;
  }

  // Runs a program as the user to its end; killed after `limit`.
  RunResult run(const std::vector<std::string>& argv,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                const std::map<std::string, std::string>& extra = {}) const {
    const std::filesystem::path err = next_log();
    RunResult r;
    {
      UserProcess p(as_account(account_, argv), environment(extra), err);
      if (!p.started()) return r;
      p.close_stdin();
      const bool ended = p.read_all(r.out, limit);
      r.status = ended ? p.wait(limit) : -1;
    }
    r.err = read_file(err);
    std::error_code ec;
    std::filesystem::remove(err, ec);
    return r;
  }

  // A method call on the session bus made by the user with `gdbus call`: its printed reply
  // (GVariant text, e.g. "(true, 'app', 'title', uint32 42)\n") in out. `method` is
  // interface.Method; `args` are GVariant texts, one per argument.
  RunResult gdbus_call(const std::string& dest, const std::string& path, const std::string& method,
                       const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv{"gdbus",         "call", "--session", "--dest", dest,
                                  "--object-path", path,   "--method",  method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

 protected:
  explicit UserSession(const std::string& prefix) : dir_(prefix) {}

  // The account, and the runtime directory and HOME (with `folders` inside HOME), the user's
  // alone in a folder it can reach. False, error() set, when there is no account.
  bool make_home(std::initializer_list<const char*> folders = {}) {
    std::optional<Account> account = desktop_account(error_);
    if (!account) {
      if (error_.empty()) error_ = "cannot look up the current user";
      return false;
    }
    account_ = *account;
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    runtime_ = dir_ / "runtime";
    home_ = dir_ / "home";
    for (const auto& d : {runtime_, home_}) {
      std::filesystem::create_directory(d);
      std::filesystem::permissions(d, std::filesystem::perms(0700));
    }
    for (const char* sub : folders) std::filesystem::create_directories(home_ / sub);
    give_to_user(runtime_);
    give_to_user(home_);
    return true;
  }

  // A dbus-daemon of the user's of that type ("session" or "system") on `address`, with the
  // configuration of bus_config in dir() (<type>-bus.conf) and its output beside it.
  std::unique_ptr<UserProcess> start_bus_daemon(const std::string& type,
                                                const std::string& address) {
    const std::filesystem::path config = dir_ / (type + "-bus.conf");
    std::ofstream(config) << bus_config(type, address);
    return std::make_unique<UserProcess>(
        as_account(account_,
                   {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"}),
        environment({}), dir_ / (type + "-bus.log"));
  }

  // Stops what run_as_user started: the first thing a session's end does.
  void stop_started() {
    for (auto& weak : started_)
      if (auto p = weak.lock()) p->stop();
  }

  // The session's environment with `extra` over it, as a program run as the user gets it.
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> vars = env();
    for (const auto& [k, v] : extra) vars[k] = v;
    return account_environment(account_, vars);
  }

  std::filesystem::path next_log() const {
    return dir_ / ("process-" + std::to_string(++logs_) + ".log");
  }

  TempDir dir_;
  mutable std::string error_;
  Account account_;
  std::filesystem::path runtime_, home_;

 private:
  std::vector<std::weak_ptr<UserProcess>> started_;
  mutable std::atomic<int> logs_{0};
};

}  // namespace wl_detail

class WaylandSession : public wl_detail::UserSession {
 public:
  enum class Compositor { sway, weston };

  // sway's headless outputs are named HEADLESS-1, HEADLESS-2, ... in the order it creates them.
  static std::vector<WlOutput> default_outputs() {
    return {{"HEADLESS-1", 1280, 720, 0, 0}, {"HEADLESS-2", 1024, 768, 1280, 0}};
  }

  // Why the compositor cannot be started here ("" when it can): what a test skips with.
  static std::string missing(Compositor c) {
    const std::vector<std::string> needed =
        c == Compositor::sway ? std::vector<std::string>{"sway", "swaymsg"}
                              : std::vector<std::string>{"weston", "weston-debug"};
    for (const auto& program : needed)
      if (!program_installed(program)) return program + " is not installed";
    if (::geteuid() == 0 && !program_installed("setpriv")) return "setpriv is not installed";
    return "";
  }

  // sway with one headless output for each of `outputs`, each given its mode and position in
  // the configuration, so that they are in place before any client maps.
  static std::unique_ptr<WaylandSession> sway(std::vector<WlOutput> outputs = default_outputs(),
                                              const SwayExtras& extras = {}) {
    return std::unique_ptr<WaylandSession>(new WaylandSession(Compositor::sway, outputs, extras));
  }
  // weston on its headless back end, one output of the given size.
  static std::unique_ptr<WaylandSession> weston(int width = 1024, int height = 768) {
    return std::unique_ptr<WaylandSession>(
        new WaylandSession(Compositor::weston, {{"headless", width, height, 0, 0}}));
  }

  ~WaylandSession() override {
    // Clients first: the compositor going would end them anyway, but not always at once.
    stop_started();
    if (compositor_) compositor_->stop();
  }

  // Whether the compositor is up and answering; error() and log() tell why not.
  bool running() const { return running_ && compositor_ && compositor_->running(); }
  std::string log() const { return read_file(dir_ / "compositor.log"); }
  Compositor compositor() const { return kind_; }
  pid_t compositor_pid() const { return compositor_ ? compositor_->pid() : -1; }

  // What a client of this desktop needs in its environment. DISPLAY (and WAYLAND_SOCKET) must
  // be unset besides, which a map cannot say: the programs started here get them removed, and
  // unset_variables() lists them for a caller that starts its own (`env -u DISPLAY ...`).
  std::map<std::string, std::string> env() const override {
    std::map<std::string, std::string> e{
        {"WAYLAND_DISPLAY", wayland_display_},
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_CURRENT_DESKTOP", kind_ == Compositor::sway ? "sway" : "weston"},
        {"HOME", home_.string()},
    };
    if (kind_ == Compositor::sway) e["SWAYSOCK"] = swaysock_;
    if (!session_bus_.empty()) e["DBUS_SESSION_BUS_ADDRESS"] = session_bus_;
    return e;
  }
  static std::vector<std::string> unset_variables() { return {"DISPLAY", "WAYLAND_SOCKET"}; }

  // A sway command; whether sway ran it.
  bool swaymsg(const std::string& command) const { return run({"swaymsg", command}).status == 0; }
  // A sway query (`swaymsg -t <type>`, e.g. get_tree) as JSON; null when it fails.
  nlohmann::json sway_query(const std::string& type) const {
    const RunResult r = run({"swaymsg", "-r", "-t", type});
    if (r.status != 0) return nullptr;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  // The outputs as sway reports them.
  std::vector<WlOutput> outputs() const {
    std::vector<WlOutput> found;
    const nlohmann::json all = sway_query("get_outputs");
    if (!all.is_array()) return found;
    for (const auto& o : all) {
      const auto& rect = o.value("rect", nlohmann::json::object());
      found.push_back({o.value("name", ""), rect.value("width", 0), rect.value("height", 0),
                       rect.value("x", 0), rect.value("y", 0)});
    }
    return found;
  }

  // The windows in sway's tree (tiled and floating), in its order.
  std::vector<WlWindow> windows() const {
    std::vector<WlWindow> found;
    collect(sway_query("get_tree"), "", found);
    return found;
  }
  std::optional<WlWindow> window(const std::string& app_id) const {
    for (auto& w : windows())
      if (w.app_id == app_id) return w;
    return std::nullopt;
  }
  // The app id of the window sway has focused; "" when none has.
  std::string focused_app_id() const {
    for (auto& w : windows())
      if (w.focused) return w.app_id;
    return "";
  }

  // Whether a window of `app_id` is mapped: in sway's tree, or among weston's views (weston has
  // no other way to ask, and is started with its debug protocol for it).
  bool has_window(const std::string& app_id) const {
    if (kind_ == Compositor::sway) return window(app_id).has_value();
    const RunResult r = run({"weston-debug", "scene-graph"});
    return r.status == 0 && r.out.find("' of " + app_id + ", ") != std::string::npos;
  }

 private:
  WaylandSession(Compositor kind, const std::vector<WlOutput>& outputs,
                 const SwayExtras& extras = {})
      : UserSession("orvelle-wl"), kind_(kind) {
    if (!make_home()) return;

    std::vector<std::string> argv;
    std::map<std::string, std::string> compositor_env{{"XDG_RUNTIME_DIR", runtime_.string()},
                                                      {"HOME", home_.string()}};
    if (kind_ == Compositor::sway) {
      std::ofstream config(dir_ / "sway.conf");
      config << "xwayland disable\n"
                "default_border none\n"
                "default_floating_border none\n"
                "focus_follows_mouse no\n";
      for (const auto& o : outputs)
        config << "output " << o.name << " mode " << o.width << "x" << o.height << " position "
               << o.x << " " << o.y << "\n";
      config << extras.config;
      config.close();
      argv = {"sway", "-c", (dir_ / "sway.conf").string()};
      if (extras.session_bus) {
        // dbus-run-session runs the bus as the user beside sway, in sway's process group, so it
        // goes with it; its socket is in the runtime directory, where a session's bus is. Any
        // user may connect: the test itself (root) talks to the desktop's programs over it.
        session_bus_ = "unix:path=" + (runtime_ / "bus").string();
        std::ofstream(dir_ / "session-bus.conf")
            << "<!DOCTYPE busconfig PUBLIC\n"
               " \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>"
            << session_bus_
            << "</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>\n"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>\n"
               "</policy></busconfig>\n";
        argv.insert(argv.begin(), {"dbus-run-session",
                                   "--config-file=" + (dir_ / "session-bus.conf").string(), "--"});
      }
      compositor_env.insert({{"WLR_BACKENDS", "headless"},
                             {"WLR_RENDERER", "pixman"},
                             {"WLR_LIBINPUT_NO_DEVICES", "1"},
                             {"WLR_HEADLESS_OUTPUTS", std::to_string(outputs.size())}});
    } else {
      // No idle locking or blanking during a test, and no panel over the windows.
      std::ofstream(dir_ / "weston.ini") << "[core]\nidle-time=0\n"
                                            "[shell]\nlocking=false\npanel-position=none\n";
      argv = {"weston",
              "--backend=headless-backend.so",
              "--config=" + (dir_ / "weston.ini").string(),
              "--width=" + std::to_string(outputs.at(0).width),
              "--height=" + std::to_string(outputs.at(0).height),
              "--idle-time=0",
              "--debug"};
    }
    compositor_ = std::make_unique<UserProcess>(as_user(argv), base_environment(compositor_env),
                                                dir_ / "compositor.log");
    if (!compositor_->started()) {
      error_ = argv[0] + " did not start";
      return;
    }
    // Up once its sockets are there (their names are its choice: sway skips wayland-0) and it
    // answers a request on them.
    RunResult probe;
    running_ = eventually(
        [&] {
          if (!compositor_->running()) return true;
          find_sockets();
          if (wayland_display_.empty()) return false;
          if (kind_ == Compositor::sway && swaysock_.empty()) return false;
          probe = run(kind_ == Compositor::sway
                          ? std::vector<std::string>{"swaymsg", "-t", "get_version"}
                          : std::vector<std::string>{"weston-debug", "-l"});
          return probe.status == 0;
        },
        std::chrono::seconds(10));
    running_ = running_ && compositor_->running();
    if (!running_)
      error_ = argv[0] + " did not come up (sockets: '" + wayland_display_ + "' '" + swaysock_ +
               "'; last probe: " + std::to_string(probe.status) + " " + probe.err +
               ");\nits log:\n" + log();
  }

  void find_sockets() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_, ec)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_socket(ec)) continue;
      if (name.rfind("wayland-", 0) == 0) wayland_display_ = name;
      if (name.rfind("sway-ipc.", 0) == 0) swaysock_ = entry.path().string();
    }
  }

  std::vector<std::string> as_user(const std::vector<std::string>& argv) const {
    return wl_detail::as_account(account_, argv);
  }
  std::vector<std::string> base_environment(const std::map<std::string, std::string>& vars) const {
    return wl_detail::account_environment(account_, vars);
  }

  static void collect(const nlohmann::json& node, const std::string& output,
                      std::vector<WlWindow>& found) {
    if (!node.is_object()) return;
    const std::string type = node.value("type", "");
    const std::string here = type == "output" ? node.value("name", "") : output;
    if ((type == "con" || type == "floating_con") && node.contains("app_id") &&
        node["app_id"].is_string()) {
      const auto& rect = node.value("rect", nlohmann::json::object());
      found.push_back({node["app_id"].get<std::string>(),
                       node["name"].is_string() ? node["name"].get<std::string>() : "", here,
                       node.value("focused", false), rect.value("x", 0), rect.value("y", 0),
                       rect.value("width", 0), rect.value("height", 0)});
    }
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key]) collect(child, here, found);
  }

  Compositor kind_;
  std::string wayland_display_, swaysock_;
  std::string session_bus_;  // the address of the user's session bus, when the test asked for one
  std::unique_ptr<UserProcess> compositor_;
  bool running_ = false;
};

// The path of the test window program in the build tree.
inline std::string wl_test_client_program() {
#ifdef ORVELLE_BINARY_DIR
  return ORVELLE_BINARY_DIR "/bin/orvelle-test-wl-client";
#else
  return "orvelle-test-wl-client";
#endif
}

// A native Wayland window on the session's desktop, filled with one colour (RRGGBB). Up once the
// client has committed its first buffer and the compositor shows the window; ready() and
// error() tell.
class WlTestClient {
 public:
  WlTestClient(WaylandSession& session, std::string app_id, const std::string& title,
               const std::string& rgb)
      : session_(session), app_id_(std::move(app_id)) {
    process_ = session_.run_as_user(
        {wl_test_client_program(), "--app-id", app_id_, "--title", title, "--color", rgb});
    if (!process_->started()) {
      error_ = "the test client did not start";
      return;
    }
    const std::optional<std::string> line = process_->read_line();
    if (line != "ready") {
      error_ = "the test client did not get ready (" + line.value_or("no answer") + ")";
      return;
    }
    ready_ = eventually([&] { return session_.has_window(app_id_); });
    if (!ready_) error_ = "the window of " + app_id_ + " did not appear";
  }
  ~WlTestClient() { close(); }
  WlTestClient(const WlTestClient&) = delete;
  WlTestClient& operator=(const WlTestClient&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& app_id() const { return app_id_; }
  UserProcess& process() { return *process_; }

  // A new title (any UTF-8); true once the compositor has taken it.
  bool set_title(const std::string& title) {
    return process_->write_line("title " + title) && process_->read_line() == "ok";
  }

  // Ends the client; true when it exited cleanly and its window is gone.
  bool close() {
    if (closed_) return clean_exit_;
    closed_ = true;
    process_->write_line("quit");
    clean_exit_ =
        process_->wait() == 0 &&
        (!session_.running() || eventually([&] { return !session_.has_window(app_id_); }));
    return clean_exit_;
  }

 private:
  WaylandSession& session_;
  std::string app_id_;
  std::shared_ptr<UserProcess> process_;
  std::string error_;
  bool ready_ = false;
  bool closed_ = false;
  bool clean_exit_ = false;
};

// A native Wayland window (orvelle-test-wl-client) on a session of any desktop whose
// run_as_user starts programs as its user, filled with one colour (RRGGBB). Ready once the client
// has committed its first buffer; the compositor maps it right after, and gives a newly mapped
// window the focus, so windows are focused in the order they are made. Whether the compositor
// shows it is for the test to see (through what it tests). An empty app id or title sets none.
template <class Session>
class SessionTestWindow {
 public:
  SessionTestWindow(Session& session, std::string app_id, const std::string& title,
                    const std::string& rgb = "3366cc")
      : app_id_(std::move(app_id)) {
    process_ = session.run_as_user(
        {wl_test_client_program(), "--app-id", app_id_, "--title", title, "--color", rgb});
    if (!process_->started()) {
      error_ = "the test client did not start";
      return;
    }
    const std::optional<std::string> line = process_->read_line();
    ready_ = line == "ready";
    if (!ready_) error_ = "the test client did not get ready (" + line.value_or("no answer") + ")";
  }
  ~SessionTestWindow() { close(); }
  SessionTestWindow(const SessionTestWindow&) = delete;
  SessionTestWindow& operator=(const SessionTestWindow&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& app_id() const { return app_id_; }
  pid_t pid() const { return process_->pid(); }

  // A new title (any UTF-8); true once the client has set it on its surface.
  bool set_title(const std::string& title) {
    return process_->write_line("title " + title) && process_->read_line() == "ok";
  }

  // Ends the client; true when it exited cleanly.
  bool close() {
    if (closed_) return clean_exit_;
    closed_ = true;
    process_->write_line("quit");
    clean_exit_ = process_->wait() == 0;
    return clean_exit_;
  }

 private:
  std::string app_id_;
  std::shared_ptr<UserProcess> process_;
  std::string error_;
  bool ready_ = false;
  bool closed_ = false;
  bool clean_exit_ = false;
};

// The colour of one pixel of an image file (read with ImageMagick), as {r, g, b} in 0..255.
inline std::optional<std::array<int, 3>> image_pixel(const std::filesystem::path& image, int x,
                                                     int y) {
  TempDir dir("orvelle-pixel");
  const std::string p = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  ChildProcess convert(
      {"convert", image.string(), "-format",
       "%[fx:round(255*" + p + ".r)] %[fx:round(255*" + p + ".g)] %[fx:round(255*" + p + ".b)]",
       "info:"},
      dir / "out.txt");
  if (convert.wait() != 0) return std::nullopt;
  std::array<int, 3> rgb{};
  std::istringstream in(read_file(dir / "out.txt"));
  if (!(in >> rgb[0] >> rgb[1] >> rgb[2])) return std::nullopt;
  return rgb;
}

// This process's environment set as a program of a session would have it (`values` set, `unset`
// removed) for as long as the object lives; the previous values come back afterwards.
class SessionVariables {
 public:
  SessionVariables(const std::map<std::string, std::string>& values,
                   const std::vector<std::string>& unset) {
    for (const auto& [name, value] : values)
      vars_.push_back(std::make_unique<ScopedEnv>(name, value));
    for (const std::string& name : unset)
      vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace orvelle::testing

// Skips the test, saying why, when the compositor (sway or weston) cannot run here.
#define SKIP_WITHOUT(compositor)                                           \
  if (const std::string why = ::orvelle::testing::WaylandSession::missing( \
          ::orvelle::testing::WaylandSession::Compositor::compositor);     \
      !why.empty())                                                        \
  GTEST_SKIP() << why
