#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace orvelle {
namespace {

namespace fs = std::filesystem;

// The directories hold the API token, the buffer and screenshots: created for the owner only. The
// mode is set again after mkdir so that a restrictive umask cannot leave the owner locked out, and
// at no moment is the directory open to others.
bool make_private_dir(const fs::path& p, int& err) {
  if (::mkdir(p.c_str(), 0700) == 0) {
    ::chmod(p.c_str(), 0700);
    return true;
  }
  err = errno;
  return false;
}

// The file a replacement goes to: the target of a symbolic link (a settings file kept with the
// user's other dotfiles, say), so that the link stays; `path` itself otherwise, a dangling link
// included.
std::string replaced_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved.string();
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void write_private_file(const std::string& path, std::string_view content) {
  const std::string target = replaced_path(path);
  std::string temp = target + ".XXXXXX.tmp";
  UniqueFd f(::mkostemps(temp.data(), 4, O_CLOEXEC));
  if (!f) throw std::system_error(errno, std::generic_category(), "cannot create " + path);
  auto fail = [&](int err) {
    throw std::system_error(err ? err : EIO, std::generic_category(), "cannot write " + path);
  };
  try {
    (void)::fchmod(f.get(), 0600);  // mkostemps asks for 0600, but through the umask
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 &&
        (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
      (void)::fchown(f.get(), old.st_uid, old.st_gid);  // an administrator saving a user's file
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
      const ssize_t n = ::write(f.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(errno);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // On the disk before it takes the old file's name: otherwise a crash soon after the rename
    // can leave an empty file under that name.
    if (::fsync(f.get()) != 0) fail(errno);
    if (::close(f.release()) != 0) fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) fail(errno);
  } catch (...) {
    ::unlink(temp.c_str());  // the old file is as it was, and nothing else is left
    throw;
  }
  // The rename itself lasts once the directory is on the disk. Should that flush fail, the file
  // is already in place and a crash brings back the old one whole, so it is not an error.
  const std::string dir = fs::path(target).parent_path().string();
  const UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) (void)::fsync(d.get());
}

void create_private_file(const std::string& path) noexcept {
  const UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

void restrict_to_owner(const std::string& path) noexcept {
  (void)::chmod(path.c_str(), 0600);
}

void create_private_dirs(const std::string& dir) {
  if (dir.empty()) return;
  const fs::path target(dir);
  fs::path prefix;
  for (const auto& part : target) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path() || part == prefix.root_name()) continue;
    std::error_code ec;
    if (fs::is_directory(prefix, ec)) continue;
    int err = 0;
    if (make_private_dir(prefix, err)) continue;
    if (err == EEXIST) {
      if (fs::is_directory(prefix, ec)) continue;  // created meanwhile
      err = ENOTDIR;                               // a file, say, where a directory must go
    }
    throw std::system_error(err, std::generic_category(), "cannot create directory " + dir);
  }
}

FileRead read_file(const std::string& path) {
  FileRead out;
  auto fail = [&](int err) {
    out.error = std::generic_category().message(err);
    return out;
  };
  // Non-blocking so that a FIFO in the file's place is refused below instead of waiting for a
  // writer; it changes nothing for a regular file.
  UniqueFd f;
  do {
    f = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  } while (!f && errno == EINTR);
  if (!f) return fail(errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    out.error = "not a regular file";
    return out;
  }
  if (st.st_size > 0) out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      out.bytes.clear();
      return fail(err);
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  out.ok = true;
  return out;
}

bool changeable_only_by_owner_or_root(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace orvelle
