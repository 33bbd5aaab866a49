#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "net/url.h"

namespace yav::net {
namespace {

TEST(ParseUrl, SplitsWhatTheTransportNeeds) {
  struct Case {
    std::string text;
    std::string host;
    uint16_t port;
    std::string target;
    std::string authority;
  };
  const Case cases[] = {
      {"https://example.com", "example.com", 443, "/", "example.com"},
      {"HTTPS://Example.com:443/a?b=c#frag", "Example.com", 443, "/a?b=c", "Example.com"},
      {"http://127.0.0.1:8080?x=1", "127.0.0.1", 8080, "/?x=1", "127.0.0.1:8080"},
      {"http://[::1]:3000/p", "::1", 3000, "/p", "[::1]:3000"},
      {"http://[::1]/", "::1", 80, "/", "[::1]"},
      {"https://h:80/", "h", 80, "/", "h:80"},
  };
  for (const Case& c : cases) {
    auto url = parseUrl(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error().text();
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
    EXPECT_EQ(url->authority(), c.authority) << c.text;
  }
  for (const char* bad : {"example.com", "ftp://x/", "https://", "https://:443/",
                          "https://u:p@host/", "https://host:0/", "https://host:65536/",
                          "https://host:port/", "http://[::1/", "http://[nope]/", "http://a:b:c/"}) {
    EXPECT_FALSE(parseUrl(bad).ok()) << bad;
  }
}

TEST(IsLoopbackHost, NamesAndAddresses) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1",
                           "::ffff:127.0.0.2", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"localhost.example", "128.0.0.1", "::2", "10.0.0.1", "example.com",
                           "127.0.0.1.example", ""}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

TEST(NoProxyMatches, EntriesCoverHostsDomainsAddressesAndPorts) {
  struct Case {
    const char* no_proxy;
    const char* host;
    uint16_t port;
    bool matches;
  };
  const Case cases[] = {
      {"*", "anything.test", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {"example.com", "notexample.com", 443, false},
      {".example.com", "example.com", 443, true},
      {".example.com", "a.b.example.com", 443, true},
      {"*.example.com", "api.example.com", 443, true},
      {"EXAMPLE.com", "Api.Example.COM", 443, true},
      {"example.com.", "api.example.com", 443, true},
      {"example.com:443", "example.com", 443, true},
      {"example.com:8443", "example.com", 443, false},
      {" other.test , example.com ", "example.com", 80, true},
      {"other.test,,", "example.com", 80, false},
      {"", "example.com", 80, false},
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.4", 443, false},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "ten.example", 443, false},
      {"2001:db8::1", "2001:db8::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"[2001:db8::1]:80", "2001:db8::1", 443, false},
      {"2001:db8::/32", "2001:db8:ffff::5", 443, true},
      {"::ffff:10.1.2.3", "10.1.2.3", 443, true},
      {"example.com", "com", 443, false},
      {"*.", "example.com", 443, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noProxyMatches(c.no_proxy, c.host, c.port), c.matches)
        << "NO_PROXY=" << c.no_proxy << " host " << c.host << ":" << c.port;
  }
}

TEST(ParseProxy, SchemeCredentialsAndPort) {
  struct Case {
    const char* text;
    std::string host;
    uint16_t port;
    std::string authorization;
  };
  const Case cases[] = {
      {"http://proxy.test:3128", "proxy.test", 3128, ""},
      {"proxy.test:3128", "proxy.test", 3128, ""},
      {"HTTP://proxy.test", "proxy.test", 80, ""},
      {" http://proxy.test:8080/ ", "proxy.test", 8080, ""},
      {"http://u:p@proxy.test:1", "proxy.test", 1, "Basic dTpw"},
      {"http://a%40b:p%3Aw%25@proxy.test:1", "proxy.test", 1, "Basic YUBiOnA6dyU="},
      {"u@proxy.test:1", "proxy.test", 1, "Basic dTo="},
      {"http://[2001:db8::1]:3128", "2001:db8::1", 3128, ""},
  };
  for (const Case& c : cases) {
    auto proxy = parseProxy(c.text);
    ASSERT_TRUE(proxy.ok()) << c.text << ": " << proxy.error().text();
    EXPECT_EQ(proxy->host, c.host) << c.text;
    EXPECT_EQ(proxy->port, c.port) << c.text;
    EXPECT_EQ(proxy->authorization, c.authorization) << c.text;
  }
  EXPECT_EQ(parseProxy("socks5://proxy.test:1080").error().text(),
            "unsupported proxy scheme \"socks5\"");
  EXPECT_EQ(parseProxy("https://proxy.test").error().text(), "unsupported proxy scheme \"https\"");
  EXPECT_FALSE(parseProxy("http://:3128").ok());
}

TEST(ProxyFor, ChoosesTheVariableByScheme) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;  // authority of the chosen proxy, "" for direct
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "a.test:1"}}, "https://x.test/", "a.test:1"},
      {{{"https_proxy", "b.test:2"}}, "https://x.test/", "b.test:2"},
      {{{"HTTPS_PROXY", "a.test:1"}, {"https_proxy", "b.test:2"}}, "https://x.test/", "a.test:1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "b.test:2"}}, "https://x.test/", "b.test:2"},
      {{{"HTTPS_PROXY", "a.test:1"}}, "http://x.test/", ""},
      {{{"HTTP_PROXY", "c.test:3"}}, "https://x.test/", ""},
      {{{"http_proxy", "c.test:3"}}, "http://x.test/", "c.test:3"},
      {{{"HTTPS_PROXY", "a.test:1"}, {"NO_PROXY", "x.test"}}, "https://x.test/", ""},
      {{{"HTTPS_PROXY", "a.test:1"}, {"no_proxy", "x.test"}}, "https://api.x.test/", ""},
      {{{"HTTPS_PROXY", "a.test:1"}, {"NO_PROXY", "y.test"}}, "https://x.test/", "a.test:1"},
      {{{"HTTPS_PROXY", "a.test:1"}}, "https://localhost:8443/", ""},
      {{{"HTTP_PROXY", "a.test:1"}}, "http://127.0.0.1:8080/", ""},
      {{{"HTTP_PROXY", "a.test:1"}}, "http://[::1]:8080/", ""},
      {{}, "https://x.test/", ""},
  };
  for (const Case& c : cases) {
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url.ok());
    auto proxy = proxyFor(*url, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(proxy.ok()) << proxy.error().text();
    EXPECT_EQ(*proxy ? (*proxy)->authority() : "", c.proxy) << c.url;
  }
  auto url = parseUrl("https://x.test/");
  auto bad = proxyFor(*url, [](const char* name) -> const char* {
    return std::string(name) == "https_proxy" ? "socks5://user:secret@p.test" : nullptr;
  });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "https_proxy: unsupported proxy scheme \"socks5\"");
}

}  // namespace
}  // namespace yav::net
