// The real transport against the in-process fake server and test proxy:
// what goes on the wire, how answers come back, and every way it fails.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

#include "net/http.h"
#include "support/fake_server.h"
#include "support/socket_util.h"
#include "support/test_proxy.h"

namespace yav {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FakeServer;
using test::ScriptedResponse;
using test::TestProxy;

// The body limit for tests that do not probe truncation: 32 * 1,048,576 = 33,554,432 bytes. Those
// tests script bodies of a few hundred bytes at most, so the limit never shapes their results.
constexpr std::size_t kCap = 32 << 20;

// Both spellings are listed because environment names are case-sensitive here. A test that sets a
// further proxy or trust variable must add it to this list, or the value would stay set for the
// tests that run after it.
const char* const kEnvNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                 "NO_PROXY",    "no_proxy",    "SSL_CERT_FILE", "SSL_CERT_DIR"};

/// Clears the proxy and trust variables for each test and puts the
/// originals back afterwards.
class TransportTest : public ::testing::Test {
 protected:
  // The value is copied into a std::string before unsetenv(), since the pointer from getenv() need
  // not stay valid once the environment changes. A variable that was unset gets no entry, while
  // one set to an empty string does, so TearDown() can restore the difference.
  void SetUp() override {
    for (const char* name : kEnvNames) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  void TearDown() override {
    // Everything is unset first because `saved_` has no entry for a variable that was absent at
    // the start. Restoring alone would leave behind whatever the test had put there.
    for (const char* name : kEnvNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  /// Trusts the test CA; takes effect for transports created afterwards.
  static void trustTestCa() { setenv("SSL_CERT_FILE", test::testCaFile().c_str(), 1); }

  // Creates a new transport for each call, so changes a test makes to the environment just before
  // calling take effect. The client works on a reference to the transport, which is why the
  // transport is declared first and destroyed last.
  static Expected<HttpResponse> get(const std::string& url,
                                    std::chrono::nanoseconds timeout = seconds(20),
                                    std::size_t max_body = kCap) {
    auto transport = newDefaultTransport();
    HttpClient client(*transport, timeout);
    return client.send(HttpRequest{"GET", url, {}, ""}, max_body);
  }

 private:
  // Original values, holding only the names that were set when SetUp() ran.
  std::map<std::string, std::string> saved_;
};

TEST_F(TransportTest, SendsExactlyTheRequestAndReturnsTheAnswer) {
  FakeServer server;
  server.on("POST", "/api/v1/mailboxes/a%40b.test/messages",
            ScriptedResponse{.status = 201,
                             .headers = {{"Content-Type", "application/json"}, {"X-Trace", "t1"}},
                             .body = R"({"ok":true})"});
  auto transport = newDefaultTransport();
  HttpClient client(*transport, seconds(20));
  // The escapes and the empty `since=` have to reach the server byte for byte: decoding `%40`,
  // changing the case of `%C3%A9` or dropping the empty parameter would break the comparison with
  // `r.target` below.
  const std::string target = "/api/v1/mailboxes/a%40b.test/messages?limit=1&since=&subject=%C3%A9";
  auto response = client.send(HttpRequest{"POST",
                                          server.origin() + target,
                                          {{"Authorization", "Bearer "},
                                           {"Accept", "application/json"},
                                           {"User-Agent", "yav/0.2.5"},
                                           {"Content-Type", "application/json"},
                                           {"x-lower-Case", "v"}},
                                          R"({"a":"\u003c"})"},
                              kCap);
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_FALSE(response->body_truncated);
  // Lookup ignores case, so `x-trace` finds `X-Trace`. A header that is absent reads as an empty
  // string rather than an error.
  EXPECT_EQ(response->header("x-trace"), "t1");
  EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response->header("Missing"), "");

  auto get = client.send(HttpRequest{"GET", server.origin() + "/healthz", {}, ""}, kCap);
  ASSERT_TRUE(get.ok()) << get.error().text();
  EXPECT_EQ(get->status, 404);  // the fallback answer is returned, not an error
  // Nothing is scripted for this path, and the answer matters only in that one arrives. The
  // request is sent to see how an empty POST is framed, which `reqs[2]` checks below.
  auto empty_post = client.send(HttpRequest{"POST", server.origin() + "/x", {}, ""}, kCap);
  ASSERT_TRUE(empty_post.ok()) << empty_post.error().text();

  // The three sends ran one after another, so the log holds them in that order: the scripted POST,
  // the GET, then the empty POST.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, target);
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, R"({"a":"\u003c"})");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.header("Content-Length"), "14");
  // Servers see a value without its surrounding white space.
  EXPECT_EQ(r.header("Authorization"), "Bearer");
  // Collects the names as they arrived, which checks order and spelling together: Host comes
  // first, the caller's headers follow in their given order with `x-lower-Case` untouched, and
  // Content-Length ends the list. The count in the loop rules out a header sent twice.
  std::vector<std::string> names;
  for (const auto& h : r.headers) {
    names.push_back(h.name);
    EXPECT_EQ(r.count(h.name), 1) << h.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization", "Accept", "User-Agent",
                                             "Content-Type", "x-lower-Case", "Content-Length"}));
  // Only the header the transport must add: Host, and no length without a body.
  EXPECT_EQ(reqs[1].headers.size(), 1u);
  EXPECT_EQ(reqs[1].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // An empty POST still states a length of zero, unlike the GET above, which sends no
  // Content-Length.
  EXPECT_EQ(reqs[2].header("Content-Length"), "0");
  EXPECT_EQ(reqs[2].body, "");
}

TEST_F(TransportTest, NoContentAnswerHasAnEmptyBody) {
  FakeServer server;
  server.on("DELETE", "/m", ScriptedResponse{.status = 204});
  auto transport = newDefaultTransport();
  HttpClient client(*transport, seconds(20));
  // A 204 answer ends with its head, so the client must return at once instead of waiting for body
  // bytes until the deadline.
  auto response = client.send(HttpRequest{"DELETE", server.origin() + "/m", {}, ""}, kCap);
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(response->body, "");
  EXPECT_FALSE(response->body_truncated);
}

// Builds n predictable letters. Index 0 gives `a`, 1 gives `h`, and 26 gives (182 + 1) % 26 = 1,
// so `b`. The `i / 26` term shifts each run of 26, stretching the period from 26 to 676 letters,
// so losing or repeating a 4099-byte chunk changes the letters that follow.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST_F(TransportTest, BodyIsCappedWithoutReadingPastTheCap) {
  enum Framing { kLength, kChunked, kClose };
  struct Case {
    Framing framing;
    std::size_t size;
    std::size_t cap;
    bool https = false;
  };
  // Each framing is tried at the cap, just above it and below it, then with larger bodies. A
  // 1001-byte body under a cap of 1000 must give its first 1000 bytes and the truncated flag; 1000
  // bytes must give the same body without it. With chunked or close framing the head does not tell
  // the size, so those two differ only in what follows the thousandth byte.
  const Case cases[] = {
      {kLength, 1000, 1000},   {kLength, 1001, 1000},    {kLength, 999, 1000},
      {kChunked, 1000, 1000},  {kChunked, 1001, 1000},   {kChunked, 999, 1000},
      {kClose, 1000, 1000},    {kClose, 1001, 1000},     {kClose, 0, 1000},
      {kLength, 0, 0},         {kLength, 1, 0},          {kChunked, 0, 0},
      {kChunked, 1, 0},        {kLength, 200000, 150000}, {kChunked, 200000, 200000},
      {kClose, 200000, 200001}, {kLength, 5 << 20, 1000}, {kChunked, 70000, 70000, true},
      {kClose, 70000, 70001, true}, {kLength, 70001, 70000, true},
  };
  FakeServer http;
  FakeServer https(FakeServer::Mode::kHttps);
  // Must come before newDefaultTransport() below, or the https cases would fail certificate
  // verification.
  trustTestCa();
  auto transport = newDefaultTransport();
  // One client serves all the cases, so a request often follows a truncated answer. Bytes left
  // over from the cut body must not show up in the next response.
  HttpClient client(*transport, seconds(20));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "framing " << c.framing << " size " << c.size << " cap "
                                      << c.cap << (c.https ? " https" : ""));
    ScriptedResponse script{.body = pattern(c.size)};
    script.chunked = c.framing == kChunked;
    // An uneven size, so chunk ends do not line up with the caps. The 70,000-byte body takes 17
    // full chunks and a last one of 317 bytes.
    script.chunk_size = 4099;
    script.close_delimited = c.framing == kClose;
    FakeServer& server = c.https ? https : http;
    // Registers the same path again for each case, so the new script has to replace the previous
    // one.
    server.on("GET", "/body", script);
    auto response =
        client.send(HttpRequest{"GET", server.origin() + "/body", {}, ""}, c.cap);
    ASSERT_TRUE(response.ok()) << response.error().text();
    EXPECT_EQ(response->body, pattern(std::min(c.size, c.cap)));
    EXPECT_EQ(response->body_truncated, c.size > c.cap);
  }
}

TEST_F(TransportTest, DeadlineCoversTheWholeExchange) {
  FakeServer server;
  server.on("GET", "/late", ScriptedResponse{.delay = seconds(30)});
  // 200 bytes at 50 ms each take about 10 seconds, yet every gap is far below the 1.5-second
  // limit. A timeout restarted by each read would therefore never fire; only a deadline for the
  // whole exchange does.
  server.on("GET", "/drip", ScriptedResponse{.body = std::string(200, 'x'), .drip = milliseconds(50)});
  for (const std::string path : {"/late", "/drip"}) {
    auto start = std::chrono::steady_clock::now();
    auto response = get(server.origin() + path, milliseconds(1500));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(response.ok()) << path;
    EXPECT_EQ(response.error().text(),
              "GET " + server.origin() + path + ": timed out after 1.5s");
    // The lower bound shows that the failure came from the deadline and not from some earlier
    // error, with 100 ms of slack. The upper bound leaves room for a slow machine but stays below
    // both the 10-second drip and the 30-second delay.
    EXPECT_GE(elapsed, milliseconds(1400)) << path;
    EXPECT_LT(elapsed, seconds(6)) << path;  // the 10-second drip did not stretch it
  }
}

TEST_F(TransportTest, RedirectsAreRefusedAndNeverFollowed) {
  FakeServer server;
  server.on("GET", "/elsewhere", ScriptedResponse{.body = "followed"});
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // Empties the log so that the count at the end of the loop covers this status alone. A
    // followed redirect would add a second request, for `/elsewhere`.
    server.clearRequests();
    server.on("GET", "/r",
              ScriptedResponse{.status = status,
                               .headers = {{"Location", server.origin() + "/elsewhere"}}});
    auto response = get(server.origin() + "/r");
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().text(), "GET " + server.origin() +
                                           "/r: redirect refused; configure the canonical "
                                           "HTTPS server URL");
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // Without a Location, or with a status that is no redirect, the answer
  // comes back as it is.
  server.on("GET", "/no-location", ScriptedResponse{.status = 302, .body = "x"});
  server.on("GET", "/multiple",
            ScriptedResponse{.status = 300, .headers = {{"Location", "/elsewhere"}}});
  server.on("GET", "/not-modified",
            ScriptedResponse{.status = 304, .headers = {{"Location", "/elsewhere"}}});
  for (const auto& [path, status] :
       std::vector<std::pair<std::string, int>>{{"/no-location", 302}, {"/multiple", 300},
                                                {"/not-modified", 304}}) {
    auto response = get(server.origin() + path);
    ASSERT_TRUE(response.ok()) << path << ": " << response.error().text();
    EXPECT_EQ(response->status, status);
  }
}

TEST_F(TransportTest, AnswersJudgedByTheHeadAloneAreNotRead) {
  // Slow bodies: read in full they would outlast the 5-second deadline.
  FakeServer server;
  // The full body takes about 200 * 50 ms = 10 seconds.
  const ScriptedResponse slow{.body = std::string(200, 'x'), .drip = milliseconds(50)};
  ScriptedResponse redirect = slow;
  redirect.status = 302;
  redirect.headers = {{"Location", "/elsewhere"}};
  ScriptedResponse missing = slow;
  missing.status = 404;
  server.on("GET", "/redirect", redirect);
  server.on("GET", "/missing", missing);
  auto transport = newDefaultTransport();
  HttpClient client(*transport, seconds(5));
  const auto start = std::chrono::steady_clock::now();
  auto refused = client.send(HttpRequest{"GET", server.origin() + "/redirect", {}, ""}, kCap);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("redirect refused"), std::string::npos);
  HttpRequest onlyOk{"GET", server.origin() + "/missing", {}, ""};
  // Asks for the body only when the status is 200. The 404 is still a successful send, but it
  // comes back with an empty body and without waiting for the drip.
  onlyOk.body_status = 200;
  auto notFound = client.send(onlyOk, kCap);
  ASSERT_TRUE(notFound.ok()) << notFound.error().text();
  EXPECT_EQ(notFound->status, 404);
  EXPECT_EQ(notFound->body, "");
  // Covers both requests together and is shorter than the deadline of a single one, so neither can
  // have waited for its deadline or read its body to the end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
}

// Passing port 0 lets the system pick a free port, which is reported through `port`. Once the
// socket is closed nothing listens there, so a connection attempt is refused at once instead of
// timing out.
uint16_t unusedPort() {
  uint16_t port = 0;
  int fd = test::listenLoopback(0, &port);
  close(fd);
  return port;
}

TEST_F(TransportTest, TransportFailuresNameMethodUrlAndReason) {
  FakeServer server;
  // Announces 10 bytes but supplies 2, so the connection ends while the client still expects 8
  // more.
  server.on("GET", "/cut", ScriptedResponse{.body = "ab", .content_length = 10});
  server.on("GET", "/garbage", ScriptedResponse{.raw = "this is not HTTP\r\n\r\n"});
  server.on("GET", "/silent", ScriptedResponse{.raw = ""});
  const std::string refused = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/x";
  struct Case {
    std::string url;
    std::string text;  // the full error text, or its beginning when `prefix`
    // Set where the end of the message is detail that the test does not pin down, such as the
    // resolver's own wording. The check then also demands that some text follows the prefix.
    bool prefix = false;
  };
  // The `.invalid` domain is reserved and never resolves, which makes the lookup failure
  // reproducible. Every expected text starts with the method and the URL as the caller gave it.
  const Case cases[] = {
      {refused, "GET " + refused + ": connection refused"},
      {server.origin() + "/cut",
       "GET " + server.origin() + "/cut: connection closed in the middle of the answer"},
      {server.origin() + "/garbage", "GET " + server.origin() + "/garbage: malformed HTTP answer: ",
       true},
      {"http://nosuch.invalid/x", "GET http://nosuch.invalid/x: lookup nosuch.invalid: ", true},
      {"ftp://example.test/", "GET ftp://example.test/: unsupported URL scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    auto response = get(c.url, seconds(20));
    ASSERT_FALSE(response.ok()) << c.url;
    if (c.prefix) {
      EXPECT_EQ(response.error().text().substr(0, c.text.size()), c.text);
      EXPECT_GT(response.error().text().size(), c.text.size());
    } else {
      EXPECT_EQ(response.error().text(), c.text);
    }
  }
}

TEST_F(TransportTest, UnsafeHeaderValuesAreRefusedBeforeSending) {
  FakeServer server;
  auto transport = newDefaultTransport();
  HttpClient client(*transport, seconds(20));
  // Written out as it stands, the line break in this value would end the Authorization line and
  // start a second header.
  auto response = client.send(
      HttpRequest{"GET", server.origin() + "/", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, ""},
      kCap);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text(),
            "GET " + server.origin() + "/: invalid value for header \"Authorization\"");
  // No connection at all shows that the check runs before the transport connects, not merely
  // before it writes. The error names the header but does not repeat its value.
  EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(TransportTest, HttpsVerifiesTheCertificateAgainstTheTrustStore) {
  FakeServer server(FakeServer::Mode::kHttps);
  // Its certificate is accepted by the same CA but issued for another name, so once the CA is
  // trusted only the host check can fail.
  FakeServer wrong(FakeServer::Mode::kHttpsWrongName);
  server.on("GET", "/ok", ScriptedResponse{.body = "secure"});
  const std::string port = std::to_string(server.port());
  const std::string wrong_port = std::to_string(wrong.port());

  // The system store alone does not know the test CA.
  auto untrusted = get(server.origin() + "/ok");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().text(),
            "GET " + server.origin() +
                "/ok: certificate verify failed: unable to get local issuer certificate");

  trustTestCa();
  for (const std::string& url :
       {server.origin() + "/ok", "https://127.0.0.1:" + port + "/ok"}) {
    auto response = get(url);
    ASSERT_TRUE(response.ok()) << url << ": " << response.error().text();
    EXPECT_EQ(response->body, "secure");
  }
  // Server Name Indication carries names, never IP literals.
  auto reqs = server.requests();
  // Only the two trusted requests are logged; the untrusted attempt failed in the handshake,
  // before any request was sent.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].server_name, "localhost");
  EXPECT_EQ(reqs[1].server_name, "");
  EXPECT_EQ(reqs[1].header("Host"), "127.0.0.1:" + port);

  // The same server is reached by name and by address, because the reason given depends on which
  // kind of host the URL holds.
  const std::pair<std::string, std::string> mismatches[] = {
      {"https://localhost:" + wrong_port + "/", "hostname mismatch"},
      {"https://127.0.0.1:" + wrong_port + "/", "IP address mismatch"},
  };
  for (const auto& [url, reason] : mismatches) {
    auto response = get(url);
    ASSERT_FALSE(response.ok()) << url;
    EXPECT_EQ(response.error().text(), "GET " + url + ": certificate verify failed: " + reason);
  }
  // Verification fails before the request is written, so its path and headers never reach a server
  // with the wrong name.
  EXPECT_TRUE(wrong.requests().empty());
}

TEST_F(TransportTest, HttpsGoesThroughTheProxyTunnel) {
  FakeServer server(FakeServer::Mode::kHttps);
  server.on("GET", "/p", ScriptedResponse{.body = "tunnelled"});
  TestProxy proxy;
  // The name is known only to the proxy, which leads it to the local server. A successful answer
  // therefore shows that the request went through the proxy.
  proxy.mapHost("proxied.test", server.port());
  trustTestCa();

  struct Case {
    const char* variable;
    std::string value;
    std::string required;  // Proxy-Authorization the proxy insists on
  };
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  // Covers a full URL, a bare host and port in the lower-case variable, and a URL with
  // credentials. In the last, `us%3Aer` and `p%40ss` decode to `us:er` and `p@ss`; the header
  // carries the Base64 form of `us:er:p@ss`. Encoding the escapes undecoded would not match.
  const Case cases[] = {
      {"HTTPS_PROXY", proxy.url(), ""},
      {"https_proxy", address, ""},
      {"HTTPS_PROXY", "http://us%3Aer:p%40ss@" + address, "Basic dXM6ZXI6cEBzcw=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv(c.variable, c.value.c_str(), 1);
    proxy.requireAuthorization(c.required);
    auto response = get("https://proxied.test/p?x=1");
    // Cleared before the assertions, so that the next case sees only its own variable.
    unsetenv(c.variable);
    ASSERT_TRUE(response.ok()) << response.error().text();
    EXPECT_EQ(response->body, "tunnelled");
    // The tunnel request spells out the default port 443, in its target and its Host, while the
    // request inside the tunnel leaves it out of Host.
    EXPECT_EQ(proxy.connectTargets().back(), "proxied.test:443");
    EXPECT_EQ(proxy.requests().back().header("Host"), "proxied.test:443");
    EXPECT_EQ(server.requests().back().target, "/p?x=1");
    EXPECT_EQ(server.requests().back().header("Host"), "proxied.test");
    // The TLS handshake runs through the tunnel with the server itself, so it carries the server's
    // name and not the proxy's.
    EXPECT_EQ(server.requests().back().server_name, "proxied.test");
  }
  // The credentials went to the proxy only.
  EXPECT_EQ(server.requests().back().count("Proxy-Authorization"), 0);

  // The proxy still insists on the credentials of the last case above, so these are answered with
  // 407.
  setenv("HTTPS_PROXY", ("http://u:wrong@" + address).c_str(), 1);
  auto refused = get("https://proxied.test/p");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "GET https://proxied.test/p: proxy " + address +
                                        ": CONNECT answered 407 Proxy Authentication Required");
  // The message shows the proxy's address without the user information, so the password does not
  // end up in error output.
  EXPECT_EQ(refused.error().text().find("wrong"), std::string::npos);

  // From here the proxy itself is unreachable. The error must blame the proxy's address, not the
  // host in the URL.
  setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(unusedPort())).c_str(), 1);
  auto down = get("https://proxied.test/p");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().text(), "GET https://proxied.test/p: proxy " +
                                     std::string(std::getenv("HTTPS_PROXY")) +
                                     ": connection refused");
}

TEST_F(TransportTest, PlainHttpGoesToTheProxyInAbsoluteForm) {
  FakeServer server;
  server.on("POST", "/p", ScriptedResponse{.body = "forwarded"});
  TestProxy proxy;
  // The mapping goes by name, so port 8080 in the URL is never connected to. It still has to
  // appear in the request line and in Host.
  proxy.mapHost("proxied.test", server.port());
  setenv("http_proxy", ("http://u:p@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);  // for https only: never used here
  auto transport = newDefaultTransport();
  HttpClient client(*transport, seconds(20));
  auto response =
      client.send(HttpRequest{"POST", "http://proxied.test:8080/p?q=1", {}, "{}"}, kCap);
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->body, "forwarded");
  EXPECT_EQ(proxy.requestLines(),
            (std::vector<std::string>{"POST http://proxied.test:8080/p?q=1 HTTP/1.1"}));
  // `dTpw` is the Base64 form of `u:p`. Without a tunnel, the credentials travel in the forwarded
  // request itself.
  EXPECT_EQ(proxy.requests()[0].header("Proxy-Authorization"), "Basic dTpw");
  ASSERT_EQ(server.requests().size(), 1u);
  // The proxy receives the absolute URL, but the server behind it sees only the path and query.
  EXPECT_EQ(server.requests()[0].target, "/p?q=1");
  EXPECT_EQ(server.requests()[0].header("Host"), "proxied.test:8080");
  EXPECT_EQ(server.requests()[0].body, "{}");
}

TEST_F(TransportTest, NoProxyAndLoopbackGoDirect) {
  FakeServer server;
  server.on("GET", "/d", ScriptedResponse{.body = "direct"});
  TestProxy proxy;
  proxy.mapHost("proxied.test", server.port());
  proxy.mapHost("other.test", server.port());
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string no_proxy;
    std::string url;
    bool proxied;
  };
  // Entries are separated by commas, with optional spaces. `.proxied.test` also covers the bare
  // name, `*` covers every host, and an entry with a port applies only to that port: the URL
  // without one counts as 80, so `:80` bypasses the proxy and `:81` does not. Loopback hosts
  // bypass it without any entry.
  const Case cases[] = {
      {"", "http://proxied.test/d", true},
      {"other.test", "http://proxied.test/d", true},
      {"other.test, .proxied.test", "http://proxied.test/d", false},
      {"proxied.test:80", "http://proxied.test/d", false},
      {"proxied.test:81", "http://proxied.test/d", true},
      {"*", "http://other.test/d", false},
      {"", "http://127.0.0.1:" + port + "/d", false},
      {"", "http://localhost:" + port + "/d", false},
      {"", "http://127.0.0.2:" + port + "/d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy + " " + c.url);
    if (c.no_proxy.empty()) {
      // An empty entry in the table stands for an unset variable, which also removes the value
      // left by the previous case.
      unsetenv("no_proxy");
    } else {
      setenv("no_proxy", c.no_proxy.c_str(), 1);
    }
    // The proxy's log grows across the cases, so the difference tells whether this request reached
    // it.
    std::size_t before = proxy.requests().size();
    auto response = get(c.url, seconds(10));
    EXPECT_EQ(proxy.requests().size() - before, c.proxied ? 1u : 0u);
    // An answer is demanded only where one is certain: through the proxy, or directly at
    // 127.0.0.1. The other direct hosts may fail, depending on the machine's name lookup and
    // loopback setup; for them the proxy count above is the real check, and an error must not
    // mention the proxy.
    if (c.proxied || c.url.find("127.0.0.1") != std::string::npos) {
      ASSERT_TRUE(response.ok()) << response.error().text();
      EXPECT_EQ(response->body, "direct");
    } else if (!response.ok()) {
      // A bypassed name is looked up directly and is unknown here.
      EXPECT_EQ(response.error().text().find("proxy"), std::string::npos)
          << response.error().text();
    }
  }
}

}  // namespace
}  // namespace yav
