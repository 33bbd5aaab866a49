#include "server/http/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "server/common/connections.h"
#include "server/common/log_text.h"

namespace yav::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

/// After an answer that ends the connection the client may still be
/// sending (the rest of a refused body); reading and dropping that for a
/// short while lets the answer arrive instead of being cut by a reset.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 1024 * 1024;

ApiResponse errorResponse(int status, std::string_view code, std::string_view message) {
  ApiResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":")" + std::string(message) +
           "\"}}";
  return r;
}

/// Every answer, errors included: no browser guesses another type than the
/// one stated, and nothing of ours is shown inside another site's frame
/// (frame-ancestors works only as a header, not in a page's meta policy;
/// X-Frame-Options is for browsers without it). A page's own policy is
/// kept and completed.
void addProtectiveHeaders(http::response<http::string_body>& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::x_frame_options, "DENY");
  constexpr const char* kCsp = "Content-Security-Policy";
  constexpr const char* kNoFraming = "frame-ancestors 'none'";
  const auto csp = res.find(kCsp);
  if (csp == res.end()) {
    res.set(kCsp, kNoFraming);
  } else if (csp->value().find("frame-ancestors") == beast::string_view::npos) {
    res.set(kCsp, std::string(csp->value()) + "; " + kNoFraming);
  }
}

std::string peerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return address.to_v6().to_v4().to_string();
  }
  return address.to_string();
}

/// A connection's session as the server sees it. It waits (see Connection)
/// while the connection costs us a descriptor and gives nothing: a TLS
/// handshake, an unfinished request header, or a kept-alive connection
/// between requests. Such sessions are the first to go when the connection
/// limit is reached, the one that waited longest first.
class SessionBase : public Connection {
 public:
  /// Ends the session if it is waiting for a further request; a request in
  /// progress is answered first (with Connection: close).
  virtual void stop() = 0;
  /// Starts the session's chain of reads and writes.
  virtual void run() = 0;
};

/// The listening socket and what every session shares.
struct Core : std::enable_shared_from_this<Core> {
  Core(net::io_context& io_context, const tcp::endpoint& endpoint, HttpHandler h, net::thread_pool& pool,
       std::shared_ptr<ssl::context> tls_context, HttpLimits l, Log& server_log, HttpAtOnce now)
      : handler(std::move(h)),
        at_once(std::move(now)),
        workers(pool),
        tls(std::move(tls_context)),
        limits(l),
        log(server_log),
        listener(io_context, endpoint, server_log, "http"),
        // A kept-alive connection is reopened by its client without a word:
        // any waiting one may make room.
        table({l.max_connections, l.max_connections_per_ip, {}}) {}

  void startSession(tcp::socket socket);
  void stopAccepting();
  ApiResponse callHandler(const ApiRequest& request) const;

  const HttpHandler handler;
  const HttpAtOnce at_once;
  net::thread_pool& workers;
  const std::shared_ptr<ssl::context> tls;
  const HttpLimits limits;
  Log& log;
  Listener listener;
  ConnectionTable table;
  /// Set by stopAccepting(): answers close their connections from then on.
  std::atomic<bool> stopping{false};
  /// Requests read and not yet answered (held ones included).
  std::atomic<int> answering{0};
};

/// One connection: an optional TLS handshake, then requests read one after
/// another, each answered before the next is read. Every handler runs on the
/// connection's strand.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  template <class... Args>
  Session(std::shared_ptr<Core> server, std::string remote_ip, Args&&... stream_args)
      : server_(std::move(server)), stream_(std::forward<Args>(stream_args)...), remote_ip_(std::move(remote_ip)) {}

  ~Session() override {
    answering(false);
    server_->table.release(this);
  }

  void run() override {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

  void stop() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) self->tcp().cancel();
      if (self->hold_) self->endHold();
    });
  }

  void shed() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->closeNow(); });
  }

 private:
  const HttpLimits& limits() const { return server_->limits; }
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  void begin() {
    if constexpr (kTls) {
      tcp().expires_after(limits().read_timeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->closeNow();
        self->nextRequest();
      });
    } else {
      nextRequest();
    }
  }

  /// The first request must arrive within the read deadline; on a kept-alive
  /// connection the client may stay silent for the idle deadline before it
  /// starts the next one, which then has the read deadline from its first
  /// byte.
  void nextRequest() {
    waiting();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits().max_header_bytes, UINT32_MAX)));
    parser_->body_limit(static_cast<std::uint64_t>(limits().max_body_bytes));
    if (first_ || buffer_.size() > 0) {
      first_ = false;
      tcp().expires_after(limits().read_timeout);
      return readHeader();
    }
    if (server_->stopping) return closeNow();
    idle_ = true;
    tcp().expires_after(limits().idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->idle_ = false;
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->tcp().expires_after(self->limits().read_timeout);
                              self->readHeader();
                            });
  }

  void readHeader() {
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->onReadError(ec);
                              self->onHeader();
                            });
  }

  void onHeader() {
    if (!busy()) return closeNow();  // its place went to a newcomer meanwhile
    const auto& req = parser_->get();
    // An HTTP/1.0 message has no chunked framing: its Transfer-Encoding
    // means the framing is faulty (RFC 9112, 6.1), and reading on would take
    // the rest of the stream for a further request. Refused; the connection
    // closes after the answer.
    if (req.version() < 11 && req.find(http::field::transfer_encoding) != req.end()) {
      return writeResponse(errorResponse(400, "bad_request", "Transfer-Encoding in an HTTP/1.0 request"), 11, false,
                           false);
    }
    if (!parser_->is_done() && req.version() >= 11 &&
        beast::iequals(req[http::field::expect], "100-continue")) {
      continue_ = {http::status::continue_, 11};
      http::async_write(stream_, continue_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->closeNow();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return onRequest();
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->onReadError(ec);
      self->onRequest();
    });
  }

  void onReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return writeResponse(errorResponse(431, "header_too_large", "request header too large"), 11, false, false);
    }
    if (ec == http::error::body_limit) {
      return writeResponse(errorResponse(413, "body_too_large", "request body too large"), 11, false, false);
    }
    // A client that went away or ran out of time gets no answer; anything
    // else the parser refused is a malformed request.
    if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return writeResponse(errorResponse(400, "bad_request", "malformed request"), 11, false, false);
    }
    closeNow();
  }

  void onRequest() {
    auto& req = parser_->get();
    ApiRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.authorization = std::string(req[http::field::authorization]);
    request.content_type = std::string(req[http::field::content_type]);
    request.user_agent = std::string(req[http::field::user_agent]);
    request.body = std::move(req.body());
    request.remote_ip = remote_ip_;
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    parser_.reset();
    tcp().expires_never();  // nothing is read or written while the handler runs
    answering(true);
    // What the handler answers from memory is answered here: it never
    // blocks, so it need not wait behind store calls that hold every worker.
    if (server_->at_once && server_->at_once(request)) return answer(server_->callHandler(request));

    // The handler may block on the store: it runs on a worker, and its
    // answer comes back to this connection's strand. The tracked executor
    // counts as work, so that the socket threads do not run out of work and
    // return while an answer is still being made.
    auto strand = net::prefer(executor_, net::execution::outstanding_work.tracked);
    net::post(server_->workers, [self = this->shared_from_this(), strand, request = std::move(request)] {
      ApiResponse response = self->server_->callHandler(request);
      net::post(strand, [self, response = std::move(response)]() mutable {
        if (response.hold) return self->startHold(std::move(response.hold));
        self->answer(std::move(response));
      });
    });
  }

  void answer(ApiResponse response) {
    writeResponse(std::move(response), version_, head_, keep_alive_ && !server_->stopping);
  }

  /// Counts the request among those the service finishes before it stops.
  void answering(bool now) {
    if (now != answering_) server_->answering += now ? 1 : -1;
    answering_ = now;
  }

  // A held request waits on this strand: for its waiter's wake-up, its
  // deadline, the service's stop or the client's going away; a worker reads
  // the list again each time, since a wake-up says only that something
  // arrived for the mailbox, not that it matches.

  void startHold(std::shared_ptr<ApiHold> hold) {
    hold_ = std::move(hold);
    if (server_->stopping) return endHold();
    hold_timer_.expires_at(hold_->deadline);
    hold_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->endHold();
    });
    armHold();
    watchPeer();
  }

  void armHold() {
    std::weak_ptr<Session> weak = this->shared_from_this();
    hold_->waiter->arm([weak, strand = executor_] {
      net::post(strand, [weak] {
        if (auto self = weak.lock(); self && self->hold_) self->recheck(false);
      });
    });
  }

  /// The deadline passed or the service stops: answer with what there is.
  void endHold() {
    ending_ = true;
    if (!checking_) recheck(true);
  }

  void recheck(bool last) {
    checking_ = true;
    auto strand = net::prefer(executor_, net::execution::outstanding_work.tracked);
    net::post(server_->workers, [self = this->shared_from_this(), strand, hold = hold_, last]() mutable {
      std::optional<ApiResponse> response = hold->recheck(last);
      hold.reset();  // the session's is the last: the waiter goes as soon as the hold ends
      net::post(strand, [self, response = std::move(response)]() mutable {
        self->checking_ = false;
        if (!self->hold_) return;  // the client went away meanwhile
        if (response) return self->finishHold(std::move(*response));
        if (self->ending_) return self->recheck(true);
        self->armHold();
      });
    });
  }

  void finishHold(ApiResponse response) {
    hold_.reset();  // unsubscribes
    ending_ = false;
    hold_timer_.cancel();
    if (!watching_) return answer(std::move(response));
    // The read that watches the client is stopped first; its handler sends
    // the answer.
    held_answer_ = std::move(response);
    tcp().cancel();
  }

  /// Reads while holding, to learn at once when the client goes away. A
  /// request sent meanwhile (pipelining) is kept for after the answer.
  void watchPeer() {
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec,
                                                                                   std::size_t n) {
      self->watching_ = false;
      if (!ec) self->buffer_.commit(n);
      if (self->held_answer_) {
        ApiResponse response = std::move(*self->held_answer_);
        self->held_answer_.reset();
        return self->answer(std::move(response));
      }
      if (ec) {
        self->hold_.reset();
        self->hold_timer_.cancel();
        return self->closeNow();
      }
    });
  }

  void writeResponse(ApiResponse answer, unsigned version, bool head, bool keep_alive) {
    res_ = {};
    res_.version(version);
    res_.result(static_cast<unsigned>(answer.status));
    res_.set(http::field::server, "yav-server");
    res_.set(http::field::cache_control, "no-store");
    if (!answer.content_type.empty()) res_.set(http::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) res_.insert(name, value);
    addProtectiveHeaders(res_);
    // HEAD keeps the length its GET would have; 1xx and 204 have none; a
    // 304 states one only when the handler gave the representation.
    const int status = answer.status;
    if (status >= 200 && status != 204 && (status != 304 || !answer.body.empty())) {
      res_.content_length(answer.body.size());
    }
    if (!head && status >= 200 && status != 204 && status != 304) res_.body() = std::move(answer.body);
    res_.keep_alive(keep_alive);
    close_after_write_ = !keep_alive;

    tcp().expires_after(limits().read_timeout);
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->answering(false);
      if (ec) return self->closeNow();
      if (self->close_after_write_) return self->closeGracefully();
      self->nextRequest();
    });
  }

  void closeGracefully() {
    if constexpr (kTls) {
      tcp().expires_after(kLingerTime);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->linger(); });
    } else {
      linger();
    }
  }

  void linger() {
    beast::error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    tcp().expires_after(std::min<std::chrono::steady_clock::duration>(kLingerTime, limits().read_timeout));
    drain();
  }

  void drain() {
    tcp().async_read_some(net::buffer(drain_), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) return self->closeNow();
      self->drain();
    });
  }

  void closeNow() { tcp().close(); }

  const std::shared_ptr<Core> server_;
  Stream stream_;
  const typename Stream::executor_type executor_ = stream_.get_executor();
  const std::string remote_ip_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::empty_body> continue_;
  http::response<http::string_body> res_;
  unsigned version_ = 11;
  bool first_ = true;
  bool idle_ = false;  // waiting for the first byte of a further request
  bool head_ = false;
  bool keep_alive_ = false;
  bool close_after_write_ = false;
  std::array<char, 4096> drain_{};
  std::size_t drained_ = 0;
  bool answering_ = false;  // counted in Core::answering
  std::shared_ptr<ApiHold> hold_;  // while a request is held
  net::steady_timer hold_timer_{executor_};
  std::optional<ApiResponse> held_answer_;  // waiting for the watching read to stop
  bool checking_ = false;  // a worker reads the list again
  bool ending_ = false;    // the hold is over: the next reading is the answer
  bool watching_ = false;  // a read watches the client while holding
};

void Core::startSession(tcp::socket socket) {
  std::string remote_ip = peerAddress(socket);
  if (remote_ip.empty()) return;  // already gone
  std::shared_ptr<SessionBase> session;
  if (tls) {
    session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared_from_this(), remote_ip,
                                                                             std::move(socket), *tls);
  } else {
    session = std::make_shared<Session<beast::tcp_stream>>(shared_from_this(), remote_ip, std::move(socket));
  }
  // A connection the table does not take is closed at once, its session
  // dropped unstarted: answering it would cost what the limits are there to
  // save (and a TLS handshake first).
  if (table.admit(session, remote_ip) == ConnectionTable::Admission::kAdmitted) session->run();
}

void Core::stopAccepting() {
  stopping = true;
  listener.stop();
  for (auto& s : table.open()) std::static_pointer_cast<SessionBase>(s)->stop();
}

ApiResponse Core::callHandler(const ApiRequest& request) const {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    // The path only: a query may carry what a log must not.
    std::string path = request.target.substr(0, request.target.find('?'));
    log.line("http",
             "handler failed on " + logQuote(request.method) + " " + logQuote(path) + ": " + logQuote(e.what()));
  } catch (...) {
    log.line("http", "handler failed on " + logQuote(request.method) + " with an unknown exception");
  }
  return errorResponse(500, "internal", "internal error");
}

}  // namespace

struct HttpServer::Impl : Core {
  using Core::Core;
};

HttpServer::HttpServer(net::io_context& io, const tcp::endpoint& endpoint, HttpHandler handler,
                       net::thread_pool& workers, std::shared_ptr<ssl::context> tls, HttpLimits limits, Log& log,
                       HttpAtOnce at_once)
    : impl_(std::make_shared<Impl>(io, endpoint, std::move(handler), workers, std::move(tls), limits, log,
                                   std::move(at_once))) {}

HttpServer::~HttpServer() { impl_->stopAccepting(); }

tcp::endpoint HttpServer::endpoint() const { return impl_->listener.endpoint(); }

void HttpServer::start() {
  impl_->listener.start(impl_, [core = impl_.get()](tcp::socket socket) { core->startSession(std::move(socket)); });
}

void HttpServer::stopAccepting() { impl_->stopAccepting(); }

int HttpServer::answering() const { return impl_->answering.load(); }

std::size_t HttpServer::connections() const { return impl_->table.size(); }

}  // namespace yav::server
