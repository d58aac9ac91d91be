#include "platform/file_lock.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <system_error>

#include "platform/win_text.h"

namespace orvelle {
namespace {

HANDLE os_handle(const UniqueFd& fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()));
}

// The whole possible range: the lock file holds nothing, so no reader is kept out of anything.
OVERLAPPED whole_file() {
  OVERLAPPED at{};
  return at;
}

}  // namespace

bool FileLock::try_lock() {
  if (held_) return true;
  if (path_.empty()) return held_ = true;
  if (!fd_) {
    create_private_file(path_);  // owner-only when it is new
    HANDLE h = CreateFileW(win::widen(path_).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      throw std::system_error(win::errno_from(GetLastError()), std::generic_category(),
                              "cannot open " + path_);
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_NOINHERIT);
    if (fd < 0) {
      CloseHandle(h);
      throw std::system_error(EMFILE, std::generic_category(), "cannot open " + path_);
    }
    fd_ = UniqueFd(fd);
  }
  // A lock belongs to the handle, so a second FileLock on the same path in this process is
  // refused as another process would be.
  OVERLAPPED at = whole_file();
  if (LockFileEx(os_handle(fd_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                 MAXDWORD, &at)) {
    held_ = true;
    return true;
  }
  const DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
  throw std::system_error(win::errno_from(err), std::generic_category(), "cannot lock " + path_);
}

void FileLock::unlock() noexcept {
  if (!held_) return;
  if (fd_) {
    OVERLAPPED at = whole_file();
    UnlockFileEx(os_handle(fd_), 0, MAXDWORD, MAXDWORD, &at);
  }
  held_ = false;
}

}  // namespace orvelle
