// The console on Windows: UTF-16 in and out of the console itself, UTF-8 everywhere else; Ctrl+C
// reaches a console control handler (on a thread of the system's) instead of a signal handler.
#include "platform/console.h"

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <ostream>

#include "platform/win_text.h"

namespace orvelle {
namespace {

std::atomic<bool> g_interrupted{false};

// The thread blocked in a read, so that an interrupt can cut the read short.
std::mutex g_reader_mutex;
HANDLE g_reader = nullptr;

BOOL WINAPI on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_interrupted = true;
  std::lock_guard lock(g_reader_mutex);
  if (g_reader) CancelSynchronousIo(g_reader);
  return TRUE;  // handled: the process goes on
}

// Publishes the calling thread as the reader for the life of the scope.
class ReaderScope {
 public:
  ReaderScope() {
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    std::lock_guard lock(g_reader_mutex);
    g_reader = self;
  }
  ~ReaderScope() {
    std::lock_guard lock(g_reader_mutex);
    if (g_reader) CloseHandle(g_reader);
    g_reader = nullptr;
  }
  ReaderScope(const ReaderScope&) = delete;
  ReaderScope& operator=(const ReaderScope&) = delete;
};

bool is_console(HANDLE h, DWORD* mode = nullptr) {
  DWORD m = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &m)) return false;
  if (mode) *mode = m;
  return true;
}

// A console delivers Ctrl+C to the handler on another thread while the read returns empty; this
// gives the handler the moment it needs to say so.
bool interrupted_after_empty_read() {
  for (int i = 0; i < 20 && !g_interrupted; ++i) Sleep(10);
  return g_interrupted;
}

// One line typed at the console, read as UTF-16 one unit at a time (the console keeps the rest
// of the line for the next read) and handed back as UTF-8.
std::optional<std::string> read_console_line(HANDLE in) {
  std::wstring line;
  for (;;) {
    if (g_interrupted) return std::nullopt;
    wchar_t unit = 0;
    DWORD n = 0;
    if (!ReadConsoleW(in, &unit, 1, &n, nullptr) || n == 0) {
      if (interrupted_after_empty_read()) return std::nullopt;
      if (line.empty()) return std::nullopt;
      break;
    }
    if (unit == L'\n') break;
    // Ctrl+Z at the start of a line is the console's end of input.
    if (unit == 0x1A && line.empty()) return std::nullopt;
    line.push_back(unit);
  }
  if (g_interrupted) return std::nullopt;
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  return win::narrow(line);
}

// One line from a pipe or a file: the bytes as written, byte by byte so that nothing is taken
// ahead of the next prompt.
std::optional<std::string> read_byte_line(HANDLE in) {
  std::string line;
  for (;;) {
    if (g_interrupted) return std::nullopt;
    char c = 0;
    DWORD n = 0;
    if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) {
      if (g_interrupted) return std::nullopt;
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> read_line_from(HANDLE in) {
  if (g_interrupted) return std::nullopt;
  ReaderScope reader;
  return is_console(in) ? read_console_line(in) : read_byte_line(in);
}

// Turns echo off on a console for the life of the scope; line editing and Ctrl+C stay on.
class NoEchoScope {
 public:
  explicit NoEchoScope(HANDLE in) : in_(in) {
    if (is_console(in_, &old_)) {
      const DWORD mode = (old_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                         ENABLE_PROCESSED_INPUT;
      active_ = SetConsoleMode(in_, mode) != 0;
    }
  }
  ~NoEchoScope() {
    if (active_) SetConsoleMode(in_, old_);
  }
  NoEchoScope(const NoEchoScope&) = delete;
  NoEchoScope& operator=(const NoEchoScope&) = delete;

 private:
  HANDLE in_;
  DWORD old_ = 0;
  bool active_ = false;
};

bool is_stream(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// One standard stream of a GUI-subsystem process started from a console: the handle it was given
// when that is a real pipe, file or console, else the parent's console.
void borrow_console(DWORD which, HANDLE given, bool redirected, const char* device,
                    const char* mode, FILE* stream) {
  if (redirected) {
    // AttachConsole may have put the console's handle in its place.
    SetStdHandle(which, given);
    return;
  }
  (void)std::freopen(device, mode, stream);
}

}  // namespace

void prepare_console() {
  // A GUI-subsystem program (the agent is one, so that starting it from the Start menu or at
  // log-in opens no console window) gets no console. Started from a console it borrows that one,
  // but only for the streams nobody redirected: a stream handed over as a pipe or a file already
  // goes somewhere. The handles are looked at before AttachConsole, which can replace them.
  if (!GetConsoleWindow()) {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    const bool in_given = is_stream(in), out_given = is_stream(out), err_given = is_stream(err);
    // Attached even when all three are redirected: the password prompt reads the console itself
    // (CONIN$), and Ctrl+C in that console reaches the program only through it.
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
      borrow_console(STD_INPUT_HANDLE, in, in_given, "CONIN$", "r", stdin);
      borrow_console(STD_OUTPUT_HANDLE, out, out_given, "CONOUT$", "w", stdout);
      borrow_console(STD_ERROR_HANDLE, err, err_given, "CONOUT$", "w", stderr);
    }
  }
  // What the program writes is UTF-8; the console shows it as such only with this code page.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) {
    if (argc <= 1 || !argv) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(win::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

struct ConsolePrompt::State {};

ConsolePrompt::ConsolePrompt() : state_(std::make_unique<State>()) {
  g_interrupted = false;
  // The newest handler is asked first, so while a prompt lives Ctrl+C stops here.
  SetConsoleCtrlHandler(on_interrupt, TRUE);
}

ConsolePrompt::~ConsolePrompt() {
  SetConsoleCtrlHandler(on_interrupt, FALSE);
}

std::optional<std::string> ConsolePrompt::read_line() {
  return read_line_from(GetStdHandle(STD_INPUT_HANDLE));
}

std::optional<std::string> ConsolePrompt::read_secret(std::ostream& out,
                                                      const std::string& prompt) {
  // The console itself, like /dev/tty: standard input may be redirected.
  HANDLE console =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  const bool own = console != INVALID_HANDLE_VALUE && is_console(console);
  if (!own && console != INVALID_HANDLE_VALUE) CloseHandle(console);
  HANDLE in = own ? console : GetStdHandle(STD_INPUT_HANDLE);
  std::optional<std::string> secret;
  {
    NoEchoScope no_echo(in);
    out << prompt << std::flush;
    secret = read_line_from(in);
  }
  // Without echo the console does not show the Enter either, so the line end is ours to write.
  out << std::endl;
  if (own) CloseHandle(console);
  return secret;
}

}  // namespace orvelle
