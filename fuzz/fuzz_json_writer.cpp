// Our JSON writer, whose output the server parses: values built from the input (strings of
// arbitrary bytes, invalid UTF-8 included; every double, NaN and the infinities included; all
// integer ranges; nesting), written, and read back with nlohmann-json.
//
// Invariants:
// - The output is one line of printable ASCII and parses.
// - It parses back to the value with each string sanitised to UTF-8 (U+FFFD for invalid bytes),
//   NaN and infinities as null, floats bit for bit (-0.0 and subnormals included) and still
//   floats, integers by value, binary as its bytes, object members in order (members whose names
//   become equal once sanitised collapse as any JSON reader collapses them: the last value in the
//   first place).
// - A single string literal reads back as the sanitised string.
// - Writing what was read back is a fixed point.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "core/json_writer.h"
#include "core/text.h"
#include "fuzz_support.h"

namespace orvelle {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxDepth = 6;
constexpr int kMaxChildren = 6;

// A value from the input.
Json build(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, depth >= kMaxDepth ? 6 : 8)) {
    case 0:
      return nullptr;
    case 1:
      return in.ConsumeBool();
    case 2:
      return in.ConsumeIntegral<std::int64_t>();
    case 3:
      return in.ConsumeIntegral<std::uint64_t>();
    case 4:
      // Raw bits reach every double: NaNs with any payload, infinities, subnormals, -0.0.
      return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
    case 5:
      return in.ConsumeRandomLengthString(64);
    case 6:
      return Json::binary(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 8)));
    case 7: {
      Json arr = Json::array();
      const int n = in.ConsumeIntegralInRange(0, kMaxChildren);
      for (int i = 0; i < n; ++i) arr.push_back(build(in, depth + 1));
      return arr;
    }
    default: {
      Json obj = Json::object();
      const int n = in.ConsumeIntegralInRange(0, kMaxChildren);
      for (int i = 0; i < n; ++i) {
        std::string key = in.ConsumeRandomLengthString(16);
        obj[key] = build(in, depth + 1);
      }
      return obj;
    }
  }
}

// What `v` must read back as.
Json expected_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case Json::value_t::string:
      return text::sanitize_utf8(v.get_ref<const std::string&>());
    case Json::value_t::binary: {
      Json arr = Json::array();
      for (auto b : v.get_binary()) arr.push_back(static_cast<unsigned>(b));
      return arr;
    }
    case Json::value_t::array: {
      Json arr = Json::array();
      for (const auto& e : v) arr.push_back(expected_of(e));
      return arr;
    }
    case Json::value_t::object: {
      Json obj = Json::object();
      for (const auto& [key, e] : v.items()) obj[text::sanitize_utf8(key)] = expected_of(e);
      return obj;
    }
    default:
      return v;
  }
}

// Equal with floats compared bit for bit and kept floats; integers equal by value, whether the
// reader made them signed or unsigned.
bool same(const Json& a, const Json& b) {
  using T = Json::value_t;
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    const bool a_neg = a.type() == T::number_integer && a.get<std::int64_t>() < 0;
    const bool b_neg = b.type() == T::number_integer && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    return a_neg ? a.get<std::int64_t>() == b.get<std::int64_t>()
                 : a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      auto i = a.begin();
      auto j = b.begin();
      for (; i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !same(i.value(), j.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace
}  // namespace orvelle

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelle;
  FuzzedDataProvider in(data, size);

  const Json value = build(in, 0);
  // One string literal on its own, from what the value left over.
  const std::string lone = in.ConsumeRemainingBytesAsString();

  const std::string out = write_json(value);
  for (char c : out) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  const Json back = Json::parse(out, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!back.is_discarded());
  FUZZ_CHECK(same(back, expected_of(value)));

  const std::string again = write_json(back);
  FUZZ_CHECK(write_json(Json::parse(again)) == again);

  std::string literal;
  append_json_string(literal, lone);
  const Json s = Json::parse(literal, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(s.is_string() && s.get_ref<const std::string&>() == text::sanitize_utf8(lone));
  return 0;
}
