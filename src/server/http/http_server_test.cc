#include "server/http/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/process.h"
#include "support/socket_util.h"
#include "support/test_cert.h"

namespace yav::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

/// A server on 127.0.0.1 with two socket threads and two workers; the
/// handler's calls are recorded with the thread each ran on.
class TestServer {
 public:
  explicit TestServer(HttpHandler handler, HttpLimits limits = {},
                      std::shared_ptr<asio::ssl::context> tls = nullptr) {
    auto recording = [this, handler = std::move(handler)](const ApiRequest& request) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        handler_threads_.insert(std::this_thread::get_id());
      }
      return handler(request);
    };
    server_ = std::make_unique<HttpServer>(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                           recording, workers_, std::move(tls), limits, log_);
    server_->start();
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
  }

  ~TestServer() {
    server_->stopAccepting();
    io_.stop();
    for (auto& t : io_threads_) t.join();
    workers_.join();
    server_.reset();
  }

  HttpServer& server() { return *server_; }
  uint16_t port() const { return server_->endpoint().port(); }

  std::vector<ApiRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::set<std::thread::id> handlerThreads() {
    std::lock_guard lock(mu_);
    return handler_threads_;
  }
  std::set<std::thread::id> ioThreads() const {
    std::set<std::thread::id> ids;
    for (const auto& t : io_threads_) ids.insert(t.get_id());
    return ids;
  }

 private:
  asio::io_context io_;
  asio::thread_pool workers_{2};
  Log log_;
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> io_threads_;
  std::mutex mu_;
  std::vector<ApiRequest> requests_;
  std::set<std::thread::id> handler_threads_;
};

using Reply = http::response<http::string_body>;

/// A raw client connection: it writes exactly the bytes a test gives and
/// parses what comes back, each read bounded by a thirty-second receive
/// time-out (generous: the machine may be busy).
class Client {
 public:
  explicit Client(uint16_t port, const char* source = nullptr) : fd_(test::connectLoopback(port, source)) {
    test::blockSigpipeInThisThread();
    if (fd_ < 0) throw std::runtime_error("connect failed");
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(std::string_view bytes) { return test::writeAll(fd_, bytes); }
  int fd() const { return fd_; }

  /// The next answer; nothing when the connection ends or stalls first.
  /// `head`: the answer to a HEAD request, which has no body.
  std::optional<Reply> read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.eager(true);
    for (;;) {
      if (!pending_.empty()) {
        beast::error_code ec;
        std::size_t used = parser.put(asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (parser.is_done()) return parser.release();
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (used > 0 && !ec) continue;
      }
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  /// True when the server ends the connection (end of stream or reset)
  /// within the receive time-out; whatever arrives before is dropped.
  bool waitClosed() {
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
  }

 private:
  int fd_;
  std::string pending_;
};

/// TLS with the test CA's certificate for localhost and 127.0.0.1.
std::shared_ptr<asio::ssl::context> testTls() {
  const test::TestCertificate& cert = test::testServerCertificate(test::defaultServerNames());
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain(asio::buffer(cert.cert_pem));
  tls->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return tls;
}

ApiResponse echo(const ApiRequest& request) {
  ApiResponse r;
  r.content_type = "text/plain";
  r.body = request.method + " " + request.target + " " + request.body;
  r.headers.emplace_back("X-Extra", "1");
  return r;
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

TEST(HttpServerTest, KeepAliveAnswersRequestsInTurnOnOneConnection) {
  TestServer server(echo);
  Client client(server.port());

  ASSERT_TRUE(client.send(get("/a?x=1")));
  auto first = client.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 200);
  EXPECT_EQ(first->body(), "GET /a?x=1 ");
  EXPECT_EQ((*first)[http::field::content_type], "text/plain");
  EXPECT_EQ((*first)[http::field::content_length], "11");
  EXPECT_EQ((*first)[http::field::server], "yav-server");
  EXPECT_EQ((*first)[http::field::cache_control], "no-store");
  EXPECT_EQ((*first)["X-Extra"], "1");
  EXPECT_TRUE(first->keep_alive());

  // Two pipelined requests in one write are answered in order.
  ASSERT_TRUE(client.send(get("/b") + get("/c")));
  auto second = client.read();
  auto third = client.read();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->body(), "GET /b ");
  EXPECT_EQ(third->body(), "GET /c ");

  ASSERT_TRUE(client.send(get("/d", "Connection: close\r\n")));
  auto last = client.read();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->keep_alive());
  EXPECT_TRUE(client.waitClosed());
}

TEST(HttpServerTest, Http10KeepsTheConnectionOnlyWhenAsked) {
  TestServer server(echo);
  {
    Client client(server.port());
    ASSERT_TRUE(client.send("GET /old HTTP/1.0\r\n\r\n"));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version(), 10u);
    EXPECT_EQ(reply->body(), "GET /old ");
    EXPECT_TRUE(client.waitClosed());
  }
  Client client(server.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(beast::iequals((*reply)[http::field::connection], "keep-alive"));
  }
}

// HTTP/1.0 has no chunked framing: a Transfer-Encoding there is faulty
// framing, and what follows on the connection must never be taken for a
// request of its own.
TEST(HttpServerTest, Http10WithTransferEncodingIsRefusedAndClosed) {
  TestServer server(echo);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string cases[] = {
      "POST /healthz HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
      "POST /healthz HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
          smuggled,
      "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\nTransfer-Encoding: identity\r\n\r\n"
      "hello" + smuggled,
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    Client client(server.port());
    ASSERT_TRUE(client.send(request));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 400);
    EXPECT_FALSE(reply->keep_alive());
    EXPECT_TRUE(client.waitClosed());
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpServerTest, EveryAnswerForbidsSniffingAndFraming) {
  TestServer server([](const ApiRequest& request) {
    ApiResponse r = echo(request);
    if (request.target == "/page") r.headers.emplace_back("Content-Security-Policy", "default-src 'self'");
    if (request.target == "/own") r.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'self'");
    return r;
  });
  struct Case {
    std::string request;
    int status;
    std::string csp;
  };
  const Case cases[] = {
      {get("/page"), 200, "default-src 'self'; frame-ancestors 'none'"},
      {get("/own"), 200, "frame-ancestors 'self'"},
      {get("/api"), 200, "frame-ancestors 'none'"},
      {"GARBAGE\r\n\r\n", 400, "frame-ancestors 'none'"},
      {get("/", "X-Pad: " + std::string(20000, 'a') + "\r\n"), 431, "frame-ancestors 'none'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 20));
    Client client(server.port());
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), c.status);
    EXPECT_EQ((*reply)["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ((*reply)["X-Frame-Options"], "DENY");
    EXPECT_EQ((*reply)["Content-Security-Policy"], c.csp);
    EXPECT_EQ(reply->count("Content-Security-Policy"), 1u);
  }
}

TEST(HttpServerTest, HandlerGetsTheRequestAsSent) {
  TestServer server(echo);
  Client client(server.port());
  const std::string headers =
      "Host: t\r\nAuthorization: Bearer abc\r\nContent-Type: application/json\r\nUser-Agent: yav/1.0\r\n";

  ASSERT_TRUE(client.send("POST /api/v1/x?q=a%20b&r= HTTP/1.1\r\n" + headers +
                          "Content-Length: 13\r\n\r\n{\"name\":\"x\"}\n"));
  auto plain = client.read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body(), "POST /api/v1/x?q=a%20b&r= {\"name\":\"x\"}\n");

  ASSERT_TRUE(client.send("PATCH /chunked HTTP/1.1\r\n" + headers +
                          "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n5\r\n:true\r\n1\r\n}\r\n0\r\n\r\n"));
  auto chunked = client.read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body(), "PATCH /chunked {\"a\":true}");

  // The client waits for the interim answer before it sends the body.
  ASSERT_TRUE(client.send("PUT /expect HTTP/1.1\r\n" + headers + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  auto interim = client.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100);
  ASSERT_TRUE(client.send("{}"));
  auto expected = client.read();
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->body(), "PUT /expect {}");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.authorization, "Bearer abc");
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.user_agent, "yav/1.0");
    EXPECT_EQ(r.remote_ip, "127.0.0.1");
  }
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/x?q=a%20b&r=");
  EXPECT_EQ(requests[1].body, "{\"a\":true}");
}

TEST(HttpServerTest, AnswersWithoutBodyForHeadNoContentAndNotModified) {
  TestServer server([](const ApiRequest& request) {
    ApiResponse r;
    r.status = request.target == "/204" ? 204 : request.target == "/304" ? 304 : 200;
    r.content_type = "text/plain";
    r.body = "hello";
    return r;
  });
  Client client(server.port());

  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = client.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200);
  EXPECT_EQ((*head)[http::field::content_length], "5");

  for (const char* target : {"/204", "/304"}) {
    ASSERT_TRUE(client.send(get(target)));
    auto reply = client.read();
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->body(), "") << target;
  }
  // Had any of those carried a body, it would be read as this answer.
  ASSERT_TRUE(client.send(get("/")));
  auto after = client.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result_int(), 200);
  EXPECT_EQ(after->body(), "hello");
}

TEST(HttpServerTest, RefusesOversizedAndMalformedRequestsAndCloses) {
  HttpLimits limits;
  limits.max_header_bytes = 1024;
  limits.max_body_bytes = 1000;
  TestServer server(echo, limits);

  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"header", get("/", "X-Pad: " + std::string(2000, 'a') + "\r\n"), 431},
      {"long target", get("/" + std::string(2000, 'a')), 431},
      // Refused on the declared length alone: the body is never sent.
      {"declared body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n", 413},
      {"chunked body", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                           std::string(2000, 'b') + "\r\n0\r\n\r\n", 413},
      {"request line", "GARBAGE\r\n\r\n", 400},
      {"version", "GET / HTTP/9\r\nHost: t\r\n\r\n", 400},
      {"header field", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400},
      {"chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    ASSERT_TRUE(client.send(c.request)) << c.name;
    auto reply = client.read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->result_int(), c.status) << c.name;
    EXPECT_EQ((*reply)[http::field::content_type], "application/json") << c.name;
    EXPECT_FALSE(reply->keep_alive()) << c.name;
    EXPECT_TRUE(client.waitClosed()) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpServerTest, CutsSlowAndIdleClients) {
  HttpLimits limits;
  limits.read_timeout = std::chrono::seconds(1);
  limits.idle_timeout = std::chrono::seconds(1);
  TestServer server(echo, limits);

  // Each is cut well within the client's ten-second receive bound.
  {
    Client client(server.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost:"));
    EXPECT_TRUE(client.waitClosed());
  }
  {
    Client client(server.port());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(client.waitClosed());
  }
  {
    Client client(server.port());
    ASSERT_TRUE(client.send(get("/")));
    ASSERT_TRUE(client.read());
    EXPECT_TRUE(client.waitClosed());
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpServerTest, HandlerFailureIsAnInternalError) {
  TestServer server([](const ApiRequest&) -> ApiResponse { throw std::runtime_error("boom"); });
  Client client(server.port());
  ASSERT_TRUE(client.send(get("/")));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 500);
  EXPECT_EQ((*reply)[http::field::content_type], "application/json");
  EXPECT_EQ(reply->body(), R"({"error":{"code":"internal","message":"internal error"}})");
  EXPECT_TRUE(reply->keep_alive());
}

TEST(HttpServerTest, HandlerRunsOnAWorkerThread) {
  TestServer server(echo);
  Client client(server.port());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client.send(get("/")));
    ASSERT_TRUE(client.read());
  }
  auto handler_threads = server.handlerThreads();
  ASSERT_FALSE(handler_threads.empty());
  for (auto id : server.ioThreads()) EXPECT_EQ(handler_threads.count(id), 0u);
  EXPECT_EQ(handler_threads.count(std::this_thread::get_id()), 0u);
}

/// A handler that holds requests for "/hold" until released (bounded, so
/// that a failing test still ends), so that a test can keep sessions busy.
class Gate {
 public:
  HttpHandler handler() {
    return [this](const ApiRequest& request) {
      if (request.target == "/hold") {
        ++held_;
        released_.wait_for(std::chrono::seconds(30));
      }
      return echo(request);
    };
  }
  void release() { release_.set_value(); }
  int held() const { return held_; }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<int> held_{0};
};

/// Polls `done` every 50 ms for at most 30 seconds; true once it held.
bool eventually(const std::function<bool()>& done) {
  return test::eventually(done, std::chrono::seconds(30), std::chrono::milliseconds(50));
}

TEST(HttpServerTest, ClosesConnectionsBeyondTheLimitWhenNoneCanMakeRoom) {
  HttpLimits limits;
  limits.max_connections = 1;
  Gate gate;
  TestServer server(gate.handler(), limits);
  Client busy(server.port());
  ASSERT_TRUE(busy.send(get("/hold")));
  ASSERT_TRUE(eventually([&] { return gate.held() == 1; }));

  // The only session is busy with a request: the newcomer is closed at once.
  Client second(server.port());
  EXPECT_TRUE(second.waitClosed());

  // Once answered it waits for a further request and makes room for the
  // next newcomer, which is served (retried: the session turns to waiting
  // just after its answer is out).
  gate.release();
  ASSERT_TRUE(busy.read());
  std::optional<Reply> reply;
  ASSERT_TRUE(eventually([&] {
    Client third(server.port());
    if (third.send(get("/third"))) reply = third.read();
    return reply.has_value();
  }));
  EXPECT_EQ(reply->body(), "GET /third ");
  EXPECT_TRUE(busy.waitClosed());
}

// At the limit, the connections that hold a place without a request under
// way go first, the one that waited longest first: those still sending their
// header, kept-alive ones, those in a TLS handshake.
TEST(HttpServerTest, WaitingConnectionsMakeRoomOldestFirst) {
  HttpLimits limits;
  limits.max_connections = 3;
  TestServer server(echo, limits);
  // Each is registered before the next connects, so their order is certain;
  // the kept-alive one waits from its answer on, once that is out.
  Client partial(server.port());
  ASSERT_TRUE(partial.send("GET /slow HTTP/1.1\r\nHost:"));
  ASSERT_TRUE(eventually([&] { return server.server().connections() == 1; }));
  Client silent(server.port());
  ASSERT_TRUE(eventually([&] { return server.server().connections() == 2; }));
  Client kept(server.port());
  ASSERT_TRUE(kept.send(get("/first")));
  ASSERT_TRUE(kept.read());
  ASSERT_TRUE(eventually([&] { return server.server().answering() == 0; }));

  // Each newcomer stays (kept alive after its answer, so the newest in
  // waiting): the server stays full and the next one makes room again.
  std::vector<std::unique_ptr<Client>> newcomers;
  for (Client* gone : {&partial, &silent, &kept}) {
    newcomers.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(newcomers.back()->send(get("/next")));
    auto reply = newcomers.back()->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body(), "GET /next ");
    EXPECT_TRUE(gone->waitClosed());
  }
}

// Over TLS, connections whose handshake never starts hold places too: at the
// limit a real client takes the place of the one that has waited longest.
TEST(HttpServerTest, StalledHandshakesMakeRoomOldestFirst) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  HttpLimits limits;
  limits.max_connections = 4;
  TestServer server(echo, limits, testTls());
  // Each is registered before the next connects, so the first is the oldest.
  std::vector<std::unique_ptr<Client>> stalled;
  for (std::size_t i = 1; i <= 4; ++i) {
    stalled.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(eventually([&] { return server.server().connections() == i; }));
  }

  test::RunOptions options;
  options.binary = "/usr/bin/curl";
  options.timeout = std::chrono::milliseconds(30000);
  auto result = test::run({"-sS", "--cacert", test::testCaFile(),
                           "https://127.0.0.1:" + std::to_string(server.port()) + "/real"},
                          options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "GET /real ");
  EXPECT_TRUE(stalled[0]->waitClosed());
  for (int i = 1; i < 4; ++i) {
    char byte;
    EXPECT_EQ(::recv(stalled[i]->fd(), &byte, 1, MSG_DONTWAIT), -1) << "stalled connection " << i;
  }
}

/// Of `fds`, those the server has closed (end of stream or reset).
std::size_t closedByServer(const std::vector<int>& fds) {
  std::size_t closed = 0;
  for (int fd : fds) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    closed += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  return closed;
}

// One address gets a share of the connections only (its others are closed
// at once, not held until the header deadline); another address is served
// at once while the first keeps reopening a thousand.
TEST(HttpServerTest, OneAddressCannotTakeEveryConnection) {
  // The defaults (1,000 in all, 100 per address), with a header deadline far
  // beyond the bound on serving the other address below.
  HttpLimits limits;
  limits.read_timeout = std::chrono::seconds(120);
  TestServer server(echo, limits);
  std::vector<int> first;
  for (int i = 0; i < 1000; ++i) {
    const int fd = test::connectLoopback(server.port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    first.push_back(fd);
  }
  EXPECT_TRUE(eventually([&] { return closedByServer(first) == 900; })) << closedByServer(first);
  for (int fd : first) ::close(fd);

  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    // Reopens whatever the server closes, holding up to 1,000 silent
    // connections from 127.0.0.1, for at most two minutes.
    std::vector<int> fds;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (flooding && std::chrono::steady_clock::now() < deadline) {
      for (auto it = fds.begin(); it != fds.end();) {
        if (closedByServer({*it}) == 1) {
          ::close(*it);
          it = fds.erase(it);
        } else {
          ++it;
        }
      }
      while (fds.size() < 1000 && flooding) {
        const int fd = test::connectLoopback(server.port(), "127.0.0.1");
        if (fd < 0) break;
        fds.push_back(fd);
      }
    }
    for (int fd : fds) ::close(fd);
  });
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Client other(server.port(), "127.0.0.2");
    ASSERT_TRUE(other.send(get("/other")));
    auto reply = other.read();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_EQ(reply->body(), "GET /other ");
    // Served at once, not after the flood's header deadline (two minutes);
    // the bound is generous for a busy machine.
    EXPECT_LT(took, std::chrono::seconds(30)) << "request " << i;
  }
  flooding = false;
  flood.join();
}

TEST(HttpServerTest, StopAcceptingLetsTheCurrentRequestFinish) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> block{false};
  TestServer server([&](const ApiRequest& request) {
    if (block.exchange(false)) {
      entered.set_value();
      released.wait_for(std::chrono::seconds(30));  // bounded even when the test fails early
    }
    return echo(request);
  });
  Client busy(server.port());
  Client idle(server.port());
  ASSERT_TRUE(idle.send(get("/idle")));
  ASSERT_TRUE(idle.read());
  block = true;
  ASSERT_TRUE(busy.send(get("/busy")));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  server.server().stopAccepting();
  EXPECT_EQ(test::connectLoopback(server.port()), -1);
  EXPECT_TRUE(idle.waitClosed());

  release.set_value();
  auto reply = busy.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "GET /busy ");
  EXPECT_FALSE(reply->keep_alive());
  EXPECT_TRUE(busy.waitClosed());
}

TEST(HttpServerTest, HoldsAnAnswerUntilAWakeUpItsDeadlineTheStopOrTheClientsGoing) {
  // "/hold?MS": held for MS milliseconds at most; a recheck answers "ready"
  // once `ready` is set, and "empty" when the hold is over.
  Arrivals arrivals(100, 100);
  std::atomic<bool> ready{false};
  std::atomic<int> rechecks{0};
  TestServer server([&](const ApiRequest& request) {
    auto answer = [](const char* body) {
      ApiResponse r;
      r.content_type = "text/plain";
      r.body = body;
      return r;
    };
    ApiResponse r;
    r.hold = std::make_shared<ApiHold>();
    r.hold->waiter = arrivals.subscribe("box", "t");
    r.hold->deadline = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::stoi(request.target.substr(request.target.find('?') + 1)));
    r.hold->recheck = [&, answer](bool last) -> std::optional<ApiResponse> {
      ++rechecks;
      if (ready) return answer("ready");
      if (last) return answer("empty");
      return std::nullopt;
    };
    return r;
  });
  // A wake-up for what does not match holds on; one that matches answers,
  // and the connection serves the next request.
  Client woken(server.port());
  ASSERT_TRUE(woken.send(get("/hold?20000")));
  ASSERT_TRUE(eventually([&] { return arrivals.waiting() == 1; }));
  arrivals.arrived({"box"});
  ASSERT_TRUE(eventually([&] { return rechecks == 1; }));
  ready = true;
  arrivals.arrived({"box"});
  auto reply = woken.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "ready");
  EXPECT_TRUE(reply->keep_alive());
  EXPECT_EQ(arrivals.waiting(), 0u);
  ready = false;

  // The deadline answers with what there is then.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(woken.send(get("/hold?800")));
  reply = woken.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "empty");
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(700));

  // A client that goes away frees its place at once.
  {
    Client gone(server.port());
    ASSERT_TRUE(gone.send(get("/hold?20000")));
    ASSERT_TRUE(eventually([&] { return arrivals.waiting() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return arrivals.waiting() == 0; }));

  // Stopping answers every held request at once, closing its connection.
  Client stopped(server.port());
  ASSERT_TRUE(stopped.send(get("/hold?20000")));
  ASSERT_TRUE(eventually([&] { return arrivals.waiting() == 1; }));
  EXPECT_EQ(server.server().answering(), 1);
  server.server().stopAccepting();
  reply = stopped.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "empty");
  EXPECT_FALSE(reply->keep_alive());
  EXPECT_TRUE(eventually([&] { return server.server().answering() == 0; }));
}

TEST(HttpServerTest, ServesHttpsWithTheGivenCertificate) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  auto tls = testTls();
  TestServer server(echo, {}, tls);
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());

  test::RunOptions options;
  options.binary = "/usr/bin/curl";
  options.timeout = std::chrono::milliseconds(30000);
  // Two requests on one connection, the second a POST.
  auto result = test::run({"-sS", "--cacert", test::testCaFile(), "-H", "Authorization: Bearer tls", base + "/one",
                           "--next", "-sS", "--cacert", test::testCaFile(), "-d", "payload", base + "/two"},
                          options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "GET /one POST /two payload");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].authorization, "Bearer tls");
  EXPECT_EQ(requests[0].remote_ip, "127.0.0.1");

  // Without the test CA the client refuses the certificate.
  auto untrusted = test::run({"-sS", base + "/three"}, options);
  EXPECT_NE(untrusted.exit_code, 0);

  // Plain HTTP on the TLS port gets no answer.
  Client plain(server.port());
  ASSERT_TRUE(plain.send(get("/")));
  EXPECT_FALSE(plain.read());
}

}  // namespace
}  // namespace yav::server
