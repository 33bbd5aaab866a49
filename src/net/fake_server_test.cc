// The test servers themselves, spoken to over raw sockets, so that the
// transport's tests rest on servers known to do what their scripts say.

#include "support/fake_server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/socket_util.h"
#include "support/test_proxy.h"

namespace yav::test {
namespace {

/// Sends `request` on a fresh connection and returns everything the server
/// sends until it closes the connection.
std::string exchange(uint16_t port, const std::string& request) {
  // Reads until recv returns 0 or an error, so the last request must make the server close the
  // connection; otherwise this call blocks.
  int fd = connectLoopback(port);
  // A marker text rather than an empty string, so a failed connection stands out in the
  // comparison.
  if (fd < 0) return "<connect failed>";
  writeAll(fd, request);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

TEST(FakeServer, RecordsRequestsAndPlaysScriptsInOrder) {
  FakeServer server;
  // The answers are used in order and the last one repeats: the third POST below gets 202 "two"
  // again. A route without a query also matches a target that has one, so "/a?y" lands here.
  server.on("POST", "/a", {ScriptedResponse{.status = 201, .body = "one"},
                           ScriptedResponse{.status = 202, .body = "two"}});
  server.on("GET", "/a?x=1", ScriptedResponse{.body = "exact"});

  // Two requests on one kept-alive connection, then one that asks to close.
  std::string got = exchange(server.port(),
                             "POST /a?y HTTP/1.1\r\nHost: h\r\nX-Dup: 1\r\nx-dup: 2\r\n"
                             "Content-Length: 3\r\n\r\nabc"
                             "POST /a HTTP/1.1\r\nHost: h\r\n\r\n"
                             "POST /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Three answers arrive back to back on one connection; only the third carries "Connection:
  // close", because only the third request asked for it.
  EXPECT_EQ(got,
            "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\none"
            "HTTP/1.1 202 Accepted\r\nContent-Length: 3\r\n\r\ntwo"
            "HTTP/1.1 202 Accepted\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntwo");
  EXPECT_EQ(exchange(server.port(), "GET /a?x=1 HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nexact");
  // The GET route was registered with its query, so plain "/a" does not match it, and the POST
  // route does not serve GET. The HTTP/1.0 request closes without asking.
  EXPECT_EQ(exchange(server.port(), "GET /a HTTP/1.0\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 51\r\n"
            "Connection: close\r\n\r\n"
            R"({"error":{"code":"not_found","message":"no route"}})");

  // Three requests came over the first connection and one over each of the next two: five
  // requests, three connections. The one answered 404 is recorded too.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/a?y");
  EXPECT_EQ(reqs[0].path(), "/a");
  EXPECT_EQ(reqs[0].body, "abc");
  // Lookup ignores case and returns the first of the duplicates, while the header list keeps
  // arrival order and spelling: index 0 is Host, index 1 is "X-Dup".
  EXPECT_EQ(reqs[0].header("x-DUP"), "1");
  EXPECT_EQ(reqs[0].count("X-Dup"), 2);
  EXPECT_EQ(reqs[0].headers[1].name, "X-Dup");
  EXPECT_EQ(reqs[3].target, "/a?x=1");
  EXPECT_EQ(server.connectionCount(), 3);
  server.clearRequests();
  EXPECT_TRUE(server.requests().empty());
}

TEST(FakeServer, BodyFramings) {
  FakeServer server;
  // Chunks of 2 split "hello" into "he", "ll" and "o", followed by the zero-length chunk that ends
  // the body.
  server.on("GET", "/chunked", ScriptedResponse{.body = "hello", .chunked = true, .chunk_size = 2});
  server.on("GET", "/close", ScriptedResponse{.body = "abc", .close_delimited = true});
  // Announces 10 bytes but sends 2 and closes, which gives a client a truncated body.
  server.on("GET", "/short", ScriptedResponse{.body = "ab", .content_length = 10});
  server.on("GET", "/drip", ScriptedResponse{.body = "xyz", .drip = std::chrono::milliseconds(5)});
  // The raw text replaces the whole response, status line and headers included.
  server.on("GET", "/raw", ScriptedResponse{.raw = "garbage"});
  server.on("GET", "/empty", ScriptedResponse{.status = 204, .reason = "Nothing"});
  const std::string tail = " HTTP/1.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(exchange(server.port(), "GET /chunked" + tail),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "2\r\nhe\r\n2\r\nll\r\n1\r\no\r\n0\r\n\r\n");
  EXPECT_EQ(exchange(server.port(), "GET /close" + tail),
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(exchange(server.port(), "GET /short" + tail),
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nab");
  // Dripping changes only the pacing, so the bytes received are those of an ordinary answer.
  EXPECT_EQ(exchange(server.port(), "GET /drip" + tail),
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz");
  EXPECT_EQ(exchange(server.port(), "GET /raw" + tail), "garbage");
  EXPECT_EQ(exchange(server.port(), "GET /empty" + tail),
            "HTTP/1.1 204 Nothing\r\nConnection: close\r\n\r\n");
}

TEST(FakeServer, StopsPromptlyWhileAnswersAreDelayed) {
  auto start = std::chrono::steady_clock::now();
  // Declared outside the block so that the client end stays open while the server is destroyed;
  // the server cannot finish merely because its peer hung up.
  int fd;
  {
    FakeServer server;
    server.on("GET", "/slow", ScriptedResponse{.delay = std::chrono::hours(1)});
    fd = connectLoopback(server.port());
    // The loop that follows waits until the request is recorded, so destruction begins with a
    // request already received and its one-hour answer outstanding.
    writeAll(fd, "GET /slow HTTP/1.1\r\n\r\n");
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(FakeServer, AppendsEveryRequestToTheRequestLog) {
  std::string path = ::testing::TempDir() + "/fake_server_request_log.jsonl";
  // The log is appended to, so lines left by an earlier run would break the count of two.
  std::remove(path.c_str());
  setenv("YAV_REQUEST_LOG", path.c_str(), 1);
  {
    FakeServer server;
    // Unset as soon as the server is constructed: logging still has to work afterwards, so the
    // path must be taken during construction, and servers created later do not inherit it.
    unsetenv("YAV_REQUEST_LOG");
    exchange(server.port(), "PUT /x?q=1 HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    exchange(server.port(), "GET /y HTTP/1.0\r\n\r\n");
  }
  std::ifstream in(path);
  std::string line;
  std::vector<nlohmann::json> lines;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  // Compares the whole object, so an additional key in the log line would fail the test.
  EXPECT_EQ(lines[0], nlohmann::json({{"method", "PUT"}, {"target", "/x?q=1"}, {"body", "hi"}}));
  EXPECT_EQ(lines[1]["target"], "/y");
  std::remove(path.c_str());
}

/// Connects with TLS to 127.0.0.1:`port`, naming `host` in SNI and checking
/// the certificate against the test CA; returns the verification result.
long tlsVerify(uint16_t port, const std::string& host) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, testCaFile().c_str(), nullptr);
  // With SSL_VERIFY_NONE the client completes the handshake even when the certificate fails the
  // check, so the exact reason can be read afterwards. -1 is left for a handshake that did not
  // complete.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  int fd = connectLoopback(port);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  // SNI only tells the server which name is wanted; this call is what makes verification compare
  // the certificate with `host`.
  SSL_set1_host(ssl, host.c_str());
  long result = SSL_connect(ssl) == 1 ? SSL_get_verify_result(ssl) : -1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_set_fd does not pass ownership of the socket, so SSL_free leaves it open.
  close(fd);
  return result;
}

TEST(FakeServer, HttpsCertificatesNameTheirHosts) {
  FakeServer server(FakeServer::Mode::kHttps);
  EXPECT_EQ(server.origin(), "https://localhost:" + std::to_string(server.port()));
  EXPECT_EQ(tlsVerify(server.port(), "localhost"), X509_V_OK);
  EXPECT_EQ(tlsVerify(server.port(), "proxied.test"), X509_V_OK);
  EXPECT_EQ(tlsVerify(server.port(), "other.test"), X509_V_ERR_HOSTNAME_MISMATCH);
  FakeServer wrong(FakeServer::Mode::kHttpsWrongName);
  EXPECT_EQ(tlsVerify(wrong.port(), "localhost"), X509_V_ERR_HOSTNAME_MISMATCH);
  // The same CA check succeeds for "wrong.test", which shows that the mismatch above comes from
  // the name alone and not from an untrusted chain.
  EXPECT_EQ(tlsVerify(wrong.port(), "wrong.test"), X509_V_OK);
}

TEST(TestProxy, TunnelsAndForwardsToMappedHosts) {
  FakeServer server;
  server.on("GET", "/p", ScriptedResponse{.body = "via proxy"});
  TestProxy proxy;
  proxy.mapHost("proxied.test", server.port());

  EXPECT_EQ(exchange(proxy.port(),
                     "GET http://proxied.test/p HTTP/1.1\r\nHost: proxied.test\r\n"
                     "Connection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
  // The GET is sent together with the CONNECT, before the proxy has answered, so bytes that follow
  // the CONNECT header must reach the tunnel too. The mapping goes by host: port 443 still leads
  // to the plain HTTP server.
  EXPECT_EQ(exchange(proxy.port(),
                     "CONNECT proxied.test:443 HTTP/1.1\r\nHost: proxied.test:443\r\n\r\n"
                     "GET /p HTTP/1.1\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 Connection established\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
  EXPECT_EQ(exchange(proxy.port(), "CONNECT elsewhere.test:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The refused target is recorded as well as the one that was tunnelled.
  EXPECT_EQ(proxy.connectTargets(),
            (std::vector<std::string>{"proxied.test:443", "elsewhere.test:443"}));
  EXPECT_EQ(proxy.requestLines().front(), "GET http://proxied.test/p HTTP/1.1");
  // Only the forwarded and the tunnelled GET reached the server. The proxy saw the absolute URL,
  // but the server gets just "/p".
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/p");

  // Takes effect for the connections that follow: the same mapped host is now refused, since the
  // request carries no credentials.
  proxy.requireAuthorization("Basic dTpw");
  // The first 12 characters are exactly the HTTP version and the status code.
  EXPECT_EQ(exchange(proxy.port(), "CONNECT proxied.test:443 HTTP/1.1\r\n\r\n").substr(0, 12),
            "HTTP/1.1 407");
}

}  // namespace
}  // namespace yav::test
