#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvelle {

bool FileLock::try_lock() {
  if (held_) return true;
  if (path_.empty()) return held_ = true;
  if (!fd_) {
    fd_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot open " + path_);
  }
  // flock, not fcntl: its lock belongs to this open file, so a second FileLock on the same path
  // in this process is refused as another process would be.
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw std::system_error(errno, std::generic_category(), "cannot lock " + path_);
  }
  held_ = true;
  return true;
}

void FileLock::unlock() noexcept {
  if (!held_) return;
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  held_ = false;
}

}  // namespace orvelle
