// The Windows backend's idle arithmetic over chosen tick values: plain C++, so it runs on every
// system; the real calls are exercised by the Windows test programs.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "platform/windows.h"

namespace orvelle {
namespace {

IdleTickCalls ticks(std::uint32_t last_input, std::uint32_t now) {
  IdleTickCalls calls;
  calls.last_input = [last_input](std::uint32_t& tick) {
    tick = last_input;
    return true;
  };
  calls.now = [now] { return now; };
  return calls;
}

TEST(WindowsIdle, SignedTickDifference) {
  constexpr std::uint32_t k2_31 = 0x8000'0000u;
  const struct {
    const char* what;
    std::uint32_t last_input;
    std::uint32_t now;
    double want;
  } cases[] = {
      {"250 ms", 1000, 1250, 0.25},
      {"input this very tick", 77, 77, 0.0},
      {"an hour", 5'000, 5'000 + 3'600'000, 3600.0},
      {"just below 2^31 to just above", k2_31 - 150, k2_31 + 100, 0.25},
      {"across 2^31 by a minute", k2_31 - 30'000, k2_31 + 30'000, 60.0},
      {"the whole range", 0, 0xFFFF'FFFFu, 4294967.295},
      {"just before the wrap", 0xFFFF'FF00u, 0xFFFF'FFFFu, 0.255},
      // After the 49.7-day wrap the count restarts below the last input's: negative, so 0.0,
      // never the modulo-2^32 "idle for 0.3 s" nor a month of idleness.
      {"across the wrap", 0xFFFF'FF00u, 0x0000'0010u, 0.0},
      {"input after the clock read (a race)", k2_31 + 5, k2_31, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(idle_seconds_from_ticks(ticks(c.last_input, c.now)), c.want);
  }
}

TEST(WindowsIdle, AFailedOrMissingCallIsZero) {
  IdleTickCalls refused = ticks(0, 10'000);
  refused.last_input = [](std::uint32_t&) { return false; };  // GetLastInputInfo returned zero
  EXPECT_EQ(idle_seconds_from_ticks(refused), 0.0);

  IdleTickCalls throwing = ticks(0, 10'000);
  throwing.now = []() -> std::uint32_t { throw std::runtime_error("no clock"); };
  EXPECT_EQ(idle_seconds_from_ticks(throwing), 0.0);

  EXPECT_EQ(idle_seconds_from_ticks(IdleTickCalls{}), 0.0);
}

}  // namespace
}  // namespace orvelle
