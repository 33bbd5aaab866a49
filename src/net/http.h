#pragma once
/// The program's one view of HTTP. Commands and the update code build an
/// `HttpClient` around a transport; only the transport knows Boost.Beast.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace yav {

struct Header {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  ///< "GET", "POST", ...
  std::string url;     ///< absolute: scheme://authority/path?query
  std::vector<Header> headers;
  std::string body;  ///< sent (with Content-Length) only when not empty
  /// When not 0, the answer's body is read only if its status is this one;
  /// any other answer comes back at once with an empty body.
  int body_status = 0;
  /// When not -1: a descriptor whose becoming readable ends the exchange at
  /// once with the error "canceled" (name resolution excepted).
  int cancel_fd = -1;
};

struct HttpResponse {
  int status = 0;
  std::vector<Header> headers;
  /// At most `max_body` bytes of the body.
  std::string body;
  /// True when the body went on past `max_body`; those bytes were not read.
  bool body_truncated = false;

  /// First value of a header, compared without regard to case; empty if none.
  std::string header(std::string_view name) const;
};

/// One HTTP/1.1 exchange. Implementations resolve, connect (through a proxy
/// when the environment asks for one), handshake TLS for https, write the
/// request and read the answer, all within `timeout` from the call, and never
/// follow redirects. Errors describe the failure only ("connection refused",
/// "timed out"); `HttpClient` adds the method and URL.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Expected<HttpResponse> roundTrip(const HttpRequest& request,
                                           std::chrono::nanoseconds timeout,
                                           std::size_t max_body) = 0;
};

/// The real transport: Boost.Beast over OpenSSL, TLS 1.2 or newer with SNI and
/// certificate and host-name checks against the system trust store (which
/// honours SSL_CERT_FILE and SSL_CERT_DIR), proxies from HTTPS_PROXY,
/// HTTP_PROXY and NO_PROXY (any letter case; loopback never proxied).
std::unique_ptr<HttpTransport> newDefaultTransport();

/// A redirect that `HttpClient` refuses: 301, 302, 303, 307 or 308 with a
/// Location header. Its body is never read.
bool isRefusedRedirect(const HttpResponse& response);

/// The redirect refusal of every client of the program (`noRedirect`).
inline constexpr char kRedirectRefused[] =
    "redirect refused; configure the canonical HTTPS server URL";

/// An HTTP client: a transport, a total time-out per exchange and the
/// redirect refusal. Transport failures come back as
/// "<METHOD> <URL>: <reason>"; an answer 301, 302, 303, 307 or 308 with a
/// Location header fails as "<METHOD> <URL>: " + kRedirectRefused.
class HttpClient {
 public:
  HttpClient(HttpTransport& transport, std::chrono::nanoseconds timeout)
      : transport_(&transport), timeout_(timeout) {}

  Expected<HttpResponse> send(const HttpRequest& request, std::size_t max_body) const;

  HttpTransport& transport() const { return *transport_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  void setTimeout(std::chrono::nanoseconds timeout) { timeout_ = timeout; }
  /// The `cancel_fd` of the requests sent from now on (-1: none).
  int cancelFd() const { return cancel_fd_; }
  void setCancel(int fd) { cancel_fd_ = fd; }

 private:
  HttpTransport* transport_;
  std::chrono::nanoseconds timeout_;
  int cancel_fd_ = -1;
};

}  // namespace yav
