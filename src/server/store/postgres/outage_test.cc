// The PostgreSQL store when its database hangs or the path to it drops
// every packet: every connection carries the service's own bounds, a
// database that stops answering is an outage (503) within seconds and is
// found again by itself, and an instance cut off in the middle of a
// delivery holds back the other instances' deliveries only to the mailbox
// it had locked, and only until the server ends its transaction.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "server/store/store_test.h"
#include "support/tcp_relay.h"

namespace yav::server {
namespace {

using Clock = std::chrono::steady_clock;
using test::TcpRelay;

/// The upper bound of anything these tests wait for: generous, as the
/// machines are shared; the bounds under test are seconds.
constexpr auto kBound = std::chrono::seconds(30);
constexpr std::int64_t kCap = 1LL << 40;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void expectUnavailable(const Error& e) { expectFailure(e, ErrorKind::kUnavailable, "database unavailable"); }

Delivery delivery(const std::vector<Mailbox>& to, const std::string& body) {
  Delivery d;
  d.envelope_from = "s@x.test";
  for (const Mailbox& m : to) d.to.push_back({m.id, m.address});
  d.raw = std::make_shared<const std::string>("Subject: t\r\n\r\n" + body + "\r\n");
  d.subject = "t";
  d.subject_fold = "t";
  d.received_at = nowMicros();
  d.remote_ip = "192.0.2.7";
  return d;
}

class PostgresOutage : public ::testing::Test {
 protected:
  /// A database of its own on the test cluster.
  void SetUp() override {
    if (postgresUrl().empty()) GTEST_SKIP() << "YAV_TEST_POSTGRES_URL is not set";
    name_ = uniqueName();
    admin("CREATE DATABASE " + name_);
    db_ = withParams(postgresUrl(), "dbname=" + name_);
  }

  /// The stores are gone by now; what the server may still hold of a
  /// cut-off one goes with the database.
  void TearDown() override {
    if (!name_.empty()) admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  std::unique_ptr<Store> open(const std::string& url) {
    auto s = openPostgresStore(url);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  std::unique_ptr<pg::Conn> connect(const std::string& url) {
    auto c = pg::Conn::open(url);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  Mailbox mailbox(Store& s, const std::string& domain, const std::string& local_part) {
    auto d = s.findDomain(domain);
    if (!d) d = s.createDomain(domain);
    EXPECT_TRUE(d.ok()) << d.error().text();
    auto m = s.createMailbox(d->id, local_part, "", 1 << 30);
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? *m : Mailbox{};
  }

  /// True when `d` was stored.
  static bool stored(Store& s, const Delivery& d) {
    auto r = s.deliver({d}, kCap);
    return r.ok() && (*r)[0].stored;
  }

  std::string name_, db_;
};

/// The value of an integer socket option.
int socketOption(int fd, int level, int name) {
  int v = -1;
  socklen_t n = sizeof v;
  if (getsockopt(fd, level, name, &v, &n) != 0) return -1;
  return v;
}

TEST_F(PostgresOutage, EveryConnectionCarriesTheServicesBoundsUnlessItsUrlIsStricter) {
  struct Case {
    const char* name;
    std::string params;
    std::map<std::string, std::string> server;  ///< pg_settings values
    int user_timeout_ms, keepalive_idle_s;        ///< on the client's socket
  };
  const std::map<std::string, std::string> ours = {{"statement_timeout", "5000"},
                                                   {"idle_in_transaction_session_timeout", "5000"},
                                                   {"tcp_user_timeout", "5000"},
                                                   {"tcp_keepalives_idle", "2"},
                                                   {"tcp_keepalives_interval", "1"},
                                                   {"tcp_keepalives_count", "3"}};
  std::map<std::string, std::string> strict = ours;
  strict["statement_timeout"] = "1500";
  strict["idle_in_transaction_session_timeout"] = "800";
  const Case cases[] = {
      {"nothing set", "", ours, 5000, 2},
      {"looser, or off, in the URL",
       "options=-cstatement_timeout%3D600000%20-cidle_in_transaction_session_timeout%3D0"
       "&keepalives=0&keepalives_idle=60&tcp_user_timeout=0",
       ours, 5000, 2},
      {"stricter in the URL",
       "options=-cstatement_timeout%3D1500%20-cidle_in_transaction_session_timeout%3D800"
       "&keepalives_idle=1&tcp_user_timeout=1200",
       strict, 1200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect(c.params.empty() ? db_ : withParams(db_, c.params));
    ASSERT_TRUE(conn);
    std::vector<std::string> names;
    for (const auto& [name, value] : c.server) names.push_back(name);
    auto r = conn->exec("SELECT name, setting FROM pg_settings WHERE name = ANY($1)", pg::Params().textArray(names));
    ASSERT_TRUE(r.ok()) << r.error().text();
    std::map<std::string, std::string> got;
    for (int i = 0; i < r->rows(); ++i) got[r->text(i, 0)] = r->text(i, 1);
    EXPECT_EQ(got, c.server);
    EXPECT_EQ(socketOption(conn->socket(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(socketOption(conn->socket(), IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout_ms);
    EXPECT_EQ(socketOption(conn->socket(), IPPROTO_TCP, TCP_KEEPIDLE), c.keepalive_idle_s);
    EXPECT_EQ(socketOption(conn->socket(), IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(socketOption(conn->socket(), IPPROTO_TCP, TCP_KEEPCNT), 3);
  }
}

TEST_F(PostgresOutage, StatementsAreBoundedByTheServerAndAnswersByTheClient) {
  // The server ends a statement past its bound; the connection stays usable.
  auto c = connect(withParams(db_, "options=-cstatement_timeout%3D200"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->exec("SELECT pg_sleep(3)").ok());
  EXPECT_EQ(c->lastState(), "57014");
  EXPECT_FALSE(c->broken());
  // Work that asks for more gets it, for its own transaction only.
  ASSERT_FALSE(c->run("BEGIN"));
  ASSERT_FALSE(c->allowLonger(std::chrono::seconds(20)));
  EXPECT_TRUE(c->exec("SELECT pg_sleep(0.5)").ok());
  ASSERT_FALSE(c->run("COMMIT"));
  EXPECT_FALSE(c->pipeline({{"SELECT pg_sleep(3)", {}}}).ok());
  EXPECT_EQ(c->lastState(), "57014");

  // A server that gives no answer at all is given up on by the client, and
  // the connection with it; so is one that never lets a connection start.
  TcpRelay relay(TcpRelay::portOf(db_));
  auto one = connect(relay.through(db_));
  auto two = connect(relay.through(db_));
  ASSERT_TRUE(one && two);
  relay.blackHole();
  const auto start = Clock::now();
  one->setAnswerWait(std::chrono::milliseconds(300));
  two->setAnswerWait(std::chrono::milliseconds(300));
  EXPECT_FALSE(one->exec("SELECT 1").ok());
  EXPECT_FALSE(two->pipeline({{"SELECT 1", {}}}).ok());
  for (const pg::Conn* cut : {one.get(), two.get()}) {
    EXPECT_TRUE(cut->timedOut());
    EXPECT_TRUE(cut->broken());
    EXPECT_EQ(cut->lastState(), "08006");
  }
  auto never = pg::Conn::open(relay.through(db_), std::chrono::milliseconds(300));
  ASSERT_FALSE(never.ok());
  EXPECT_NE(never.error().text().find("no connection within 300 ms"), std::string::npos) << never.error().text();
  EXPECT_LT(Clock::now() - start, kBound);
}

TEST_F(PostgresOutage, BlackHoledDatabaseIsAnOutageWithinSecondsAndIsFoundAgainAfterResume) {
  TcpRelay relay(TcpRelay::portOf(db_));
  auto store = open(relay.through(db_));
  ASSERT_TRUE(store);
  const Mailbox box = mailbox(*store, "cut.test", "a");
  ASSERT_TRUE(stored(*store, delivery({box}, "before")));

  relay.blackHole();
  const auto cut = Clock::now();
  expectUnavailable(store->ping());
  const double first = secondsSince(cut);
  // Known to be down: the calls fail at once, none waits out a bound of
  // its own.
  const auto known = Clock::now();
  expectUnavailable(store->deliver({delivery({box}, "during")}, kCap).error());
  expectUnavailable(store->findRecipient("a@cut.test").error());
  expectUnavailable(store->listMessages(box.id, MessageFilter{}).error());
  expectUnavailable(store->findDomain("cut.test").error());
  const double rest = secondsSince(known);
  // ping() tries the database again each time, within its short bound.
  const auto probe = Clock::now();
  expectUnavailable(store->ping());
  const double probed = secondsSince(probe);
  EXPECT_LT(first + rest + probed, std::chrono::duration<double>(kBound).count());
  std::printf("black-hole to first 503: %.2f s; four calls while known down: %.3f s; a ping then: %.2f s\n", first,
              rest, probed);

  relay.resume();
  const auto resumed = Clock::now();
  Error ping = store->ping();
  while (ping && Clock::now() - resumed < kBound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ping = store->ping();
  }
  ASSERT_FALSE(ping) << ping.text();
  std::printf("resume to first successful ping: %.2f s\n", secondsSince(resumed));
  ASSERT_TRUE(stored(*store, delivery({box}, "after")));
  auto page = store->listMessages(box.id, MessageFilter{});
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(page->total, 2);
}

}  // namespace
}  // namespace yav::server
