#include "platform/instance_lock.h"

#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace orvelle {
namespace {

// The locked descriptor stays open for the life of the process; the lock goes with it when the
// process ends.
UniqueFd g_instance_lock;

std::optional<long> parse_pid(std::string_view text) {
  long pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || pid <= 1)
    return std::nullopt;
  return pid;
}

// The process holding an exclusive flock on the file with inode `inode`, from the kernel's list
// of locks ("1: FLOCK  ADVISORY  WRITE 4242 08:01:131077 0 EOF"); nothing where there is no such
// list.
std::optional<long> flock_holder(ino_t inode) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string index, kind, mode, access, pid, device;
    if (!(fields >> index >> kind >> mode >> access >> pid >> device) || kind != "FLOCK") continue;
    const size_t colon = device.rfind(':');
    if (colon == std::string::npos || device.substr(colon + 1) != std::to_string(inode)) continue;
    return parse_pid(pid);
  }
  return std::nullopt;
}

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

std::optional<long> instance_lock_holder(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // A lock we can take means nobody holds it.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;
  if (errno != EWOULDBLOCK) return std::nullopt;
  char text[32] = {};
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (std::optional<long> pid = parse_pid(std::string_view(text, n > 0 ? size_t(n) : 0)))
    return pid;
  // A refused second start empties the file before it tries the lock; the system still knows
  // who holds it.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  return flock_holder(st.st_ino);
}

}  // namespace orvelle
