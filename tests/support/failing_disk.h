// Real ways for a write to fail part way, for the tests of what such a failure leaves behind:
// a small disk that can be filled, and a limit on the size of files this process writes.
// POSIX only; header-only and free of any test framework.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orvelle::testing {

// A small tmpfs of its own under `dir`, so that filling it touches nothing else. Mounting needs
// root (CI runs as root); elsewhere mounted() is false and the caller skips.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Takes every free byte but `spare` with a file of its own, "filler".
  void fill(std::size_t spare = 0) {
    const int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    static const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    struct stat st {};
    ::fstat(fd, &st);
    if (spare) (void)::ftruncate(fd, st.st_size > off_t(spare) ? st.st_size - off_t(spare) : 0);
    ::close(fd);
  }
  void free() { std::filesystem::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// While it lives, no file this process writes grows beyond `bytes`: a write across the limit
// stops there and the next one fails with EFBIG (SIGXFSZ, which would end the process, is
// ignored meanwhile). Needs no privilege.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_limit_ {};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace orvelle::testing
