/*
 * Plays the server side of an HTTP conversation for tests. The listener passes an accepted socket
 * to serve, which does the TLS handshake if there is a context, then loops: readRequest takes one
 * request off the connection, answerFor records it and picks a scripted response, and serve turns
 * that into bytes. Test threads and connection threads share the routes, fallback, recorded
 * requests and connection count, all guarded by mu_. The TLS context and log path are set before
 * the listener starts and are only read while it runs.
 */
#include "support/fake_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/ascii.h"
#include "support/socket_util.h"
#include "support/test_cert.h"

namespace yav::test {
namespace {

// Checked before each read, so the buffer may pass it by one read of up to 16384 bytes. It bounds
// the search for the end of the head, not the body.
constexpr std::size_t kMaxHead = 1 << 20;

/// One accepted connection, plain or TLS, read through a small buffer.
class Stream {
 public:
  // Borrows both handles: a null ssl selects plain socket calls, and serve frees the SSL object
  // after its last use of the stream.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  /// Reads more bytes into `in`; false at end of stream or on error.
  bool fill(std::string& in) {
    char buf[16384];
    ssize_t n;
    if (ssl_ != nullptr) {
      // A TLS close and a TLS error both become -1, as callers only need to know that no more
      // bytes will come.
      int r = SSL_read(ssl_, buf, sizeof buf);
      n = r > 0 ? r : -1;
    } else {
      do {
        n = recv(fd_, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool write(std::string_view data) {
    if (ssl_ == nullptr) return writeAll(fd_, data);
    // SSL_write may take only part of the data, hence the loop. Empty data skips it and succeeds,
    // which matters because serve writes an empty head before a raw answer and a zero-byte
    // SSL_write would look like a failure.
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

/// Reads one request from `stream`; `in` keeps bytes of the next one.
/// Returns false when the connection ends or sends something unreadable.
bool readRequest(Stream& stream, std::string& in, RecordedRequest& req) {
  std::size_t end;
  // The buffer is searched before any read, so a request that arrived together with the previous
  // one is served without waiting for the socket.
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHead || !stream.fill(in)) return false;
  }
  // The parser gets a view into `in`, so it must run before the erase. The view stops before the
  // blank line, whose four bytes are dropped along with the head.
  bool parsed = parseRequestHead(std::string_view(in).substr(0, end), req);
  in.erase(0, end + 4);
  if (!parsed) return false;

  // Chunked framing is tried first, so a Content-Length sent beside it is ignored.
  if (equalsIgnoreCase(req.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t eol;
      while ((eol = in.find("\r\n")) == std::string::npos) {
        if (!stream.fill(in)) return false;
      }
      // strtoul stops at the first character that is not a hex digit, so a chunk extension is
      // skipped: "1a;x=1" gives 26.
      std::size_t size = std::strtoul(in.substr(0, eol).c_str(), nullptr, 16);
      in.erase(0, eol + 2);
      // The two extra bytes are the line end after the chunk data. For the last chunk, of size 0,
      // they are the blank line that closes the body, and must be consumed so that the next
      // request starts cleanly.
      while (in.size() < size + 2) {
        if (!stream.fill(in)) return false;
      }
      req.body.append(in, 0, size);
      in.erase(0, size + 2);
      if (size == 0) return true;  // trailers are not used by our client
    }
  }
  // With neither framing header the body stays empty and nothing more is read, since the client
  // may keep the connection open and wait for its answer.
  std::string length = req.header("Content-Length");
  if (!length.empty()) {
    std::size_t n = std::strtoull(length.c_str(), nullptr, 10);
    while (in.size() < n) {
      if (!stream.fill(in)) return false;
    }
    req.body = in.substr(0, n);
    in.erase(0, n);
  }
  return true;
}

// HTTP gives these statuses no body, so serve sends neither body bytes nor framing headers of its
// own for them.
bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string chunkedBody(const std::string& body, std::size_t chunk_size) {
  std::string out;
  // Ten bytes with a chunk size of 4 go out as chunks of 4, 4 and 2. The step is 0 only when the
  // body is empty too, and then the loop never runs, leaving just the terminating chunk.
  std::size_t step = chunk_size == 0 ? body.size() : chunk_size;
  for (std::size_t pos = 0; pos < body.size(); pos += step) {
    std::size_t n = std::min(step, body.size() - pos);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body, pos, n);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The caller owns the returned context. Until release the smart pointer holds it, so the throw for
// an unusable certificate does not leak it.
SSL_CTX* newServerContext(const TestCertificate& cert) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("fake server: SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  BIO* cbio = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr);
  BIO_free(cbio);
  BIO* kbio = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
  BIO_free(kbio);
  bool ok = x && key && SSL_CTX_use_certificate(ctx.get(), x) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  // The context holds its own references after the two use calls, so these are dropped on success
  // and failure alike; both functions accept null.
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("fake server: cannot load the test certificate");
  return ctx.release();
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return "";
}

int RecordedRequest::count(std::string_view name) const {
  int n = 0;
  for (const auto& h : headers) n += equalsIgnoreCase(h.name, name) ? 1 : 0;
  return n;
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  std::size_t q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

FakeServer::FakeServer(Mode mode, uint16_t port) : mode_(mode), listener_(port) {
  if (const char* log = std::getenv("YAV_REQUEST_LOG"); log != nullptr && *log != '\0') {
    request_log_ = log;
  }
  fallback_ = [](const RecordedRequest&) {
    return ScriptedResponse::json(404, R"({"error":{"code":"not_found","message":"no route"}})");
  };
  if (mode_ != Mode::kHttp) {
    const TestCertificate& cert = mode_ == Mode::kHttps
                                      ? testServerCertificate(defaultServerNames())
                                      : testServerCertificate({"wrong.test"});
    ssl_ctx_ = newServerContext(cert);
  }
  port_ = listener_.port();
  // Started last, because serve may run on another thread at once and reads the fallback, the TLS
  // context and the log path set above.
  listener_.start([this](int fd) { serve(fd); });
}

FakeServer::~FakeServer() {
  // Connections must end before the context is freed, since serve creates its SSL objects from it.
  // In plain mode the pointer is null and the free does nothing.
  listener_.stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string FakeServer::origin() const {
  return (mode_ == Mode::kHttp ? "http://127.0.0.1:" : "https://localhost:") +
         std::to_string(port_);
}

void FakeServer::on(std::string method, std::string pattern,
                    std::vector<ScriptedResponse> responses) {
  // Keeps every stored list non-empty, which answerFor relies on when it indexes it; an empty
  // script becomes a single default 200 answer.
  if (responses.empty()) responses.emplace_back();
  std::lock_guard<std::mutex> lock(mu_);
  routes_[{std::move(method), std::move(pattern)}] = Route{std::move(responses), 0};
}

void FakeServer::on(std::string method, std::string pattern, ScriptedResponse response) {
  on(std::move(method), std::move(pattern), std::vector<ScriptedResponse>{std::move(response)});
}

void FakeServer::setFallback(std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

int FakeServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

ScriptedResponse FakeServer::answerFor(const RecordedRequest& request) {
  // The handler is copied under the lock but called after it is released, so it may itself call
  // on() or requests(), which would otherwise deadlock on the mutex.
  std::function<ScriptedResponse(const RecordedRequest&)> fallback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    auto pick = [&](const std::string& pattern) -> const ScriptedResponse* {
      // A route for the exact method wins over "*" for the same pattern.
      for (const std::string& method : {request.method, std::string("*")}) {
        auto it = routes_.find({method, pattern});
        if (it == routes_.end()) continue;
        Route& route = it->second;
        const ScriptedResponse* r = &route.responses[route.next];
        // The index stops at the last entry: three responses are served as 0, 1, 2, 2 and so on.
        if (route.next + 1 < route.responses.size()) ++route.next;
        return r;
      }
      return nullptr;
    };
    const ScriptedResponse* r = nullptr;
    // The whole target is tried with both methods before the path, so a "*" route for "/a?x=1"
    // beats a GET route for "/a".
    if (request.target.find('?') != std::string::npos) r = pick(request.target);
    if (r == nullptr) r = pick(request.path());
    // Copied while the lock is still held, as a concurrent on() could replace the list that r
    // points into.
    if (r != nullptr) return *r;
    fallback = fallback_;
  }
  return fallback(request);
}

void FakeServer::logRequest(const RecordedRequest& request) {
  if (request_log_.empty()) return;
  nlohmann::json line = {
      {"method", request.method}, {"target", request.target}, {"body", request.body}};
  // JSON text must be UTF-8, and dump would throw on other bytes in a body; the replace handler
  // writes U+FFFD for them instead.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = open(request_log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so lines of concurrent writers never interleave.
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

void FakeServer::serve(int fd) {
  blockSigpipeInThisThread();
  int one = 1;
  // Head and body are separate writes and a drip sends single bytes; without this the kernel could
  // hold small segments back and distort the scripted timing.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the handshake, so a client that rejects the certificate still shows up in
    // connectionCount().
    ++connections_;
  }
  SSL* ssl = nullptr;
  bool ok = true;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    ok = SSL_accept(ssl) == 1;
  }
  Stream stream(fd, ssl);
  std::string server_name;
  if (ok && ssl != nullptr) {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr) server_name = sni;
  }
  // Lives outside the loop because it carries bytes read past one request over to the next.
  std::string in;
  while (ok && !listener_.stopping()) {
    RecordedRequest req;
    if (!readRequest(stream, in, req)) break;
    req.server_name = server_name;
    logRequest(req);
    // The request is logged and recorded before the delay, so a test can see it while the client
    // is still waiting.
    ScriptedResponse r = answerFor(req);

    if (r.delay.count() > 0 && !listener_.pause(r.delay)) break;
    // An overridden length closes the connection even when it equals the body size. HTTP/1.0
    // clients get a close unless they ask for keep-alive.
    bool close_after = r.close || !r.raw.empty() || r.close_delimited || r.content_length ||
                       equalsIgnoreCase(req.header("Connection"), "close") ||
                       (req.version == "HTTP/1.0" &&
                        !equalsIgnoreCase(req.header("Connection"), "keep-alive"));
    std::string head;
    std::string body;
    if (!r.raw.empty()) {
      body = r.raw;
    } else {
      std::string reason = r.reason.empty() ? reasonPhrase(r.status) : r.reason;
      head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
      bool has_length = false, has_encoding = false, has_connection = false;
      for (const auto& h : r.headers) {
        head += h.name + ": " + h.value + "\r\n";
        has_length |= equalsIgnoreCase(h.name, "Content-Length");
        has_encoding |= equalsIgnoreCase(h.name, "Transfer-Encoding");
        has_connection |= equalsIgnoreCase(h.name, "Connection");
      }
      bool no_body = bodyless(r.status);
      // A framing header in the script replaces the automatic one, so a test can send any value it
      // likes.
      if (!no_body && !has_length && !has_encoding) {
        if (r.chunked) {
          head += "Transfer-Encoding: chunked\r\n";
        } else if (r.content_length) {
          // Declaring 100 with a 10-byte body leaves the client expecting 90 more bytes when the
          // connection closes.
          head += "Content-Length: " + std::to_string(*r.content_length) + "\r\n";
        } else if (!r.close_delimited) {
          head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        }
      }
      if (close_after && !has_connection) head += "Connection: close\r\n";
      head += "\r\n";
      // An answer to HEAD keeps the headers, including the length the body would have had, but
      // sends no body.
      if (!no_body && req.method != "HEAD") {
        body = r.chunked ? chunkedBody(r.body, r.chunk_size) : r.body;
      }
    }
    if (!stream.write(head)) break;
    // The head has already gone out whole; only the body is slowed, with a pause before each byte.
    // Chunk framing counts as body here, so chunk sizes and line ends drip too.
    if (r.drip.count() > 0) {
      bool sent = true;
      for (std::size_t i = 0; sent && i < body.size(); ++i) {
        sent = listener_.pause(r.drip) && stream.write(std::string_view(body).substr(i, 1));
      }
      if (!sent) break;
    } else if (!stream.write(body)) {
      break;
    }
    if (close_after) break;
  }
  if (ssl != nullptr) {
    // A shutdown is only valid after a completed handshake, while the SSL object must be freed
    // either way.
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

}  // namespace yav::test
