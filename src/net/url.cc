/*
 * Cuts an absolute URL into scheme, host, port and target, and joins host and port again for
 * requests. The parser works on views into the caller's text and copies the pieces into the `Url`.
 * IPv6 brackets are stripped on parsing and put back by `authority()`, so the stored host can go
 * to `inet_pton` unchanged.
 */
#include "net/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/ascii.h"

namespace yav::net {

std::string Url::authority(bool always_port) const {
  // Built by appending: GCC 12 warns falsely on "[" + host.
  std::string out;
  if (ipv6()) {
    out.append("[").append(host).append("]");
  } else {
    out = host;
  }
  if (always_port || !defaultPort()) {
    out.push_back(':');
    out.append(std::to_string(port));
  }
  return out;
}

Expected<Url> parseUrl(std::string_view text) {
  Url url;
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Error("invalid URL: missing scheme");
  url.scheme = asciiLower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") {
    return Error("unsupported URL scheme \"" + url.scheme + "\"");
  }
  std::string_view rest = text.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty() || tail.front() != '/') url.target.push_back('/');
  url.target.append(tail);

  if (authority.find('@') != std::string_view::npos) {
    return Error("invalid URL: user information is not supported");
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("invalid URL: unterminated IPv6 address");
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Error("invalid URL: bad authority");
    if (!after.empty()) port = after.substr(1);
    if (!isIpLiteral(url.host) || url.host.find(':') == std::string::npos) {
      return Error("invalid URL: bad IPv6 address");
    }
  } else {
    // Splitting at the last colon leaves "a:b" as the host of "a:b:80", which the colon check
    // below refuses; an IPv6 address therefore needs brackets.
    std::size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (url.host.find(':') != std::string::npos) return Error("invalid URL: bad authority");
  }
  if (url.host.empty()) return Error("invalid URL: missing host");
  url.port = url.https() ? 443 : 80;
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      // Testing `value` before it grows stops long digit strings from overflowing; 65536 passes
      // the loop and is refused after it.
      if (c < '0' || c > '9' || value > 65535) return Error("invalid URL: bad port");
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) return Error("invalid URL: bad port");
    url.port = static_cast<uint16_t>(value);
  }
  return url;
}

bool isIpLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool isLoopbackHost(std::string_view host) {
  if (asciiLower(host) == "localhost") return true;
  std::string h(host);
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the 127 of
    // ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace yav::net
