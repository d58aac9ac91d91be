// One running instance per user on Windows: a named mutex in the session's local namespace is the
// guard, and the lock file only tells the maintenance commands which process runs.
#include "platform/instance_lock.h"

#include <windows.h>

#include <charconv>
#include <string_view>

#include "platform/files.h"

namespace orvelle {
namespace {

// "Local\": one agent per logon session, so two users on one machine each have their own.
constexpr const wchar_t* kMutexName = L"Local\\orvelle-agent-single-instance";

// The mutex stays open for the life of the process; closing it at exit (or the system doing so
// when the process dies) is what lets the next instance start.
class MutexHandle {
 public:
  MutexHandle() = default;
  ~MutexHandle() { release(); }
  MutexHandle(const MutexHandle&) = delete;
  MutexHandle& operator=(const MutexHandle&) = delete;

  void hold(HANDLE h) {
    release();
    handle_ = h;
  }
  void release() noexcept {
    if (handle_) CloseHandle(handle_);  // errors ignored: the process is ending anyway
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

MutexHandle g_mutex_handle;

std::optional<long> parse_pid(std::string_view text) {
  long pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

}  // namespace

bool acquire_instance_lock(const std::string& path) {
  SetLastError(0);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
  // No mutex to be had: run without a guard rather than not at all.
  if (!mutex) return true;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  g_mutex_handle.hold(mutex);
  try {
    write_private_file(path, std::to_string(GetCurrentProcessId()));
  } catch (...) {
    // The pid only informs; the mutex is what guards.
  }
  return true;
}

std::optional<long> instance_lock_holder(const std::string& path) {
  // Nobody holds the guard when the mutex does not exist in this session.
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kMutexName);
  if (!mutex) return std::nullopt;
  CloseHandle(mutex);
  const FileRead file = read_file(path);
  if (!file.ok) return std::nullopt;
  return parse_pid(file.bytes);
}

}  // namespace orvelle
