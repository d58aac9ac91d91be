// COMPOUND_TEXT titles, as xterm and older X programs write them, decoded to UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "core/compound_text.h"

namespace orvelle {
namespace {

struct Case {
  const char* what;
  std::string in;
  std::string want;
};

TEST(CompoundText, DecodesTitlesWithEscapeSequences) {
  const Case cases[] = {
      // What xterm writes for "Quarterly report — été 2026": the dash has no Latin-1 form.
      {"UTF-8 segment and Latin-1 outside it",
       "Quarterly report \x1b%G\xe2\x80\x94\x1b%@ \xe9t\xe9 2026", "Quarterly report — été 2026"},
      {"Latin-1 after ESC - A",
       "\x1b-A"
       "Caf\xe9 cr\xe8me",
       "Café crème"},
      {"ESC ( B switches ASCII back in after another set", "\x1b(Jab\x1b(Bcd", "\uFFFD\uFFFDcd"},
      {"an unknown right half gives U+FFFD until Latin-1 returns", "\x1b-B\xe9 \x1b-A\xe9",
       "\uFFFD é"},
      {"two-byte set: each byte U+FFFD", "a\x1b$)A\xc4\xe3\x1b-Ab", "a\uFFFD\uFFFDb"},
      {"unknown escape and control sequences are dropped", "a\x1b$+Zb\x1b[0mc", "abc"},
      {"a lone ESC at the end is dropped", "\x1b%Gx\x1b%@y\x1b", "xy"},
      {"ESC with intermediates but no final byte is dropped", "\x1b-Aa\x1b(\x80", "a\uFFFD"},
      {"unterminated UTF-8 segment runs to the end", "\x1b%G\xc3\xa9t\xc3\xa9", "été"},
      {"nested ESC % G stays in the segment", "\x1b%G\xe2\x9c\x93\x1b%G\xc3\xa9\x1b%@\xe9", "✓éé"},
      {"invalid UTF-8 inside a segment", "\x1b%G\xff\x1b%@.", "\uFFFD."},
      {"a designation inside a segment is dropped, not kept for after it",
       "\x1b%G\x1b-B\xc3\xa9\x1b%@\xe9", "éé"},
      {"C1 controls and a direction sequence",
       "\x1b-Aa\x9b"
       "1]b\x85"
       "c",
       "ab\uFFFDc"},
      {"extended segment as one U+FFFD", "a\x1b%/1\x80\x89koi8-r\x02\xc1\xc2z", "a\uFFFDz"},
      {"extended segment cut short", "a\x1b%/1\x80", "a\uFFFD"},
      // Without escape sequences nothing tells Latin-1 from UTF-8: only sanitised, as before.
      {"UTF-8 without escapes unchanged", "Grüße – ✓ \t", "Grüße – ✓ \t"},
      {"Latin-1 without escapes sanitised", "Caf\xe9", "Caf\uFFFD"},
      {"ESC not starting a designation: sanitised only", "a\x1b[0m\xc3\xa9", "a\x1b[0mé"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text::decode_if_compound_text(c.in), c.want);
  }
}

// Bytes known to be STRING or COMPOUND_TEXT (from the property's type) are Latin-1 outside
// segments, escape sequences or not.
TEST(CompoundText, KnownTypeIsLatin1WithoutEscapes) {
  EXPECT_EQ(text::decode_compound_text("Caf\xe9 cr\xe8me"), "Café crème");
  EXPECT_EQ(text::decode_compound_text("\xc3\xa9"), "Ã©");
  EXPECT_EQ(text::decode_compound_text("\x1b%G\xc3\xa9\x1b%@\xe9"), "éé");
}

}  // namespace
}  // namespace orvelle
