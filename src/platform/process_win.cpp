// The child-process runner on Windows: CreateProcessW without a shell, standard output through an
// anonymous pipe, only the three standard handles inherited, and a job object so that a time-out
// ends the child together with everything it started.
#include "platform/process.h"
#include "platform/process_detail.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string_view>
#include <utility>

#include "platform/env.h"
#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace orvelle::process {
namespace {

using Clock = std::chrono::steady_clock;
using win::UniqueHandle;

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// Only programs that CreateProcessW can start by itself: a batch file or a script would need a
// shell, which this runner never uses.
bool has_program_extension(std::string_view name) {
  if (name.size() < 4) return false;
  std::string ext(name.substr(name.size() - 4));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return ext == ".exe" || ext == ".com";
}

bool is_program_file(const std::string& path) {
  if (!has_program_extension(path)) return false;
  const DWORD attributes = GetFileAttributesW(win::widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The names a program may go by: as written when it names its extension, else with ".exe" and
// ".com" added, in the order the system's own search tries them.
std::vector<std::string> candidates(const std::string& program) {
  if (has_program_extension(program)) return {program};
  return {program + ".exe", program + ".com"};
}

UniqueHandle open_nul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return UniqueHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr));
}

// The list of handles a child may inherit: exactly the ones given, so that no handle of ours (a
// log file, the buffer, another child's pipe made on another thread) leaks into it.
class InheritList {
 public:
  InheritList(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    ok_ = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                    count * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  ~InheritList() {
    if (initialised_) DeleteProcThreadAttributeList(list());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }
  bool ok() const { return ok_; }

 private:
  std::vector<unsigned char> buffer_;
  bool initialised_ = false;
  bool ok_ = false;
};

struct Started {
  UniqueHandle process;
  UniqueHandle thread;
};

// Starts `path` with `argv` and the three standard handles given (each inheritable), suspended
// when asked so that it can join a job before it runs. Absent when it cannot be started.
std::optional<Started> start(const std::string& path, const std::vector<std::string>& argv,
                             HANDLE in, HANDLE out, HANDLE err, bool suspended) {
  std::wstring application = win::widen(path);
  std::wstring command_line = win::widen(windows_command_line(argv));

  HANDLE inherited[3] = {in, out, err};
  size_t count = 0;
  for (HANDLE h : {in, out, err}) {
    if (std::find(inherited, inherited + count, h) == inherited + count) inherited[count++] = h;
  }
  InheritList inherit(inherited, count);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (suspended) flags |= CREATE_SUSPENDED;
  if (inherit.ok()) {
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    info.lpAttributeList = inherit.list();
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      nullptr, nullptr, &info.StartupInfo, &pi))
    return std::nullopt;
  return Started{UniqueHandle(pi.hProcess), UniqueHandle(pi.hThread)};
}

// A running child of run(): unless it has been seen to exit, the destructor ends it (with its job,
// everything it started) and waits for it, so that no error path leaves it running.
class Child {
 public:
  Child(Started started, UniqueHandle job)
      : process_(std::move(started.process)), job_(std::move(job)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (exited_) return;
    if (!job_ || !TerminateJobObject(job_.get(), 1)) TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
  }

  HANDLE handle() const { return process_.get(); }
  // Waits up to `ms` for the child to exit.
  bool wait(DWORD ms) {
    if (!exited_) exited_ = WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0;
    return exited_;
  }
  DWORD exit_code() const {
    DWORD code = 1;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  UniqueHandle process_;
  UniqueHandle job_;
  bool exited_ = false;
};

// Reads what the pipe holds without blocking, at most about `budget` bytes so that a writer that
// never pauses cannot hold us past the deadline; false once every writer has closed it.
bool drain(HANDLE pipe, std::string& out, size_t budget = 256 * 1024) {
  char buf[16384];
  for (size_t got = 0; got < budget;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    DWORD n = 0;
    if (!ReadFile(pipe, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) return false;
    got += n;
    const size_t keep = std::min<size_t>(n, MAX_OUTPUT - std::min(MAX_OUTPUT, out.size()));
    out.append(buf, keep);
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

  HANDLE read_end = nullptr, write_end = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // A 1 MiB pipe, as on Linux: a tool's whole output normally fits without the tool waiting.
  if (!CreatePipe(&read_end, &write_end, &inherit, 1024 * 1024)) return std::nullopt;
  UniqueHandle rd(read_end), wr(write_end);
  if (!SetHandleInformation(rd.get(), HANDLE_FLAG_INHERIT, 0)) return std::nullopt;
  UniqueHandle nul_in = open_nul(GENERIC_READ);
  UniqueHandle nul_err = open_nul(GENERIC_WRITE);
  if (!nul_in || !nul_err) return std::nullopt;

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, timeout_s)));
  std::optional<Started> started =
      start(*path, argv, nul_in.get(), wr.get(), nul_err.get(), /*suspended=*/true);
  if (!started) return std::nullopt;
  // The child runs only once it is in its job, so nothing it starts can escape a time-out.
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (job && !AssignProcessToJobObject(job.get(), started->process.get())) job.reset();
  HANDLE thread = started->thread.get();
  UniqueHandle thread_owner = std::move(started->thread);
  Child child(std::move(*started), std::move(job));
  ResumeThread(thread);
  thread_owner.reset();
  wr.reset();  // only the child holds the write end now, so its exit ends the stream
  nul_in.reset();
  nul_err.reset();

  Captured res;
  bool eof = false;
  std::size_t passed_on = 0;  // how much of res.out on_output has seen
  auto pass_on = [&] {
    if (!on_output || res.out.size() == passed_on) return;
    on_output(std::string_view(res.out).substr(passed_on));
    passed_on = res.out.size();
  };
  for (;;) {
    if (!eof && !drain(rd.get(), res.out)) eof = true;
    pass_on();
    if (child.wait(0)) {
      // Whatever the child wrote before exiting is in the pipe already; a grandchild that still
      // holds the pipe open is not waited for. The pipe holds at most 1 MiB.
      if (!eof) drain(rd.get(), res.out, 1024 * 1024);
      pass_on();
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;  // Child's destructor ends the job and waits.
    // Anonymous pipes cannot be waited on together with the process, so while output may still
    // come the wait is cut into short slices.
    child.wait(static_cast<DWORD>(std::min<long long>(left, eof ? 60'000 : 5)));
  }
  res.exited_ok = child.exit_code() == 0;
  return res;
}

std::optional<std::string> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (std::any_of(program.begin(), program.end(), is_separator) ||
      program.find(':') != std::string::npos) {
    for (const std::string& name : candidates(program))
      if (is_program_file(name)) return name;
    return std::nullopt;
  }
  const std::string dirs = get_env("PATH").value_or("");
  size_t start_at = 0;
  for (;;) {
    const size_t end = dirs.find(';', start_at);
    std::string dir =
        dirs.substr(start_at, end == std::string::npos ? std::string::npos : end - start_at);
    // Entries may be quoted, and an empty one means nothing (not the current directory).
    dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
    if (!dir.empty()) {
      if (!is_separator(dir.back())) dir += '\\';
      for (const std::string& name : candidates(program))
        if (is_program_file(dir + name)) return dir + name;
    }
    if (end == std::string::npos) break;
    start_at = end + 1;
  }
  return std::nullopt;
}

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  auto path = find_program(argv[0]);
  if (!path) return false;
  UniqueHandle nul_out = open_nul(GENERIC_WRITE);
  if (!nul_out) return false;
  // Standard input is passed on when there is one; the child gets its own inheritable copy.
  UniqueHandle in;
  HANDLE ours = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE copy = nullptr;
  if (ours && ours != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS))
    in = UniqueHandle(copy);
  else
    in = open_nul(GENERIC_READ);
  if (!in) return false;
  // Nothing to reap on Windows: closing our handles is all the bookkeeping there is.
  return start(*path, argv, in.get(), nul_out.get(), nul_out.get(), /*suspended=*/false)
      .has_value();
}

}  // namespace orvelle::process
