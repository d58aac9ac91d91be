// Ownership of a Win32 kernel handle (file, pipe, process, thread, event, job), for the *_win.cpp
// sources only. Both of the system's "no handle" values, null and INVALID_HANDLE_VALUE, count as
// empty.
#pragma once

#include <windows.h>

#include <utility>

namespace orvelle::win {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  // Closes the handle now; false when the system reports a failure (a delayed write error).
  bool reset() noexcept {
    const bool ok = !*this || CloseHandle(h_) != 0;
    h_ = nullptr;
    return ok;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace orvelle::win
