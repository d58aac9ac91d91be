#include "platform/instance_lock.h"

#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvelle {
namespace {

// The locked descriptor stays open for the life of the process; the lock goes with it when the
// process ends.
UniqueFd g_instance_lock;

}  // namespace

bool acquire_instance_lock(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return false;
    throw std::system_error(err, std::generic_category(), "cannot lock " + path);
  }
  const std::string pid = std::to_string(::getpid());
  if (::write(fd.get(), pid.data(), pid.size()) < 0) {
    // The pid only informs; the lock is what guards.
  }
  g_instance_lock = std::move(fd);
  return true;
}

}  // namespace orvelle
