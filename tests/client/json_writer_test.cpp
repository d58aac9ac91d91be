#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvelle {
namespace {

using J = nlohmann::ordered_json;

struct Case {
  const char* name;
  J value;
  const char* expected;
};

TEST(WriteJson, WritesOneAsciiLineInTheAgreedForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"layout",
       J{{"b", 1}, {"a", J::array({true, false, nullptr})}, {"e", J::object()}, {"f", J::array()}},
       R"({"b": 1, "a": [true, false, null], "e": {}, "f": []})"},
      {"integers", J::array({0, -5, std::numeric_limits<std::uint64_t>::max()}),
       "[0, -5, 18446744073709551615]"},
      {"floats", J::array({1.0, 0.1, 1e16, 1e-05, -0.0, 1700000000.25, 1.5e-07}),
       "[1.0, 0.1, 1e+16, 1e-05, -0.0, 1700000000.25, 1.5e-07]"},
      {"non-finite floats become null", J::array({nan, inf, -inf}), "[null, null, null]"},
      {"latin and cjk", J("caf\u00e9 \u4e2d"), R"("caf\u00e9 \u4e2d")"},
      {"beyond the BMP as surrogate pair", J("\U0001F600!"), R"("\ud83d\ude00!")"},
      {"standard escapes", J("\"q\" \\ / \n\r\t\b\f"), R"("\"q\" \\ / \n\r\t\b\f")"},
      {"other control characters", J(std::string("\x01\x1f\x7f\0", 4)),
       R"("\u0001\u001f\u007f\u0000")"},
      {"invalid UTF-8 is replaced",
       J(std::string("a\xff"
                     "b\xc3")),
       R"("a\ufffdb\ufffd")"},
      {"member names are escaped too", J{{"t\u00eftle\n", "x"}}, R"({"t\u00eftle\n": "x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = write_json(c.value);
    EXPECT_EQ(out, c.expected);
    for (unsigned char ch : out) EXPECT_LT(ch, 0x80);
    EXPECT_FALSE(J::parse(out, nullptr, false).is_discarded());
  }
}

TEST(WriteJson, ReadsBackToTheSameValue) {
  J value = {{"activities", J::array({J{{"app", "Firefox \u2014 \U0001F980"},
                                        {"title", "\"Inbox\" \\ (3)\t\u00e9"},
                                        {"idle", false},
                                        {"start_ts", 1700000000.123456},
                                        {"duration", 0.30000000000000004}}})}};
  EXPECT_EQ(J::parse(write_json(value)), value);
}

}  // namespace
}  // namespace orvelle
