/*
 * Pins the two encoders and the reason-phrase lookup to exact output strings, without a client or
 * a network exchange.
 */
#include "api/client.h"

#include <gtest/gtest.h>

namespace yav {
namespace {

// The input with a NUL byte needs its explicit length of 3; built from the bare literal it would
// be empty. The bytes C3 A9 FF show that escaping works per byte and does not require valid UTF-8.
TEST(EncodePathSegment, KeepsOnlyTheSafeSet) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"example.org", "example.org"},
      {"user+tag@example.com", "user+tag@example.com"},
      {"AZaz09-._~$&+:=@", "AZaz09-._~$&+:=@"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"?#%;,", "%3F%23%25%3B%2C"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},
      {std::string("\0\x1f\x7f", 3), "%00%1F%7F"},
      {"", ""},
      // Exactly "." or "..": escaped, so the path is not shortened on the way.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".a", ".a"},
      {"a..", "a.."},
  };
  for (const auto& c : cases) EXPECT_EQ(encodePathSegment(c.in), c.out) << c.in;
}

TEST(EncodeQuery, SortsKeysAndEncodesComponents) {
  EXPECT_EQ(encodeQuery({{"domain", ""}}), "domain=");
  EXPECT_EQ(encodeQuery({{"domain", "a b&c"}}), "domain=a+b%26c");
  // A bare "+" in the time zone would be decoded as a space, so it must come out as %2B.
  EXPECT_EQ(encodeQuery({{"since", "2026-01-01T00:00:00+02:00"}, {"limit", "1"}}),
            "limit=1&since=2026-01-01T00%3A00%3A00%2B02%3A00");
  EXPECT_EQ(encodeQuery({{"search", "@example.com"}, {"offset", "-5"}}),
            "offset=-5&search=%40example.com");
  // "$" is escaped here although encodePathSegment keeps it.
  EXPECT_EQ(encodeQuery({{"k", "-._~*$/\xC3\xA9"}}), "k=-._~%2A%24%2F%C3%A9");
  EXPECT_EQ(encodeQuery({}), "");
}

TEST(ReasonPhrase, StandardTextOrEmpty) {
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(502), "Bad Gateway");
  EXPECT_EQ(reasonPhrase(599), "");
}

}  // namespace
}  // namespace yav
