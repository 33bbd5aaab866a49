// The two rules that guard what reaches the network: which service origins
// are accepted, and what a token typed or piped in at login may hold.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/build_info.h"
#include "config/config.h"

namespace yav {

namespace {

const char kOriginPrefix[] = "server must be an HTTPS origin, e.g. ";
const char kHTTPSRequired[] = "HTTPS is required (HTTP is allowed only on loopback for development)";
const char kBadToken[] = "token must be one nonempty value";

Error originError() { return Error(std::string(kOriginPrefix) + build::kDefaultOrigin); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The characters a host may hold unescaped; anything else (white space,
// "/", "?", "#", "\", "^", "{", "|", "}" and the like) makes the URL invalid.
bool hostByteAllowed(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// Percent escapes in a host may only stand for "%" itself or for bytes of
// non-ASCII names; an escaped ASCII letter would let one host hide behind
// another's spelling.
bool validHostText(std::string_view h) {
  for (size_t i = 0; i < h.size(); ++i) {
    if (h[i] == '%') {
      if (i + 2 >= h.size() || hexValue(h[i + 1]) < 0 || hexValue(h[i + 2]) < 0) return false;
      if (h.substr(i, 3) != "%25" && hexValue(h[i + 1]) < 8) return false;
      i += 2;
    } else if (!hostByteAllowed(h[i])) {
      return false;
    }
  }
  return true;
}

// Strict dotted decimal: four parts of 0 to 255, no leading zeros.
bool parseIPv4(std::string_view s, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && isDigit(s[n]) && n < 4) v = v * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

// An IPv6 address in text form without a zone: groups of one to four hex
// digits, at most one "::" standing for at least one zero group, and an
// optional dotted IPv4 address in the last 32 bits.
bool parseIPv6(std::string_view s, std::array<std::uint8_t, 16>& ip) {
  ip.fill(0);
  int ellipsis = -1;
  int n = 0;
  if (s.substr(0, 2) == "::") {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (n < 16) {
    size_t k = 0;
    unsigned v = 0;
    while (k < s.size() && hexValue(s[k]) >= 0) {
      if (k == 4) return false;
      v = v * 16 + static_cast<unsigned>(hexValue(s[k++]));
    }
    if (k == 0) return false;
    if (k < s.size() && s[k] == '.') {
      if ((ellipsis < 0 && n != 12) || n + 4 > 16) return false;
      if (!parseIPv4(s, ip.data() + n)) return false;
      n += 4;
      s = {};
      break;
    }
    ip[n] = static_cast<std::uint8_t>(v >> 8);
    ip[n + 1] = static_cast<std::uint8_t>(v);
    n += 2;
    s.remove_prefix(k);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (n < 16) {
    if (ellipsis < 0) return false;
    int tail = n - ellipsis;
    for (int i = tail - 1; i >= 0; --i) ip[16 - tail + i] = ip[ellipsis + i];
    for (int i = ellipsis; i < 16 - tail; ++i) ip[i] = 0;
  } else if (ellipsis >= 0) {
    return false;
  }
  return true;
}

bool isLoopbackIPv6(const std::array<std::uint8_t, 16>& ip) {
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && ip[i] == 0;
  if (!zero10) return false;
  // ::ffff:127.x.y.z, an IPv4 loopback address written as IPv6.
  if (ip[10] == 0xff && ip[11] == 0xff) return ip[12] == 127;
  return ip[10] == 0 && ip[11] == 0 && ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 1;
}

// The byte length of the Unicode white-space character at s[i], or 0.
size_t spaceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = at(0);
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return 1;
    case 0xc2:  // U+0085, U+00A0
      return at(1) == 0x85 || at(1) == 0xa0 ? 2 : 0;
    case 0xe1:  // U+1680
      return at(1) == 0x9a && at(2) == 0x80 ? 3 : 0;
    case 0xe2:
      if (at(1) == 0x80) {
        unsigned char d = at(2);
        // U+2000..U+200A, U+2028, U+2029, U+202F
        return (d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf ? 3 : 0;
      }
      return at(1) == 0x81 && at(2) == 0x9f ? 3 : 0;  // U+205F
    case 0xe3:  // U+3000
      return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

}  // namespace

Error validateURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return originError();
  }
  // A fragment, even an unparsable one, is refused for being there.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    if (hash + 1 < text.size()) return originError();
    text = text.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, "+", "-" or "."; anything else
  // before the first ":" means there is no scheme.
  std::string scheme;
  std::string_view rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return originError();
      scheme = asciiLower(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    break;
  }

  // A query is refused unless it is empty ("https://host?").
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    if (q + 1 != rest.size()) return originError();
    rest = rest.substr(0, q);
  }
  // Without "//" there is no host: "example.com", "https:example.com".
  if (rest.substr(0, 2) != "//" || (scheme.empty() && rest.substr(0, 3) == "///")) {
    return originError();
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  if (!path.empty() && path != "/") return originError();
  if (authority.find('@') != std::string_view::npos) return originError();

  std::string_view hostname;
  bool loopback = false;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(authority.substr(close + 1))) {
      return originError();
    }
    hostname = authority.substr(1, close - 1);
    // Brackets hold an IPv6 address, optionally with a zone ("%25eth0").
    std::string_view addr = hostname, zone;
    if (auto z = hostname.find("%25"); z != std::string_view::npos) {
      addr = hostname.substr(0, z);
      zone = hostname.substr(z + 3);
      if (zone.empty() || !validHostText(zone)) return originError();
    }
    std::array<std::uint8_t, 16> ip{};
    if (!parseIPv6(addr, ip)) return originError();
    loopback = zone.empty() && isLoopbackIPv6(ip);
  } else {
    hostname = authority;
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      if (!validOptionalPort(authority.substr(colon))) return originError();
      hostname = authority.substr(0, colon);
    }
    // A second colon would make the port ambiguous: "a:1:2".
    if (hostname.find(':') != std::string_view::npos || !validHostText(hostname)) {
      return originError();
    }
    std::uint8_t ip4[4];
    loopback = hostname == "localhost" || (parseIPv4(hostname, ip4) && ip4[0] == 127);
  }
  // "https://:443" names a port but no host.
  if (hostname.empty()) return originError();

  if (scheme == "https" || (scheme == "http" && loopback)) return Error();
  return Error(kHTTPSRequired);
}

Expected<std::string> cleanToken(std::string_view text) {
  size_t begin = 0;
  while (size_t n = spaceLength(text, begin)) begin += n;
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    if (size_t n = spaceLength(text, i)) {
      i += n;
    } else {
      end = ++i;
    }
  }
  std::string_view token = text.substr(begin, end - begin);
  if (token.empty() || token.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Error(kBadToken);
  }
  return std::string(token);
}

std::string trimOrigin(std::string origin) {
  while (!origin.empty() && (origin.back() == '/' || origin.back() == '?' || origin.back() == '#')) {
    origin.pop_back();
  }
  return origin;
}

}  // namespace yav
