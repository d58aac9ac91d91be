#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace orvelle {

void write_private_file(const std::string& path, std::string_view content) {
  UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!f) throw std::system_error(errno, std::generic_category(), "cannot create " + path);
  (void)::fchmod(f.get(), 0600);  // an existing file keeps no wider mode; may fail without bits
  auto fail = [&](int err) {
    throw std::system_error(err ? err : EIO, std::generic_category(), "cannot write " + path);
  };
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(f.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(errno);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(f.release()) != 0) fail(errno);
}

FileRead read_file(const std::string& path) {
  FileRead out;
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!f || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.error = "cannot read";
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n > 0) out.bytes.append(buf, static_cast<size_t>(n));
    else if (n == 0) break;
    else if (errno != EINTR) return out;
  }
  out.ok = true;
  return out;
}

}  // namespace orvelle
