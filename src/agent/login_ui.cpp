#include "agent/login_ui.h"

#include "agent/agent.h"
#include "core/text.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <iostream>

namespace orvelle {
namespace {

volatile sig_atomic_t g_interrupted = 0;
int g_interrupt_pipe[2] = {-1, -1};

void on_interrupt(int) {
  g_interrupted = 1;
  if (g_interrupt_pipe[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(g_interrupt_pipe[1], &c, 1);
  }
}

// While a console prompt waits, Ctrl+C must end the prompt, not the process. The handler also
// writes to a pipe that the prompt polls beside its input, so an interrupt that lands just before
// the read is not missed. The previous disposition is restored afterwards.
class InterruptScope {
 public:
  InterruptScope() {
    g_interrupted = 0;
    if (pipe2(g_interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_interrupt_pipe[0] = -1;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, &old_);
  }
  ~InterruptScope() {
    sigaction(SIGINT, &old_, nullptr);
    for (int& fd : g_interrupt_pipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction old_ {};
};

// Turns echo off on a terminal for the life of the scope.
class NoEchoScope {
 public:
  explicit NoEchoScope(int fd) : fd_(fd) {
    if (isatty(fd_) && tcgetattr(fd_, &old_) == 0) {
      termios t = old_;
      t.c_lflag &= static_cast<tcflag_t>(~ECHO);
      t.c_lflag |= ECHONL;
      active_ = tcsetattr(fd_, TCSAFLUSH, &t) == 0;
    }
  }
  ~NoEchoScope() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &old_);
  }
  NoEchoScope(const NoEchoScope&) = delete;
  NoEchoScope& operator=(const NoEchoScope&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios old_{};
  bool active_ = false;
};

// Reads one line from a descriptor byte by byte (so nothing is read ahead of the next prompt).
// Absent at end of input or on an interrupt.
std::optional<std::string> read_line(int fd) {
  std::string line;
  for (;;) {
    if (g_interrupted) return std::nullopt;
    pollfd fds[2] = {{fd, POLLIN, 0}, {g_interrupt_pipe[0], POLLIN, 0}};
    int ready = ::poll(fds, g_interrupt_pipe[0] >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (g_interrupted) return std::nullopt;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      line.push_back(c);
      continue;
    }
    if (n == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return text::sanitize_utf8(line);
}

std::string member_text(const Json& obj, const char* name) {
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_regular_file(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::string _server_url(const AgentConfig& cfg) {
  std::string url = cfg.server_url.empty() ? DEFAULT_SERVER_URL() : cfg.server_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void _save_login(AgentConfig& cfg, const std::string& server_url, const Json& response) {
  cfg.server_url = server_url;
  cfg.set_api_token(member_text(response, "api_token"));
  save_agent_config(cfg);
}

std::optional<std::string> _logo_path() {
  if (const char* icon = std::getenv("ORVELLE_ICON"); icon && *icon && is_regular_file(icon)) {
    return std::string(icon);
  }
  if (auto dir = install_dir()) {
    auto p = std::filesystem::path(*dir) / "quillmoor" / "agent" / "assets" / "orv-mark.png";
    if (is_regular_file(p.string())) return p.string();
  }
  for (const char* p : {"/usr/share/icons/hicolor/128x128/apps/orvelle.png",
                        "/usr/share/icons/hicolor/256x256/apps/orvelle.png"}) {
    if (is_regular_file(p)) return std::string(p);
  }
  // Beside the agent's own files: <prefix>/share/orvelle/assets in an install, the source tree's
  // assets folder in a development build.
  std::filesystem::path exe_dir = executable_dir();
  for (auto p : {exe_dir / ".." / "share" / "orvelle" / "assets" / "orv-mark.png",
                 exe_dir / ".." / ".." / "assets" / "orv-mark.png"}) {
    if (is_regular_file(p.string())) return p.lexically_normal().string();
  }
  return std::nullopt;
}

bool _try_gtk_login(AgentConfig&, const LoginCallback&) {
#if ORVELLE_BUNDLED
  return false;
#else
  // The GTK plugin offers no sign-in window yet: unavailable, so the next front end is offered.
  return false;
#endif
}

bool _tk_login(AgentConfig&, const LoginCallback&) {
  std::string error;
  DynLib lib = DynLib::open_plugin("tk_login", &error);
  if (!lib) {
    log_line(std::cout, "[orvelle] Tk login unavailable (PluginError: " + error + ")");
    return false;
  }
  return false;
}

bool _cli_login(AgentConfig& cfg) {
  std::cout << "orvelle — Sign in\n(GUI login unavailable — type credentials below)\n";
  InterruptScope interrupts;
  std::cout << "Username: " << std::flush;
  std::optional<std::string> user = read_line(STDIN_FILENO);
  if (!user) {
    std::cout << std::endl;
    return false;
  }
  std::string username = text::trim(*user);

  std::optional<std::string> password;
  {
    // The password comes from the controlling terminal when there is one, never echoed; echo is
    // off before the prompt shows, so nothing typed after it is lost or shown.
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    int fd = tty.get() >= 0 ? tty.get() : STDIN_FILENO;
    NoEchoScope no_echo(fd);
    std::cout << "Password: " << std::flush;
    password = read_line(fd);
    if (!no_echo.active() || !password) std::cout << std::endl;
  }
  if (!password) return false;

  const std::string url = _server_url(cfg);
  ServerClient client(url, "");
  Json response = client.login(username, *password);
  if (!response.is_object()) response = Json::object();
  const std::string token = member_text(response, "api_token");
  if (token.empty()) {
    std::string error = member_text(response, "error");
    std::cout << (error.empty() ? std::string("Sign-in failed") : error) << std::endl;
    return false;
  }
  try {
    _save_login(cfg, url, response);
  } catch (const std::exception& e) {
    std::cout << "Signed in, but the settings could not be saved: " << describe(e) << std::endl;
    return false;
  }
  std::string name = member_text(response, "name");
  std::cout << "Signed in as " << (name.empty() ? username : name) << ". Config saved."
            << std::endl;
  return true;
}

bool show_login(AgentConfig& cfg, const LoginCallback& on_success) {
#if !ORVELLE_BUNDLED
  if (_try_gtk_login(cfg, on_success)) return true;
#endif
  if (_tk_login(cfg, on_success)) return true;
  return _cli_login(cfg);
}

}  // namespace orvelle
