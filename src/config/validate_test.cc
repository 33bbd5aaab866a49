#include <string>

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "config/config.h"

namespace yav {
namespace {

enum Verdict { kOK, kOrigin, kHTTPS };

TEST(ValidateURL, Table) {
  const struct {
    std::string url;
    Verdict want;
  } cases[] = {
      {"https://example.com", kOK},
      {"https://example.com/", kOK},
      {"https://example.com:8443", kOK},
      {"HTTPS://EXAMPLE.COM", kOK},
      {"HtTpS://example.com:8443/", kOK},
      {"https://example.com?", kOK},
      {"https://example.com#", kOK},
      {"http://localhost:8080", kOK},
      {"http://127.0.0.1", kOK},
      {"http://127.9.9.9", kOK},
      {"HTTP://127.0.0.1:80/", kOK},
      {"http://[::1]:3000", kOK},
      {"http://[::1]", kOK},
      {"http://[0:0:0:0:0:0:0:1]", kOK},
      {"http://[::ffff:127.0.0.1]:8080", kOK},
      {"http://[::FFFF:7f00:1]", kOK},
      {"https://[2001:db8::1]:443", kOK},

      {"http://example.com", kHTTPS},
      {"http://LOCALHOST", kHTTPS},
      {"http://localhost.", kHTTPS},
      {"ftp://example.com", kHTTPS},
      {"//example.com", kHTTPS},
      {"http://127.0.0.01", kHTTPS},  // not strict dotted decimal
      {"http://127.1", kHTTPS},
      {"http://0177.0.0.1", kHTTPS},
      {"http://128.0.0.1", kHTTPS},
      {"http://[::2]", kHTTPS},
      {"http://[::127.0.0.1]", kHTTPS},  // IPv4-compatible, not mapped
      {"http://[::1%25lo]", kHTTPS},     // a zone makes it no plain loopback address
      {"http://[::ffff:10.0.0.1]", kHTTPS},

      {"", kOrigin},
      {"example.com", kOrigin},
      {"https:example.com", kOrigin},
      {"https://", kOrigin},
      {"https:///example.com", kOrigin},
      {"https://example.com/api", kOrigin},
      {"https://example.com//", kOrigin},
      {"https://user:pass@example.com", kOrigin},
      {"https://@example.com", kOrigin},
      {"https://example.com?a=1", kOrigin},
      {"https://example.com??", kOrigin},
      {"https://example.com#top", kOrigin},
      {"https://example.com:port", kOrigin},
      {"https://example.com:1:2", kOrigin},
      {"https://:443", kOrigin},
      {"https://exa mple.com", kOrigin},
      {"https://example.com\n", kOrigin},
      {"https://%65xample.com", kOrigin},
      {"://example.com", kOrigin},
      {"http://[::1", kOrigin},
      {"http://[::1]x", kOrigin},
      {"http://[localhost]", kOrigin},
      {"http://[127.0.0.1]", kOrigin},
      {"http://[1::2::3]", kOrigin},
      {"http://[12345::1]", kOrigin},
      {"http://[1:2:3:4:5:6:7:8:9]", kOrigin},
      {"http://[1:2:3:4:5:6:7::8]", kOrigin},  // "::" must stand for a group
  };
  const std::string origin = std::string("server must be an HTTPS origin, e.g. ") + build::kDefaultOrigin;
  const std::string https = "HTTPS is required (HTTP is allowed only on loopback for development)";
  for (const auto& c : cases) {
    Error err = validateURL(c.url);
    std::string want = c.want == kOK ? "" : c.want == kOrigin ? origin : https;
    EXPECT_EQ(err.text(), want) << "url: \"" << c.url << "\"";
  }
}

TEST(CleanToken, TrimsUnicodeWhiteSpaceAndRefusesInnerBreaks) {
  const struct {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"tok_123", "tok_123"},
      {"  tok_123  \n", "tok_123"},
      {"\t\r\n\v\ftok\r\n", "tok"},
      {"\xc2\xa0tok\xc2\xa0", "tok"},                  // U+00A0
      {"\xe3\x80\x80tok\xe3\x80\x80", "tok"},          // U+3000
      {"\xc2\x85\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf"
       "\xe2\x81\x9ftok",
       "tok"},
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},              // other white space allowed inside
      {"a\vb", "a\vb"},
      {"\xe2\x80\x8b" "tok", "\xe2\x80\x8b" "tok"},    // U+200B is not white space
      {"tok\xff", "tok\xff"},
      {"", ""},
      {" \n\t\xc2\xa0\xe3\x80\x80", ""},
      {"a b", ""},
      {"a\tb", ""},
      {"a\rb", ""},
      {"a\nb", ""},
  };
  for (const auto& c : cases) {
    auto got = cleanToken(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << "\"" << c.in << "\" gave \"" << *got << "\"";
      EXPECT_EQ(got.error().text(), "token must be one nonempty value");
    } else {
      ASSERT_TRUE(got) << "\"" << c.in << "\": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace yav

namespace yav {
namespace {

TEST(TrimOrigin, DropsWhatMayFollowTheAuthority) {
  EXPECT_EQ(trimOrigin("https://example.com"), "https://example.com");
  EXPECT_EQ(trimOrigin("https://example.com/"), "https://example.com");
  EXPECT_EQ(trimOrigin("https://example.com:8443/?#"), "https://example.com:8443");
  EXPECT_EQ(trimOrigin("http://[::1]:3000#"), "http://[::1]:3000");
}

}  // namespace
}  // namespace yav
