// An advisory lock on a file, shared by every process that opens the same file: it keeps two
// processes out of the same piece of work without keeping anyone out of the file itself. The
// system lets the lock go when its holder ends, a crash included.
//
// Threads: one object is used by one thread at a time. Two objects on the same file, in one
// process or in two, exclude each other.
#pragma once

#include "platform/files.h"

#include <string>
#include <utility>

namespace orvelle {

class FileLock {
 public:
  // Remembers the path only; the file is created (owner-only) by the first attempt to lock. An
  // empty path stands for nothing shared: every attempt succeeds.
  explicit FileLock(std::string path) : path_(std::move(path)) {}
  ~FileLock() { unlock(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock when no other holder has it, without waiting; false when another holder does.
  // Throws std::system_error ("cannot open {path}", "cannot lock {path}") for any other failure.
  [[nodiscard]] bool try_lock();
  // Waits up to `seconds` for the other holder to let go; false when the time passes first.
  [[nodiscard]] bool lock_within(double seconds);
  // Lets the lock go, if held. The file stays for the next holder.
  void unlock() noexcept;
  bool held() const { return held_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool held_ = false;
};

// Holds a FileLock until the end of its scope.
class FileLockHold {
 public:
  explicit FileLockHold(FileLock& lock) : lock_(lock) {}
  ~FileLockHold() { lock_.unlock(); }
  FileLockHold(const FileLockHold&) = delete;
  FileLockHold& operator=(const FileLockHold&) = delete;

 private:
  FileLock& lock_;
};

}  // namespace orvelle
