#include "base/ascii.h"

#include <gtest/gtest.h>

namespace yav {
namespace {

TEST(ASCII, ChangesTheCaseOfASCIILettersOnly) {
  const struct {
    std::string_view text, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type: Text/HTML", "content-type: text/html", "CONTENT-TYPE: TEXT/HTML"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      // UTF-8 and Latin-1 letters are not ASCII letters.
      {"J\xc3\x96RG \xc3\xb6 \xc4", "j\xc3\x96rg \xc3\xb6 \xc4", "J\xc3\x96RG \xc3\xb6 \xc4"},
      {"\xc4\xb0stanbul", "\xc4\xb0stanbul", "\xc4\xb0STANBUL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asciiLower(c.text), c.lower) << c.text;
    EXPECT_EQ(asciiUpper(c.text), c.upper) << c.text;
  }
  static_assert(asciiLower('Q') == 'q' && asciiUpper('q') == 'Q' && asciiLower('\xc4') == '\xc4');
}

TEST(ASCII, ComparesWithoutRegardToCase) {
  const struct {
    std::string_view a, b;
    bool equal, prefix;  // a == b; a starts with b
  } cases[] = {
      {"", "", true, true},
      {"Subject", "subject", true, true},
      {"SUBJECT", "sUbJeCt", true, true},
      {"Subject:", "subject", false, true},
      {"Sub", "subject", false, false},
      {"Subjekt", "subject", false, false},
      {"@", "`", false, false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"\xc3\x96", "\xc3\xb6", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal) << c.b << " " << c.a;
    EXPECT_EQ(startsWithIgnoreCase(c.a, c.b), c.prefix) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace yav
