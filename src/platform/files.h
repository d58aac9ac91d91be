// File-descriptor ownership and the private-file writer shared by the settings file and the
// screenshot files.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace orvelle {

// Owns one file descriptor; closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Creates or replaces `path` with `content`, readable and writable by the owner only (0600) from
// the moment it is opened, before anything is written. Throws std::system_error: "cannot create
// {path}" when it cannot be opened, "cannot write {path}" when writing or closing fails.
void write_private_file(const std::string& path, std::string_view content);

struct FileRead {
  bool ok = false;
  std::string bytes;
  std::string error;
};
FileRead read_file(const std::string& path);

}  // namespace orvelle
