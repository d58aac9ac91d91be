// UTF-8 and UTF-16, the two text forms that meet at every Windows system call.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace orvelle {
namespace {

TEST(Utf16, RoundTripsEveryPlane) {
  const std::string cases[] = {
      "", "plain ASCII", "Zürich — café", "日本語のタイトル", "emoji \xF0\x9F\x98\x80 and 𝄞",
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(s);
    EXPECT_EQ(text::from_utf16(text::to_utf16(s)), s);
  }
  // A code point beyond the first plane is one surrogate pair.
  EXPECT_EQ(text::to_utf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(Utf16, BrokenInputBecomesReplacementCharacters) {
  // An invalid UTF-8 byte, and lone surrogates as Windows titles may hold them.
  EXPECT_EQ(text::to_utf16("a\xFF"
                           "b"),
            (std::u16string{u'a', 0xFFFD, u'b'}));
  EXPECT_EQ(text::from_utf16(std::u16string{u'a', 0xD83D, u'b'}), "a\uFFFDb");
  EXPECT_EQ(text::from_utf16(std::u16string{0xDE00, u'x'}), "\uFFFDx");
  EXPECT_EQ(text::from_utf16(std::u16string{u'x', 0xD83D}), "x\uFFFD");
}

}  // namespace
}  // namespace orvelle
