// The idle arithmetic of the Windows backend, kept free of system headers so that it is built and
// tested on every system.
#include "platform/windows.h"

#include <algorithm>

namespace orvelle {

double idle_seconds_from_ticks(const IdleTickCalls& calls) noexcept {
  try {
    if (!calls.last_input || !calls.now) return 0.0;
    std::uint32_t last = 0;
    if (!calls.last_input(last)) return 0.0;
    const std::uint32_t now = calls.now();
    const std::int64_t ms = static_cast<std::int64_t>(now) - static_cast<std::int64_t>(last);
    return std::max(static_cast<double>(ms) / 1000.0, 0.0);
  } catch (...) {
    return 0.0;
  }
}

}  // namespace orvelle
