#pragma once
/// A tiny HTTP proxy on 127.0.0.1 for tests: it tunnels CONNECT requests and
/// forwards absolute-form plain HTTP requests, records what it was asked,
/// and sends any requested host to a chosen loopback port, so that a request
/// for https://proxied.test reaches the fake HTTPS server.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/listener.h"

namespace yav::test {

class TestProxy {
 public:
  /// Listens on 127.0.0.1, any free port, until destroyed.
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT".
  std::string url() const;

  /// Requests for `host` (any port) go to 127.0.0.1:`port`. Hosts that are
  /// not mapped are reached only when they are 127.0.0.1 or localhost (at
  /// the requested port); any other host is answered with 502.
  void mapHost(std::string host, uint16_t port);

  /// When not empty, requests without "Proxy-Authorization: <value>" are
  /// answered with 407.
  void requireAuthorization(std::string value);

  /// The authority of every CONNECT request, e.g. "proxied.test:443".
  std::vector<std::string> connectTargets() const;
  /// Every request line received, e.g. "CONNECT proxied.test:443 HTTP/1.1"
  /// or "GET http://example.test/x HTTP/1.1".
  std::vector<std::string> requestLines() const;
  /// Every request head received (the body of a forwarded request is not
  /// recorded; tunnelled bytes never are).
  std::vector<RecordedRequest> requests() const;

 private:
  void serve(int fd);
  /// The loopback port that `host`:`port` is sent to, or 0 when unreachable.
  uint16_t upstreamPort(const std::string& host, uint16_t port) const;
  /// Copies bytes both ways until either side closes.
  void relay(int a, int b);

  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, uint16_t> hosts_;
  std::string authorization_;
  std::vector<RecordedRequest> requests_;
  // The last member, so that its threads end before the state they use goes.
  Listener listener_;
};

}  // namespace yav::test
