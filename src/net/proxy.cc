#include "net/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "base/ascii.h"

namespace yav::net {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

/// An IP address in network byte order: 4 or 16 bytes, IPv4-mapped IPv6
/// addresses folded to IPv4 so that both spellings compare equal.
std::optional<std::vector<unsigned char>> parseIp(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, mapped, 12) == 0) return std::vector<unsigned char>(buf + 12, buf + 16);
    return std::vector<unsigned char>(buf, buf + 16);
  }
  return std::nullopt;
}

bool prefixMatches(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                   int bits) {
  if (a.size() != b.size() || bits < 0 || bits > static_cast<int>(a.size()) * 8) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a[static_cast<std::size_t>(i / 8)] & mask) != (b[static_cast<std::size_t>(i / 8)] & mask)) {
      return false;
    }
  }
  return true;
}

const char* firstSet(const Getenv& getenv, const char* upper, const char* lower_name,
                     const char** used) {
  for (const char* name : {upper, lower_name}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') {
      *used = name;
      return v;
    }
  }
  return nullptr;
}

}  // namespace

std::string Proxy::authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

Expected<Proxy> parseProxy(std::string_view text) {
  text = trim(text);
  std::string full(text);
  std::size_t sep = full.find("://");
  if (sep == std::string::npos) {
    full = "http://" + full;
  } else if (asciiLower(full.substr(0, sep)) != "http") {
    return Error("unsupported proxy scheme \"" + asciiLower(full.substr(0, sep)) + "\"");
  }
  // Credentials sit before the last '@' of the authority.
  std::size_t start = full.find("://") + 3;
  std::size_t end = full.find_first_of("/?#", start);
  std::string authority = full.substr(start, end == std::string::npos ? end : end - start);
  std::string credentials;
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  auto url = parseUrl("http://" + authority + "/");
  if (!url) return Error("invalid proxy URL");
  Proxy proxy{url->host, url->port, ""};
  if (at != std::string::npos) {
    std::size_t colon = credentials.find(':');
    std::string user = percentDecode(credentials.substr(0, colon));
    std::string pass =
        colon == std::string::npos ? "" : percentDecode(credentials.substr(colon + 1));
    proxy.authorization = "Basic " + base64(user + ":" + pass);
  }
  return proxy;
}

bool noProxyMatches(std::string_view no_proxy, std::string_view host_in, uint16_t port) {
  std::string host = asciiLower(host_in);
  if (!host.empty() && host.back() == '.') host.pop_back();
  auto host_ip = parseIp(host);
  std::size_t pos = 0;
  while (pos <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', pos);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = asciiLower(trim(no_proxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // An optional ":port" after a name, an IPv4 address or a bracketed IPv6
    // address; a bare IPv6 address has several colons and no port.
    std::string entry_port;
    if (entry.front() == '[') {
      std::size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      std::size_t colon = entry.find(':');
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!entry_port.empty() && entry_port != std::to_string(port)) continue;

    std::size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      auto net = parseIp(entry.substr(0, slash));
      std::string bits = entry.substr(slash + 1);
      if (net && host_ip && !bits.empty() &&
          bits.find_first_not_of("0123456789") == std::string::npos && bits.size() <= 3 &&
          prefixMatches(*net, *host_ip, std::stoi(bits))) {
        return true;
      }
      continue;
    }
    if (auto ip = parseIp(entry)) {
      if (host_ip && *ip == *host_ip) return true;
      continue;
    }
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 2);
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Expected<std::optional<Proxy>> proxyFor(const Url& url, const Getenv& getenv) {
  if (isLoopbackHost(url.host)) return std::optional<Proxy>();
  const char* used = nullptr;
  const char* value = url.https() ? firstSet(getenv, "HTTPS_PROXY", "https_proxy", &used)
                                  : firstSet(getenv, "HTTP_PROXY", "http_proxy", &used);
  if (value == nullptr) return std::optional<Proxy>();
  const char* no_proxy_name = nullptr;
  if (const char* no_proxy = firstSet(getenv, "NO_PROXY", "no_proxy", &no_proxy_name)) {
    if (noProxyMatches(no_proxy, url.host, url.port)) return std::optional<Proxy>();
  }
  auto proxy = parseProxy(value);
  if (!proxy) return Error::wrap(std::string(used) + ": ", proxy.error());
  return std::optional<Proxy>(*proxy);
}

}  // namespace yav::net
