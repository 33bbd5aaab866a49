// yav-server facing the open Internet: a supervisor stopping it at any
// moment, clients that try to crowd others out or to exhaust its memory and
// descriptors, a damaged database, and network values that try to pass for
// log fields.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/service.h"
#include "support/socket_util.h"

namespace yav::test {
namespace {

/// Starts yav-server on a fresh data directory with its standard error on
/// a pipe, sends SIGTERM the moment both listening lines have arrived, and
/// returns its exit status (128 + the signal when one ended it; -1 when it
/// did not start or end within 20 seconds).
int stopRightAfterListening(const std::string& data) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> args = {YAV_SERVER_BINARY, "--data", data, "--http", "127.0.0.1:0", "--smtp",
                                   "127.0.0.1:0"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string home = "HOME=" + data;
  char* envp[] = {home.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    return -1;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (text.find("http listening on") == std::string::npos || text.find("smtp listening on") == std::string::npos ||
         text.back() != '\n') {
    pollfd p{err[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() >= deadline || ::poll(&p, 1, 1000) < 0) break;
    char buf[4096];
    const ssize_t n = p.revents ? ::read(err[0], buf, sizeof buf) : 0;
    if (p.revents && n <= 0) break;
    text.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 2000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    status = -1;
  }
  ::close(err[0]);
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The listening lines are what a supervisor takes for "ready": SIGTERM from
// that moment on is a clean stop, never death by the signal.
TEST(ServiceExposure, SigtermRightAfterTheListeningLinesStopsCleanly) {
  TempDir dir;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(stopRightAfterListening(dir / "data"), 0) << "start " << i;
  }
}

uint16_t portOf(const std::string& origin) {
  return static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

/// A TCP connection from `source` (any address of 127/8 is this host) to
/// 127.0.0.1:`port`, with a receive time-out of `timeout_s`; -1 on failure.
int connectFrom(const char* source, uint16_t port, int timeout_s = 10) {
  const int fd = test::connectLoopback(port, source);
  if (fd < 0) return -1;
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

/// Everything the peer sends until it closes (or the time-out).
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

struct HttpAnswer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
};

/// One request with Connection: close from `source`; status 0 when no
/// answer came.
HttpAnswer httpGet(uint16_t port, const std::string& target, const char* source = "127.0.0.1",
                   const std::string& extra = "") {
  HttpAnswer answer;
  const int fd = connectFrom(source, port);
  if (fd < 0) return answer;
  test::writeAll(fd, "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n");
  const std::string text = readAll(fd);
  ::close(fd);
  const std::size_t head_end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return answer;
  answer.status = std::atoi(text.c_str() + 9);
  for (std::size_t at = text.find("\r\n") + 2; at < head_end;) {
    const std::size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end - at);
    const std::size_t colon = line.find(':');
    const std::string name = asciiLower(line.substr(0, colon));
    answer.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    at = end + 2;
  }
  return answer;
}

std::vector<std::string> valuesOf(const HttpAnswer& a, const std::string& name) {
  std::vector<std::string> out;
  for (auto [it, end] = a.headers.equal_range(name); it != end; ++it) out.push_back(it->second);
  return out;
}

// Seen through the whole service: no answer may be sniffed as another type,
// and no page may be framed by another site.
TEST(ServiceExposure, PagesAndApiAnswersForbidSniffingAndFraming) {
  Service service;
  const uint16_t port = portOf(service.origin());
  struct Case {
    std::string target;
    std::string extra;
    int status;
    bool page;  // an HTML page with a policy of its own
  };
  const std::string bearer = "Authorization: Bearer " + service.agentToken() + "\r\n";
  const Case cases[] = {
      {"/", "", 200, true},
      {"/operator", "", 200, true},
      {"/api.html", "", 200, true},
      {"/openapi.json", "", 200, false},
      {"/app.js", "", 200, false},
      {"/favicon.svg", "", 200, false},
      {"/healthz", "", 200, false},
      {"/nope", "", 404, false},
      {"/api/v1/domains", "", 401, false},
      {"/api/v1/domains", bearer, 200, false},
      {"/api/v1/mailboxes/none@example.test", bearer, 404, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.status));
    const HttpAnswer a = httpGet(port, c.target, "127.0.0.1", c.extra);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(valuesOf(a, "x-content-type-options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(valuesOf(a, "x-frame-options"), std::vector<std::string>{"DENY"});
    const std::vector<std::string> csp = valuesOf(a, "content-security-policy");
    ASSERT_EQ(csp.size(), 1u);
    const std::string tail = "frame-ancestors 'none'";
    EXPECT_EQ(csp[0].substr(csp[0].size() - std::min(csp[0].size(), tail.size())), tail) << csp[0];
    // A page keeps its own policy in front.
    EXPECT_EQ(csp[0].rfind("default-src 'self'", 0) == 0, c.page) << csp[0];
  }
}

/// The lines of `log` that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    if (log.compare(at, prefix.size(), prefix) == 0) out.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// 8-bit envelope addresses only as UTF-8 in a transaction that declared
// SMTPUTF8, and nothing that hides or reorders text; whatever is accepted
// reaches the log quoted, as one field of one line.
TEST(ServiceExposure, EnvelopeTricksAreRefusedOrLoggedQuoted) {
  Service service;
  struct Case {
    std::string mail;
    int mail_code;
    std::string rcpt;  // sent when MAIL was accepted
    int rcpt_code;
  };
  const std::string forged = R"("a> to=<admin@example.test> size=1 peer=203.0.113.9 tls id=forged"@origin.test)";
  const Case cases[] = {
      {"<j\xc3\xb6rg@b.test>", 553, "", 0},
      {"<a@b\xc3\xbc.test> BODY=8BITMIME", 553, "", 0},
      {"<a\x85@c.test> SMTPUTF8", 501, "", 0},
      {"<a\x9b[2J@c.test>", 501, "", 0},
      {"<a\xc2\x85@c.test> SMTPUTF8", 501, "", 0},
      {"<a\xe2\x80\xa8@c.test> SMTPUTF8", 501, "", 0},
      {"<moc.\xe2\x80\xae@c.test> SMTPUTF8", 501, "", 0},
      {"<a@c.test>", 250, "<n\xc3\xb6@example.test>", 553},
      {"<a@c.test> SMTPUTF8", 250, "<n\xff@example.test>", 501},
      {"<a@c.test> SMTPUTF8", 250, "<n\xe2\x81\xa6@example.test>", 501},
      {"<" + forged + ">", 250, "<nobody@example.test>", 550},
      {"<j\xc3\xb6rg@b.test> SMTPUTF8", 250, "<nobody@example.test>", 550},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mail + " " + c.rcpt);
    SmtpClient client(service.smtpPort());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.command("MAIL FROM:" + c.mail), c.mail_code) << client.lastReply();
    if (!c.rcpt.empty()) {
      EXPECT_EQ(client.command("RCPT TO:" + c.rcpt), c.rcpt_code) << client.lastReply();
    }
  }
  const std::vector<std::string> lines = linesStartingWith(service.log(), "yav-server: smtp: rejected ");
  const std::vector<std::string> want = {
      R"(yav-server: smtp: rejected 550 stage=rcpt from="\"a> to=<admin@example.test> size=1 peer=203.0.113.9 tls id=forged\"@origin.test" to="nobody@example.test" size=0 peer=127.0.0.1)",
      "yav-server: smtp: rejected 550 stage=rcpt from=\"j\xc3\xb6rg@b.test\" to=\"nobody@example.test\" size=0 peer=127.0.0.1",
  };
  EXPECT_EQ(lines, want) << service.log();
}

/// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// A supervisor's default soft open-file limit (1,024) is less than the
// connection limits allow. The service raises it, and idle floods of HTTP
// and SMTP connections from other addresses leave both protocols greeting
// a second address at once.
TEST(ServiceExposure, OpenFileLimitIsRaisedAndFloodsLeaveRoomForOthers) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 4096) {
    GTEST_SKIP() << "the hard open-file limit here is below 4096";
  }
  // The service inherits the low soft limit; the test itself needs more.
  const rlimit low{1024, original.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<Service> service;
  try {
    service = std::make_unique<Service>();
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &original);
    throw;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  const auto [soft, hard] = openFileLimits(service->pid());
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "1024");

  // 1,000 silent HTTP connections from ten addresses (a share each) and
  // 100 SMTP sessions from an eleventh, all held.
  const uint16_t http_port = portOf(service->origin());
  std::vector<int> flood;
  for (int a = 0; a < 10; ++a) {
    const std::string source = "127.0.0." + std::to_string(10 + a);
    for (int i = 0; i < 100; ++i) {
      const int fd = connectFrom(source.c_str(), http_port);
      ASSERT_GE(fd, 0);
      flood.push_back(fd);
    }
  }
  int greeted = 0;
  for (int i = 0; i < 100; ++i) {
    const int fd = connectFrom("127.0.0.20", service->smtpPort());
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    greeted += n >= 3 && std::string(buf, 3) == "220";
  }
  EXPECT_EQ(greeted, 100);

  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(httpGet(http_port, "/healthz", "127.0.0.2").status, 200) << service->log();
    const auto http_took = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    const int fd = connectFrom("127.0.0.2", service->smtpPort());
    ASSERT_GE(fd, 0);
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const auto smtp_took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_TRUE(n >= 3 && std::string(buf, 3) == "220") << service->log();
    // At once, not after some flood connection timed out; loose bounds for
    // a busy machine.
    EXPECT_LT(http_took, std::chrono::seconds(5));
    EXPECT_LT(smtp_took, std::chrono::seconds(5));
  }
  for (int fd : flood) ::close(fd);
  EXPECT_EQ(service->log().find("accept failed"), std::string::npos) << service->log();
}

// A database with damaged pages is no healthy instance: /healthz answers
// 503 so that a load balancer stops sending traffic, and the cause is
// logged once, not at every poll.
TEST(ServiceExposure, DamagedDatabaseMakesHealthz503) {
  Service service;
  EXPECT_EQ(httpGet(portOf(service.origin()), "/healthz").status, 200);
  ASSERT_EQ(service.stop(), 0);
  {
    std::fstream db(service.dataDir() + "/yav.db", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(db);
    std::string noise(4 * 4096, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    db.seekp(3 * 4096);  // pages 4 to 7
    db.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    ASSERT_TRUE(db);
  }
  service.restart();
  const uint16_t port = portOf(service.origin());
  EXPECT_TRUE(eventually([&] { return httpGet(port, "/healthz").status == 503; }, std::chrono::seconds(30),
                         std::chrono::milliseconds(50)))
      << service.log();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(httpGet(port, "/healthz").status, 503);
  const std::vector<std::string> causes = linesStartingWith(service.log(), "yav-server: health check: database");
  EXPECT_EQ(causes.size(), 1u) << service.log();
}

/// A "VmRSS" or "VmHWM" figure of a running process, in bytes.
std::int64_t memoryOf(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// 64 senders of 10 MB messages at once, half of them declaring SIZE: each
// message is stored or deferred with 452, and the service's peak memory
// stays near its budget for DATA in flight, instead of growing with the
// number of senders (about 8.5 MiB each without a budget).
TEST(ServiceExposure, ConcurrentLargeMessagesStayWithinTheBudget) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  constexpr std::int64_t kBudget = 64 * kMiB;
  Service service({"--rate-limit", "0", "--max-data-in-flight", std::to_string(kBudget)});
  Api api(service.origin(), service.operatorToken());
  api.expect(201, "POST", "/api/v1/domains", {{"name", "example.com"}});
  api.expect(201, "POST", "/api/v1/mailboxes",
             {{"domain", "example.com"}, {"local_part", "big"}, {"quota_bytes", 4096 * kMiB}});
  const std::int64_t before = memoryOf(service.pid(), "VmRSS");
  ASSERT_GT(before, 0);

  std::string message = "From: a@app.example\r\nTo: big@example.com\r\nSubject: big\r\n\r\n";
  while (message.size() < 10 * 1000 * 1000) message += std::string(76, 'm') + "\r\n";
  const std::string size = "SIZE=" + std::to_string(message.size());
  constexpr int kSenders = 64;
  std::vector<int> codes(kSenders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      codes[i] = sendMail(service.smtpPort(), "a@app.example", {"big@example.com"}, message, i % 2 ? size : "").data;
    });
  }
  for (std::thread& t : senders) t.join();
  const std::int64_t peak = memoryOf(service.pid(), "VmHWM");

  int stored = 0;
  for (int i = 0; i < kSenders; ++i) {
    EXPECT_TRUE(codes[i] == 250 || codes[i] == 452) << "sender " << i << ": " << codes[i];
    stored += codes[i] == 250;
  }
  // Whatever was held is given back: a message of the largest size still
  // fits afterwards.
  EXPECT_EQ(sendMail(service.smtpPort(), "a@app.example", {"big@example.com"}, message, size).data, 250);
  // The budget plus what the service needs anyway to store a message of
  // this size; 64 senders without a budget came to more than 600 MiB.
  EXPECT_LT(peak - before, kBudget + 96 * kMiB)
      << "peak " << peak / kMiB << " MiB, before " << before / kMiB << " MiB, " << stored << " stored";
  std::cerr << "[ measured ] " << kSenders << " senders of 10 MB: peak " << peak / kMiB << " MiB (" << before / kMiB
            << " MiB before), " << stored << " stored, the rest deferred\n";
}

// Behind a proxy every client has the proxy's address: the share of one
// address is a setting, for HTTP and SMTP alike.
TEST(ServiceExposure, ConnectionsPerAddressFollowTheSetting) {
  Service service({"--max-connections-per-address", "2"});
  const uint16_t http_port = portOf(service.origin());
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) held.push_back(connectFrom("127.0.0.3", http_port));
  const int third = connectFrom("127.0.0.3", http_port);
  EXPECT_EQ(readAll(third), "");  // closed at once, without an answer
  ::close(third);
  EXPECT_EQ(httpGet(http_port, "/healthz", "127.0.0.4").status, 200);

  for (int i = 0; i < 2; ++i) {
    held.push_back(connectFrom("127.0.0.3", service.smtpPort()));
    char buf[256];
    EXPECT_GT(::recv(held.back(), buf, sizeof buf, 0), 0);  // the greeting
  }
  const int refused = connectFrom("127.0.0.3", service.smtpPort());
  EXPECT_EQ(readAll(refused).substr(0, 10), "421 4.7.0 ");
  ::close(refused);
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace yav::test
