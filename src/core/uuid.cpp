#include "core/uuid.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

namespace orvelle {
namespace {

std::mt19937_64& engine() {
  // Seeded once from the system's entropy source; guarded because the loop thread, the tray and
  // uploads may all draw numbers.
  static std::mt19937_64 eng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return eng;
}
std::mutex g_mutex;

}  // namespace

std::string uuid4_hex() {
  std::array<std::uint8_t, 16> b{};
  {
    std::random_device rd;  // UUIDs must not be predictable from earlier ones
    for (size_t i = 0; i < b.size(); i += 4) {
      auto r = rd();
      for (size_t j = 0; j < 4; ++j) b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto x : b) {
    out.push_back(hex[x >> 4]);
    out.push_back(hex[x & 15]);
  }
  return out;
}

double random_unit() {
  std::lock_guard lock(g_mutex);
  return static_cast<double>(engine()() >> 11) * 0x1.0p-53;  // 53 random bits, never 1.0
}

}  // namespace orvelle
