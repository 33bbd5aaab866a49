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
    auto m = s.createMailbox(d->id, local_part, "", 1 << 30, "");
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? *m : Mailbox{};
  }

  /// True when `d` was stored.
  static bool stored(Store& s, const Delivery& d) {
    auto r = s.deliver({d}, kCap);
    return r.ok() && (*r)[0].stored;
  }

  /// The mailbox holds `messages` messages, and its counts are theirs.
  static void expectExact(Store& s, const Mailbox& m, std::size_t messages) {
    MessageFilter all;
    all.limit = 1000;
    auto now = s.findMailbox(m.id);
    auto page = s.listMessages(m.id, all);
    ASSERT_TRUE(now.ok() && page.ok());
    std::int64_t bytes = 0;
    for (const Message& msg : page->data) bytes += msg.size;
    EXPECT_EQ(page->total, static_cast<std::int64_t>(messages)) << m.address;
    EXPECT_EQ(now->message_count, page->total) << m.address;
    EXPECT_EQ(now->used_bytes, bytes) << m.address;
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

TEST_F(PostgresOutage, DeliveriesGoOnToEveryMailboxButTheOneThatStaysLocked) {
  auto store = open(db_);
  ASSERT_TRUE(store);
  const Mailbox x = mailbox(*store, "locks.test", "x"), y = mailbox(*store, "locks.test", "y"),
                z = mailbox(*store, "locks.test", "z");
  ASSERT_TRUE(stored(*store, delivery({y}, "warm")));
  // Another session holds x's row for as long as this test wants, as an
  // instance cut off in the middle of a delivery does until the server
  // ends its transaction.
  auto holder = connect(db_);
  ASSERT_TRUE(holder);
  ASSERT_FALSE(holder->run("SET idle_in_transaction_session_timeout = 0"));
  ASSERT_FALSE(holder->run("BEGIN"));
  ASSERT_TRUE(holder->exec("SELECT id FROM mailboxes WHERE id = $1 FOR NO KEY UPDATE", pg::Params().text(x.id)).ok());

  // Twice: the second batch finds x still taken.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto r = store->deliver({delivery({y}, "y"), delivery({x}, "x"), delivery({x, z}, "x and z"), delivery({z}, "z")},
                            kCap);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE((*r)[0].stored);
    EXPECT_FALSE((*r)[1].stored);
    EXPECT_EQ((*r)[1].refusal, Refusal::kBusy);
    EXPECT_FALSE((*r)[2].stored);
    EXPECT_EQ((*r)[2].refusal, Refusal::kBusy);
    EXPECT_TRUE((*r)[3].stored);
  }
  // Each deferral is in the log as the sender heard it.
  LogFilter deferred;
  deferred.kind = "deferred";
  auto log = store->listEmailLog(deferred);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->total, 2 * 3);  // x, then x and z, in each round
  for (const EmailLogEntry& e : log->data) {
    EXPECT_EQ(e.smtp_code, 450);
    EXPECT_EQ(e.reason, "4.2.1 mailbox unavailable");
  }

  // Free again: x takes mail at once.
  ASSERT_FALSE(holder->run("ROLLBACK"));
  EXPECT_TRUE(stored(*store, delivery({x}, "after")));
  expectExact(*store, x, 1);
  expectExact(*store, y, 3);
  expectExact(*store, z, 2);
}

TEST_F(PostgresOutage, InstanceCutOffMidDeliveryHoldsBackTheOtherOnlyOnTheMailboxItLocked) {
  TcpRelay relay(TcpRelay::portOf(db_));
  auto a = open(relay.through(db_));
  auto b = open(db_);
  ASSERT_TRUE(a && b);
  const Mailbox x = mailbox(*b, "two.test", "x"), y = mailbox(*b, "two.test", "y");
  // Both hold their share of the cap already: the cut comes in a delivery.
  ASSERT_TRUE(stored(*a, delivery({x}, "warm a")));
  ASSERT_TRUE(stored(*b, delivery({y}, "warm b")));
  std::size_t in_x = 1, in_y = 1;

  // A is cut off as it sends this delivery's bytes: after the round trip
  // that locked x's row, before the one that would have committed.
  const std::string marker = "the path to the database dies here";
  relay.blackHoleOn(marker);
  Expected<std::vector<DeliveryResult>> cut_result = Error("no answer yet");
  std::jthread cut([&] { cut_result = a->deliver({delivery({x}, marker)}, kCap); });
  ASSERT_TRUE(relay.awaitBlackHole(kBound));
  const auto holed = Clock::now();

  // B, in one batch for both: y's delivery is stored; x's waits a moment
  // and is deferred, unless the server has ended A's transaction by then.
  auto mixed = b->deliver({delivery({x}, "mixed x"), delivery({y}, "mixed y")}, kCap);
  ASSERT_TRUE(mixed.ok()) << mixed.error().text();
  EXPECT_TRUE((*mixed)[0].stored || (*mixed)[0].refusal == Refusal::kBusy) << testing::PrintToString((*mixed)[0].refusal);
  EXPECT_TRUE((*mixed)[1].stored);
  in_x += (*mixed)[0].stored;
  in_y += (*mixed)[1].stored;
  const double other = secondsSince(holed);
  // And x as soon as the server has ended A's transaction.
  while (!stored(*b, delivery({x}, "x again")) && Clock::now() - holed < kBound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ++in_x;
  const double same = secondsSince(holed);
  std::printf("while A is cut off, B stored y after %.2f s and x after %.2f s\n", other, same);

  // A gave up on its delivery within seconds (its outcome unknown to it,
  // 503); the server rolled it back.
  cut.join();
  ASSERT_FALSE(cut_result.ok());
  expectUnavailable(cut_result.error());
  relay.resume();
  const auto resumed = Clock::now();
  while (a->ping() && Clock::now() - resumed < kBound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(stored(*a, delivery({x}, "after")));
  ++in_x;
  expectExact(*b, x, in_x);
  expectExact(*b, y, in_y);
}

}  // namespace
}  // namespace yav::server
