#pragma once
/// The parts of an absolute http or https URL that the transport needs.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yav::net {

struct Url {
  std::string scheme;  ///< "http" or "https", lower case
  std::string host;    ///< without the brackets of an IPv6 literal
  uint16_t port = 0;   ///< the scheme's default when the URL names none
  std::string target;  ///< path and query, at least "/"; the fragment is dropped

  bool https() const { return scheme == "https"; }
  bool ipv6() const { return host.find(':') != std::string::npos; }
  bool defaultPort() const { return port == (https() ? 443 : 80); }
  /// "host", "host:port" or "[v6]:port": the Host header and the authority
  /// of an absolute-form or CONNECT request.
  std::string authority(bool always_port = false) const;
};

/// Parses an absolute http(s) URL; refuses user information, a missing host
/// and a port outside 1 to 65535.
Expected<Url> parseUrl(std::string_view text);

/// True when `host` is "localhost" or a loopback IP address (127.0.0.0/8,
/// ::1, or 127.x.y.z mapped into IPv6).
bool isLoopbackHost(std::string_view host);

/// True when `host` is an IPv4 or IPv6 literal.
bool isIpLiteral(std::string_view host);

}  // namespace yav::net
