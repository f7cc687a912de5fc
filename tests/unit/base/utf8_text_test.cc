// Decoding, walking and cutting UTF-8 by code points, malformed bytes included.
#include "base/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvsec {
namespace {

TEST(Utf8Text, DecodesEachMalformedByteAsOneReplacement) {
  struct Row {
    const char* name;
    std::string text;
    std::u32string decoded;
  };
  const Row rows[] = {
      {"ascii", "Ab1", U"Ab1"},
      {"two to four bytes", "ä€😀", U"ä€😀"},
      {"stray continuation byte", "a\x80z", U"a\uFFFDz"},
      {"cut short at the end", "a\xE2\x82", U"a\uFFFD\uFFFD"},
      {"overlong form", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DecodeUtf8(row.text), row.decoded);
    EXPECT_EQ(CodePointCount(row.text), row.decoded.size());
    // Walking the text one code point at a time gives the same code points.
    std::u32string walked;
    for (std::size_t pos = 0; pos < row.text.size();) {
      char32_t cp = 0;
      const std::size_t used = DecodeUtf8At(row.text, pos, cp);
      ASSERT_GE(used, 1u);
      pos += used;
      walked.push_back(cp);
    }
    EXPECT_EQ(walked, row.decoded);
    EXPECT_EQ(FirstCodePoint(row.text), row.decoded.front());
    for (char32_t cp : row.decoded) EXPECT_TRUE(HasCodePoint(row.text, cp));
  }
  EXPECT_EQ(FirstCodePoint(""), U'\0');
  EXPECT_FALSE(HasCodePoint("", U'a'));
  // A character's bytes on their own are not the character.
  EXPECT_FALSE(HasCodePoint("ä€", U'\u00C3'));
  EXPECT_FALSE(HasCodePoint("ab", U'B'));
}

TEST(Utf8Text, CutsNeverSplitACharacter) {
  EXPECT_EQ(CutToCodePoints("äbc", 1), "ä");
  EXPECT_EQ(CutToCodePoints("äbc", 2), "äb");
  EXPECT_EQ(CutToCodePoints("äbc", 9), "äbc");
  EXPECT_EQ(CutToCodePoints("a\x80z", 2), "a\x80");
  EXPECT_EQ(CutToCodePoints("😀", 0), "");
  EXPECT_EQ(EncodeUtf8(DecodeUtf8("Õun€😀")), "Õun€😀");
}

}  // namespace
}  // namespace nuvsec
