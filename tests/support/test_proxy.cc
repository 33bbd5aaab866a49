/*
 * Serves each accepted connection by reading one request head, recording it, checking
 * authorization, choosing a loopback port and then copying raw bytes between client and upstream.
 * CONNECT and absolute-form requests differ only in how the destination is found and what is sent
 * before relaying. The connection handlers and the test's own calls share the host map, the
 * required authorization and the recorded requests, all guarded by mu_.
 */
#include "support/test_proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "support/socket_util.h"

namespace yav::test {
namespace {

// Limit of 1 MiB on buffered input while the end of the head has not been found.
constexpr std::size_t kMaxHead = 1 << 20;

// Each line in `extra` must end with CRLF, as it is pasted between the status line and the fixed
// fields.
void answer(int fd, int status, const std::string& extra = "") {
  writeAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n" + extra +
                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

/// Splits "host:port" or "[v6]:port"; port 0 when missing or bad.
std::pair<std::string, uint16_t> splitHostPort(const std::string& authority,
                                               uint16_t default_port) {
  std::string host = authority;
  uint16_t port = default_port;
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  // A colon counts as the port separator only after any closing bracket: "[::1]:8080" gives "::1"
  // and 8080, while "[::1]" keeps the default port. An out-of-range port such as 70000 becomes 0.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    long p = std::strtol(authority.c_str() + colon + 1, nullptr, 10);
    port = p > 0 && p < 65536 ? static_cast<uint16_t>(p) : 0;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

TestProxy::TestProxy() : listener_(0) {
  // The port is read before start(), so it is set before any connection is served.
  port_ = listener_.port();
  listener_.start([this](int fd) { serve(fd); });
}

TestProxy::~TestProxy() { listener_.stop(); }

std::string TestProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestProxy::mapHost(std::string host, uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  hosts_[std::move(host)] = port;
}

void TestProxy::requireAuthorization(std::string value) {
  std::lock_guard<std::mutex> lock(mu_);
  authorization_ = std::move(value);
}

std::vector<std::string> TestProxy::connectTargets() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) {
    if (r.method == "CONNECT") out.push_back(r.target);
  }
  return out;
}

std::vector<std::string> TestProxy::requestLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.method + " " + r.target + " " + r.version);
  return out;
}

// Returns a copy, so the caller can inspect it while other connections add requests.
std::vector<RecordedRequest> TestProxy::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// The map is consulted first, so a mapping for localhost overrides the requested port. Takes mu_,
// which is not recursive: callers must not hold it.
uint16_t TestProxy::upstreamPort(const std::string& host, uint16_t port) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hosts_.find(host);
  if (it != hosts_.end()) return it->second;
  if (host == "127.0.0.1" || host == "localhost") return port;
  return 0;
}

void TestProxy::relay(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors also set revents; the recv below then reports them and ends the relay.
      if (fds[i].revents == 0) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!writeAll(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

void TestProxy::serve(int fd) {
  blockSigpipeInThisThread();
  std::string in;
  std::size_t end;
  char buf[16384];
  // On exit, `end` is the offset of the blank line, or npos if the peer closed, reading failed or
  // the limit was passed. In those cases the connection ends without an answer.
  while ((end = in.find("\r\n\r\n")) == std::string::npos && in.size() <= kMaxHead) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  RecordedRequest req;
  if (end == std::string::npos || !parseRequestHead(std::string_view(in).substr(0, end), req)) {
    return;
  }
  // Bytes that arrived with the head, such as the start of a body or of tunnelled data, must be
  // passed on or they would be lost.
  std::string rest = in.substr(end + 4);
  std::string required;
  {
    // Recorded before any check, so requests answered with 407, 400 or 502 show up too. The block
    // ends before upstreamPort() locks mu_ again.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    required = authorization_;
  }
  if (!required.empty() && req.header("Proxy-Authorization") != required) {
    answer(fd, 407, "Proxy-Authenticate: Basic realm=\"test\"\r\n");
    return;
  }

  std::string forward;  // bytes to send upstream before relaying
  std::pair<std::string, uint16_t> dest;
  bool tunnel = req.method == "CONNECT";
  if (tunnel) {
    // With default port 0, a CONNECT target without a port ends in 502.
    dest = splitHostPort(req.target, 0);
    forward = rest;
  } else {
    const std::string scheme = "http://";
    if (req.target.compare(0, scheme.size(), scheme) != 0) {
      answer(fd, 400);
      return;
    }
    std::size_t slash = req.target.find_first_of("/?", scheme.size());
    std::string authority = req.target.substr(scheme.size(), slash - scheme.size());
    std::string path = slash == std::string::npos ? "/" : req.target.substr(slash);
    if (path.front() == '?') path = "/" + path;
    // The header fields are then copied unchanged, from after the request line through the last
    // field's CRLF (end + 2).
    dest = splitHostPort(authority, 80);
    // The origin server sees an ordinary origin-form request.
    forward = req.method + " " + path + " " + req.version + "\r\n" +
              in.substr(in.find("\r\n") + 2, end + 2 - (in.find("\r\n") + 2)) + "\r\n" + rest;
  }
  uint16_t port = dest.second == 0 ? 0 : upstreamPort(dest.first, dest.second);
  int up = port == 0 ? -1 : connectLoopback(port);
  if (up < 0) {
    answer(fd, 502);
    return;
  }
  // Nothing between here and untrack() returns early, which keeps the two calls paired.
  listener_.track(up);
  bool ok = true;
  // Sent only once the upstream is connected, so a failure could still be reported as 502, and
  // before relaying, so that it precedes any tunnelled byte.
  if (tunnel) ok = writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
  if (ok && (forward.empty() || writeAll(up, forward))) relay(fd, up);
  listener_.untrack(up);
}

}  // namespace yav::test
