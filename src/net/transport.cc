// The real transport: Boost.Beast over Asio and OpenSSL. Every step of an
// exchange (resolve, connect, proxy tunnel, TLS handshake, write, headers,
// body) runs asynchronously on one io_context that is only ever run until
// the exchange's deadline, so no single slow step and no server that sends
// one byte at a time can stretch the total time.

#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "base/memory.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/url.h"

namespace yav {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderLimit = 256 * 1024;
constexpr std::size_t kFirstBodyBlock = 64 * 1024;

/// "30s", "1.5s", "250ms": how the time-out is named in its error.
std::string formatDuration(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ms % 1000));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "s";
}

/// An error code as a short lower-case reason.
std::string describe(const error_code& ec) {
  if (ec == asio::error::operation_aborted) return "canceled";
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == ssl::error::stream_truncated) {
    return "connection closed before the answer was complete";
  }
  if (ec == http::error::partial_message) return "connection closed in the middle of the answer";
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "malformed HTTP answer: " + ec.message();
  }
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = asciiLower(text[0]);
  }
  return text;
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool validValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool validTarget(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 32 || c == 127) return false;
  }
  return true;
}

/// A string of `size` bytes for a body to be read into, on huge pages where
/// the system allows them.
std::string bodyBuffer(std::size_t size) {
  std::string body;
  body.reserve(size);
  adviseHugePages(body.data(), size);
  body.resize(size);
  return body;
}

/// Name resolution on a thread of its own: getaddrinfo cannot be cancelled,
/// and a resolver stuck on a dead name server must not hold the exchange past
/// its deadline. An abandoned lookup finishes on its own and frees its state.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int sys_errno = 0;
  std::vector<tcp::endpoint> endpoints;
};

Expected<std::vector<tcp::endpoint>> resolve(const std::string& host, uint16_t port,
                                             Clock::time_point deadline,
                                             const std::string& timeout_text) {
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    int err = errno;
    std::vector<tcp::endpoint> eps;
    for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      tcp::endpoint ep;
      if (ai->ai_addrlen <= ep.capacity()) {
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        eps.push_back(ep);
      }
    }
    if (res != nullptr) freeaddrinfo(res);
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->done = true;
    lookup->rc = rc;
    lookup->sys_errno = err;
    lookup->endpoints = std::move(eps);
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return Error("lookup " + host + ": " + timeout_text);
  }
  if (lookup->rc == EAI_NONAME
#ifdef EAI_NODATA
      || lookup->rc == EAI_NODATA
#endif
  ) {
    return Error("lookup " + host + ": no such host");
  }
  if (lookup->rc == EAI_SYSTEM) {
    return Error("lookup " + host + ": " + std::strerror(lookup->sys_errno));
  }
  if (lookup->rc != 0) return Error("lookup " + host + ": " + gai_strerror(lookup->rc));
  if (lookup->endpoints.empty()) return Error("lookup " + host + ": no address");
  return lookup->endpoints;
}

/// One exchange: its io_context, its socket, its deadline and what cancels
/// it.
class Exchange {
 public:
  Exchange(Clock::time_point deadline, std::string timeout_text, int cancel_fd)
      : deadline_(deadline), timeout_text_(std::move(timeout_text)) {
    // A copy of the descriptor: the caller keeps its own.
    if (cancel_fd >= 0) {
      const int copy = ::fcntl(cancel_fd, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) cancel_.emplace(io_, copy);
    }
  }

  tcp::socket& socket() { return socket_; }
  bool timedOut() const { return timed_out_; }
  const std::string& timeoutText() const { return timeout_text_; }
  Clock::time_point deadline() const { return deadline_; }

  /// Starts an asynchronous operation with a completion handler taking the
  /// error first, runs the io_context until it completes or the deadline
  /// passes, and returns its error; on the deadline the socket is closed and
  /// the operation's end awaited, and `timedOut()` becomes true.
  template <class Start>
  error_code run(Start&& start) {
    if (timed_out_) return asio::error::timed_out;
    if (canceled_) return asio::error::operation_aborted;
    bool done = false;
    error_code result;
    start([&done, &result](const error_code& ec, auto&&...) {
      result = ec;
      done = true;
    });
    io_.restart();
    if (cancel_) {
      // Cancellation closes the socket, which ends the operation.
      cancel_->async_wait(asio::posix::descriptor_base::wait_read, [this](const error_code& ec) {
        if (ec) return;
        canceled_ = true;
        error_code ignored;
        socket_.close(ignored);
      });
    }
    // Until the operation ends or the deadline passes: the cancellation's
    // wait alone never keeps the loop going.
    while (!done && io_.run_one_until(deadline_) > 0) {
    }
    if (cancel_) cancel_->cancel();
    if (!done) {
      timed_out_ = true;
      error_code ignored;
      socket_.close(ignored);
    }
    // What was cut short (the operation, the cancellation's wait) ends here.
    io_.restart();
    io_.run();
    if (timed_out_) return asio::error::timed_out;
    if (canceled_) return asio::error::operation_aborted;
    return result;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  std::optional<asio::posix::stream_descriptor> cancel_;
  Clock::time_point deadline_;
  std::string timeout_text_;
  bool timed_out_ = false;
  bool canceled_ = false;
};

class BeastTransport final : public HttpTransport {
 public:
  Expected<HttpResponse> roundTrip(const HttpRequest& request, std::chrono::nanoseconds timeout,
                                   std::size_t max_body) override {
    try {
      return exchange(request, timeout, max_body);
    } catch (const std::exception& e) {
      return Error(e.what());
    } catch (...) {
      return Error("unexpected failure in the HTTP transport");
    }
  }

 private:
  Expected<HttpResponse> exchange(const HttpRequest& request, std::chrono::nanoseconds timeout,
                                  std::size_t max_body);
  template <class Stream>
  Expected<HttpResponse> talk(Exchange& ex, Stream& stream, const HttpRequest& request,
                              const net::Url& url, const std::optional<net::Proxy>& proxy,
                              std::size_t max_body);
  Error tunnel(Exchange& ex, const net::Url& url, const net::Proxy& proxy);
  ssl::context& tlsContext();

  std::mutex mu_;
  std::optional<ssl::context> tls_;
};

/// Trust stores of the common Linux distributions, tried only when the
/// environment names none and the built-in default location is missing, so
/// that one static executable verifies servers on any of them.
const char* const kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

bool exists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

ssl::context& BeastTransport::tlsContext() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!tls_) {
    tls_.emplace(ssl::context::tls_client);
    SSL_CTX* ctx = tls_->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx);
    const char* env_file = std::getenv(X509_get_default_cert_file_env());
    const char* env_dir = std::getenv(X509_get_default_cert_dir_env());
    if (env_file == nullptr && env_dir == nullptr && !exists(X509_get_default_cert_file()) &&
        !exists(X509_get_default_cert_dir())) {
      for (const char* bundle : kBundleFiles) {
        if (exists(bundle) && SSL_CTX_load_verify_locations(ctx, bundle, nullptr) == 1) break;
      }
    }
    tls_->set_verify_mode(ssl::verify_peer);
  }
  return *tls_;
}

Error BeastTransport::tunnel(Exchange& ex, const net::Url& url, const net::Proxy& proxy) {
  http::request<http::empty_body> req{http::verb::connect, url.authority(true), 11};
  req.set(http::field::host, url.authority(true));
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  tcp::socket& sock = ex.socket();
  error_code ec = ex.run([&](auto handler) { http::async_write(sock, req, std::move(handler)); });
  const std::string where = "proxy " + proxy.authority() + ": ";
  if (ex.timedOut()) return Error(where + ex.timeoutText());
  if (ec) return Error(where + describe(ec));
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a successful CONNECT answer has no body
  ec = ex.run([&](auto handler) { http::async_read_header(sock, buf, parser, std::move(handler)); });
  if (ex.timedOut()) return Error(where + ex.timeoutText());
  if (ec) return Error(where + describe(ec));
  const auto& res = parser.get();
  if (res.result_int() / 100 != 2) {
    return Error(where + "CONNECT answered " + std::to_string(res.result_int()) + " " +
                 std::string(res.reason()));
  }
  if (buf.size() != 0) return Error(where + "unexpected bytes after the CONNECT answer");
  return Error();
}

Expected<HttpResponse> BeastTransport::exchange(const HttpRequest& request,
                                                std::chrono::nanoseconds timeout,
                                                std::size_t max_body) {
  auto url = net::parseUrl(request.url);
  if (!url) return url.error();
  if (!validToken(request.method)) return Error("invalid method \"" + request.method + "\"");
  if (!validTarget(url->target)) return Error("invalid URL: control character or space");
  for (const Header& h : request.headers) {
    if (!validToken(h.name)) return Error("invalid header name \"" + h.name + "\"");
    if (!validValue(h.value)) return Error("invalid value for header \"" + h.name + "\"");
  }
  auto proxy = net::proxyFor(*url, [](const char* name) { return std::getenv(name); });
  if (!proxy) return proxy.error();

  const std::string timeout_text = "timed out after " + formatDuration(timeout);
  Exchange ex(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout), timeout_text,
              request.cancel_fd);

  const std::string& host = *proxy ? (*proxy)->host : url->host;
  uint16_t port = *proxy ? (*proxy)->port : url->port;
  const std::string where = *proxy ? "proxy " + (*proxy)->authority() + ": " : "";
  auto endpoints = resolve(host, port, ex.deadline(), timeout_text);
  if (!endpoints) return Error::wrap(where, endpoints.error());
  tcp::socket& sock = ex.socket();
  error_code ec = ex.run(
      [&](auto handler) { asio::async_connect(sock, *endpoints, std::move(handler)); });
  if (ex.timedOut()) return Error(where + timeout_text);
  if (ec) return Error(where + describe(ec));
  sock.set_option(tcp::no_delay(true), ec);

  if (!url->https()) return talk(ex, sock, request, *url, *proxy, max_body);

  if (*proxy) {
    if (Error err = tunnel(ex, *url, **proxy)) return err;
  }
  ssl::stream<tcp::socket&> tls(sock, tlsContext());
  SSL* ssl_handle = tls.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  if (net::isIpLiteral(url->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, url->host.c_str());
  } else {
    // Server Name Indication is for names only, never for IP literals.
    SSL_set_tlsext_host_name(ssl_handle, url->host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, url->host.c_str(), 0);
  }
  ec = ex.run([&](auto handler) { tls.async_handshake(ssl::stream_base::client, std::move(handler)); });
  if (ex.timedOut()) return Error(timeout_text);
  if (ec) {
    long verify = SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) {
      return Error(std::string("certificate verify failed: ") +
                   X509_verify_cert_error_string(verify));
    }
    return Error("TLS handshake failed: " + describe(ec));
  }
  return talk(ex, tls, request, *url, *proxy, max_body);
}

template <class Stream>
Expected<HttpResponse> BeastTransport::talk(Exchange& ex, Stream& stream,
                                            const HttpRequest& request, const net::Url& url,
                                            const std::optional<net::Proxy>& proxy,
                                            std::size_t max_body) {
  // Plain HTTP through a proxy goes in absolute form; https went through the
  // tunnel and speaks to the origin server directly.
  bool forward = proxy && !url.https();
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(forward ? url.scheme + "://" + url.authority() + url.target : url.target);
  req.version(11);
  bool caller_host = false, caller_length = false;
  for (const Header& h : request.headers) {
    caller_host |= boost::beast::iequals(h.name, "Host");
    caller_length |= boost::beast::iequals(h.name, "Content-Length") ||
                     boost::beast::iequals(h.name, "Transfer-Encoding");
  }
  if (!caller_host) req.insert(http::field::host, url.authority());
  for (const Header& h : request.headers) req.insert(h.name, h.value);
  if (forward && !proxy->authorization.empty()) {
    req.insert(http::field::proxy_authorization, proxy->authorization);
  }
  if (!caller_length) {
    // Methods that normally carry a body announce an empty one, which some
    // proxies insist on.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
      req.insert(http::field::content_length, std::to_string(request.body.size()));
    }
  }
  req.body() = request.body;

  error_code ec = ex.run([&](auto handler) { http::async_write(stream, req, std::move(handler)); });
  if (ex.timedOut()) return Error(ex.timeoutText());
  if (ec) return Error(describe(ec));

  boost::beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> parser;
  // Interim 1xx answers (other than a protocol switch) precede the real one.
  for (;;) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (request.method == "HEAD") parser->skip(true);
    ec = ex.run(
        [&](auto handler) { http::async_read_header(stream, buf, *parser, std::move(handler)); });
    if (ex.timedOut()) return Error(ex.timeoutText());
    if (ec == http::error::end_of_stream) return Error("server closed the connection without answering");
    if (ec) return Error(describe(ec));
    int status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  HttpResponse response;
  const auto& head = parser->get();
  response.status = static_cast<int>(head.result_int());
  for (const auto& field : head) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }

  // An answer that will be refused anyway is judged by its head alone: a slow
  // or endless body must not turn it into a time-out.
  if (isRefusedRedirect(response) ||
      (request.body_status != 0 && response.status != request.body_status)) {
    return response;
  }

  // A body of known length is read from the socket straight into `body`,
  // whole reads at a time and never a byte past the cap: going through the
  // parser would copy it out of a small buffer a few hundred bytes a read.
  if (!parser->is_done() && !parser->chunked()) {
    if (auto length = parser->content_length()) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*length, max_body));
      std::string body = bodyBuffer(want);
      std::size_t used = asio::buffer_copy(asio::buffer(body), buf.data());
      buf.consume(used);
      while (used < want) {
        std::size_t got = 0;
        ec = ex.run([&](auto handler) {
          stream.async_read_some(asio::buffer(body.data() + used, want - used),
                                 [&got, handler = std::move(handler)](const error_code& e,
                                                                      std::size_t n) mutable {
                                   got = n;
                                   handler(e);
                                 });
        });
        used += got;
        if (ex.timedOut()) return Error(ex.timeoutText());
        if (ec == asio::error::eof) ec = http::error::partial_message;
        if (ec) return Error(describe(ec));
      }
      response.body_truncated = *length > max_body;
      response.body = std::move(body);
      return response;
    }
  }

  // Any other body lands straight in `body`, never more than `max_body`
  // bytes of it; once the cap is reached a one-byte probe tells whether it
  // goes on.
  std::string body;
  std::size_t used = 0;
  bool known_over = false;
  if (auto length = parser->content_length()) {
    known_over = *length > max_body;
    body.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*length, max_body)));
  }
  char probe = 0;
  while (!parser->is_done()) {
    bool probing = used >= max_body;
    if (probing && known_over) {
      response.body_truncated = true;
      break;
    }
    auto& window = parser->get().body();
    if (probing) {
      window.data = &probe;
      window.size = 1;
    } else {
      if (body.size() == used) body.resize(std::min(max_body, std::max(used * 2, kFirstBodyBlock)));
      window.data = body.data() + used;
      window.size = body.size() - used;
    }
    window.more = true;
    ec = ex.run([&](auto handler) { http::async_read(stream, buf, *parser, std::move(handler)); });
    if (ec == http::error::need_buffer) ec = {};
    if (probing) {
      if (window.size == 0) {
        response.body_truncated = true;
        break;
      }
    } else {
      used = body.size() - window.size;
    }
    if (ex.timedOut()) return Error(ex.timeoutText());
    // TLS servers may end a close-delimited body without close_notify.
    if (ec == ssl::error::stream_truncated && parser->need_eof()) {
      parser->put_eof(ec);
    }
    if (ec) return Error(describe(ec));
  }
  body.resize(used);
  response.body = std::move(body);
  return response;
}

}  // namespace

std::unique_ptr<HttpTransport> newDefaultTransport() { return std::make_unique<BeastTransport>(); }

}  // namespace yav
