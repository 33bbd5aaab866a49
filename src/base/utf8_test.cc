#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace yav {
namespace {

// The edges of every range RFC 3629 draws, from both sides.
TEST(UTF8, ReadsSequencesStrictly) {
  const struct {
    std::string bytes;
    std::size_t length;  // 0: not a sequence
    char32_t cp;
  } cases[] = {
      {std::string(1, '\0'), 1, 0},
      {"a", 1, U'a'},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xe2\x82\xac tail", 3, 0x20AC},
      // A stray continuation byte and lead bytes that never start one.
      {"\x80", 0, 0},
      {"\xbf", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      // Overlong forms.
      {"\xc0\xaf", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x80\x80", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},
      // Surrogates, and past U+10FFFF.
      {"\xed\xa0\x80", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      // Cut short, or broken by a byte that does not continue.
      {"\xc3", 0, 0},
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x93", 0, 0},
      {"\xc3(", 0, 0},
      {"\xe2(\xa1", 0, 0},
      {"\xe2\x82(", 0, 0},
      {"\xf0\x9f\x93(", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(utf8Sequence(c.bytes, 0, cp), c.length) << c.bytes;
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp) << c.bytes;
    }
  }
  // A sequence is read where it stands, and only up to the end of the text.
  char32_t cp = 0;
  EXPECT_EQ(utf8Sequence("ab\xc3\xb6", 2, cp), 2u);
  EXPECT_EQ(cp, 0xF6u);
  EXPECT_EQ(utf8Sequence(std::string_view("\xc3\xb6", 1), 0, cp), 0u);
}

TEST(UTF8, ValidatesWholeTexts) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII", true},
      {std::string("nul\0inside", 10), true},
      {"j\xc3\xb6rg@b\xc3\xbc.test \xe2\x82\xac \xf0\x9f\x93\xa7", true},
      {"\xef\xbb\xbf" "bom", true},
      {"cut at the end\xc3", false},
      {"\x80 leading continuation", false},
      {"overlong \xc0\xaf", false},
      {"surrogate \xed\xa0\x80 inside", false},
      {"latin-1 caf\xe9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUTF8(c.text), c.valid) << c.text;
}

TEST(UTF8, CountsCharactersNotBytes) {
  EXPECT_EQ(codePoints(""), 0u);
  EXPECT_EQ(codePoints("abc"), 3u);
  EXPECT_EQ(codePoints("\xe2\x82\xacuro"), 4u);
  EXPECT_EQ(codePoints("\xf0\x9f\x93\xa7\xc3\xb6"), 2u);
  EXPECT_TRUE(utf8Continuation('\x80'));
  EXPECT_FALSE(utf8Continuation('\xc3'));
  EXPECT_FALSE(utf8Continuation('a'));
}

}  // namespace
}  // namespace yav
