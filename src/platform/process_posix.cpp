// The child-process runner on POSIX systems: posix_spawn, a pipe, poll and a pidfd.
#include "platform/process.h"
#include "platform/process_detail.h"

#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace orvelle::process {
namespace {

using Clock = std::chrono::steady_clock;

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (ok_ && posix_spawn_file_actions_init(&actions_) != 0) {
      posix_spawnattr_destroy(&attr_);
      ok_ = false;
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (ok_) {
      posix_spawn_file_actions_destroy(&actions_);
      posix_spawnattr_destroy(&attr_);
    }
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string search_path() {
  if (const char* p = std::getenv("PATH")) return p;
  // No PATH at all: the system's default search path, as the exec family uses it.
  std::string def(256, '\0');
  size_t n = ::confstr(_CS_PATH, def.data(), def.size());
  if (n == 0) return "/bin:/usr/bin";
  if (n > def.size()) {
    def.resize(n);
    ::confstr(_CS_PATH, def.data(), def.size());
  }
  def.resize(n - 1);
  return def;
}

// Through syscall(): the C library's own wrapper is missing on older systems.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

// Starts `path` with `argv`. Standard output goes to `out_fd` (or /dev/null when -1), standard
// error to /dev/null; standard input is /dev/null unless `inherit_stdin`. Every other descriptor is
// closed in the child, signal dispositions and the mask are reset, and with `own_group` the child
// leads a new process group so that a time-out can kill its descendants as well.
// Returns the pid, or -1 with errno set.
pid_t spawn(const std::string& path, const std::vector<std::string>& argv, int out_fd,
            bool inherit_stdin, bool own_group) {
  SpawnSetup s;
  if (!s.ok()) {
    errno = ENOMEM;
    return -1;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setflags(s.attr(), flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(s.attr(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(s.attr(), &all);
  if (rc == 0 && own_group) rc = posix_spawnattr_setpgroup(s.attr(), 0);
  if (rc == 0 && !inherit_stdin)
    rc = posix_spawn_file_actions_addopen(s.actions(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = out_fd >= 0 ? posix_spawn_file_actions_adddup2(s.actions(), out_fd, 1)
                     : posix_spawn_file_actions_addopen(s.actions(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addopen(s.actions(), 2, "/dev/null", O_WRONLY, 0);
  // Nothing of ours reaches the child, even a descriptor some library opened without O_CLOEXEC.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(s.actions(), 3);
  if (rc != 0) {
    errno = rc;
    return -1;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), s.actions(), s.attr(), args.data(), environ);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

// A running child of run(): unless it has been reaped, the destructor kills its process group and
// reaps it, so that no error path (an exception included) leaves a zombie or a stray process.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) kill_and_reap();
  }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }

  // Non-blocking; true once the child has exited and been reaped.
  bool try_reap() {
    if (reaped_) return true;
    pid_t r;
    do r = ::waitpid(pid_, &status_, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }

  // Blocking; for a child known to have exited.
  void reap() {
    if (reaped_) return;
    pid_t r;
    do r = ::waitpid(pid_, &status_, 0);
    while (r < 0 && errno == EINTR);
    reaped_ = true;
  }

  void kill_and_reap() {
    if (reaped_) return;
    // Until it is reaped, the pid (and so the group id) cannot have been reused.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
};

// Reads what is available without blocking, at most about `budget` bytes so that a writer that
// never pauses cannot hold us past the deadline; false on end of file.
bool drain(int fd, std::string& out, size_t budget = 256 * 1024) {
  char buf[16384];
  for (size_t got = 0; got < budget;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got += static_cast<size_t>(n);
      size_t keep = std::min(static_cast<size_t>(n), MAX_OUTPUT - std::min(MAX_OUTPUT, out.size()));
      out.append(buf, keep);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;  // any other error ends the stream
  }
  return true;
}

}  // namespace

std::optional<detail::Captured> detail::run_captured(
    const std::vector<std::string>& argv, double timeout_s,
    const std::function<void(std::string_view)>& on_output) {
  if (argv.empty()) return std::nullopt;
  auto path = find_program(argv[0]);
  if (!path) return std::nullopt;

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd rd(p[0]), wr(p[1]);
  // Only our end is non-blocking; the child's end stays an ordinary blocking pipe.
  if (::fcntl(rd.get(), F_SETFL, ::fcntl(rd.get(), F_GETFL) | O_NONBLOCK) != 0) return std::nullopt;

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, timeout_s)));
  pid_t pid = spawn(*path, argv, wr.get(), false, true);
  if (pid < 0) return std::nullopt;
  Child child(pid);
  wr.reset();

  // A pidfd lets one poll() wait for output and for the child's exit together. Without one
  // (an old kernel), the wait is cut into short slices and the exit checked between them.
  UniqueFd pidfd(open_pidfd(pid));

  Captured res;
  bool eof = false;
  std::size_t passed_on = 0;  // how much of res.out on_output has seen
  auto pass_on = [&] {
    if (!on_output || res.out.size() == passed_on) return;
    on_output(std::string_view(res.out).substr(passed_on));
    passed_on = res.out.size();
  };
  for (;;) {
    if (!eof && !drain(rd.get(), res.out)) {
      eof = true;
      rd.reset();
    }
    pass_on();
    bool exited = pidfd ? child.reaped() : child.try_reap();
    if (exited) {
      // Whatever the child wrote before exiting is in the pipe already; a grandchild that still
      // holds the pipe open is not waited for. A pipe holds at most 1 MiB, so that much suffices.
      if (!eof) drain(rd.get(), res.out, 1024 * 1024);
      pass_on();
      break;
    }

    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;  // Child's destructor kills the group and reaps.
    int wait_ms = static_cast<int>(std::min<long long>(left, pidfd ? 60'000 : 5));

    pollfd fds[2];
    nfds_t n = 0;
    if (!eof) fds[n++] = {rd.get(), POLLIN, 0};
    int pidfd_slot = -1;
    if (pidfd) {
      pidfd_slot = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    int r = ::poll(fds, n, wait_ms);
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r > 0 && pidfd_slot >= 0 && (fds[pidfd_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
      child.reap();  // it has exited: this does not block
    }
  }
  child.reap();
  const int status = child.status();
  // A death by signal counts as a failure like any exit status but 0.
  res.exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return res;
}

std::optional<std::string> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return program;
    return std::nullopt;
  }
  const std::string dirs = search_path();
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string_view dir(dirs.data() + start,
                         (end == std::string::npos ? dirs.size() : end) - start);
    // An empty entry means the current directory, as for the exec family.
    std::string candidate = dir.empty() ? "./" + program : std::string(dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  auto path = find_program(argv[0]);
  if (!path) return false;
  pid_t pid = spawn(*path, argv, -1, true, false);
  if (pid < 0) return false;
  // The caller never waits; a thread of its own waits for exactly this child, so neither a zombie
  // remains nor does anyone block (nor is a SIGCHLD handler needed).
  auto reap = [pid] {
    pid_t r;
    do r = ::waitpid(pid, nullptr, 0);
    while (r < 0 && errno == EINTR);
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    reap();  // no thread to be had: waiting here is the only way not to leave a zombie
  }
  return true;
}

}  // namespace orvelle::process
