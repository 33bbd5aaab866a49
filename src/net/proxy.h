#pragma once
/// Proxy settings from the environment, read the way common command-line
/// HTTP tools read them: HTTPS_PROXY for https URLs, HTTP_PROXY for http URLs
/// (either letter case, the upper-case name first), NO_PROXY for exceptions,
/// loopback hosts never proxied.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/url.h"

namespace yav::net {

struct Proxy {
  std::string host;  ///< without brackets
  uint16_t port = 0;
  /// "Basic <base64 of user:password>" when the proxy URL carries them.
  std::string authorization;

  /// "host:port" (brackets around IPv6); never shows the credentials.
  std::string authority() const;
};

/// Reads one environment variable; returns null when unset.
using Getenv = std::function<const char*(const char*)>;

/// The proxy to use for `url`, or nothing for a direct connection. A proxy
/// URL may omit "http://"; its port defaults to 80. Errors name the variable,
/// never its value, which may hold a password.
Expected<std::optional<Proxy>> proxyFor(const Url& url, const Getenv& getenv);

/// Parses a proxy URL such as "http://user:pass@proxy:3128" or "proxy:3128".
Expected<Proxy> parseProxy(std::string_view text);

/// True when a NO_PROXY list exempts `host`:`port`. Entries are separated by
/// commas: "*" (everything), a host or domain suffix with or without a
/// leading "." or "*." ("example.com" also covers "api.example.com"), an IP
/// address or CIDR block, each optionally followed by ":port".
bool noProxyMatches(std::string_view no_proxy, std::string_view host, uint16_t port);

}  // namespace yav::net
