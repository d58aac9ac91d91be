#include "platform/file_lock.h"

#include <chrono>
#include <thread>

namespace orvelle {

bool FileLock::lock_within(double seconds) {
  // Neither flock nor LockFileEx can wait with a time limit, so the wait is a series of short
  // attempts; a holder's synchronisation takes seconds, against which 50 ms of lateness does not
  // show.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace orvelle
