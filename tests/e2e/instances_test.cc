// Two yav-server instances on one PostgreSQL database, as behind a load
// balancer: what one accepts the other serves at once, quotas and the
// storage cap hold across both under concurrent deliveries, a killed
// instance loses no answered message and its share of the cap comes back,
// a database outage is answered 451/503 and recovered from without
// restarting either instance, an instance started before its database
// waits for it, and one cut off from the database in the middle of a
// delivery is an outage within seconds that holds back the other only on
// the mailbox it had locked.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/eventually.h"
#include "support/process.h"
#include "support/service.h"
#include "support/tcp_relay.h"

namespace yav::test {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

const std::string kSender = "multi@app.example";
constexpr auto kBound = std::chrono::seconds(30);

std::string message(const std::string& subject, std::size_t body_bytes) {
  std::string m = "From: Multi <multi@app.example>\r\nTo: box@example.com\r\nSubject: " + subject + "\r\n\r\n";
  for (std::size_t line = 0; line * 64 < body_bytes; ++line) {
    m += std::string(62, static_cast<char>('a' + line % 26)) + "\r\n";
  }
  return m;
}

/// The reply that decided a one-recipient transaction: MAIL's or RCPT's when
/// refused, else the one to the message (0 when none came).
int outcome(const SmtpClient::Result& r) {
  if (r.mail != 250) return r.mail;
  if (r.rcpt.empty() || r.rcpt[0] != 250) return r.rcpt.empty() ? 0 : r.rcpt[0];
  return r.data;
}

/// Polls `ok` every 100 ms for at most kBound; true once it held.
bool eventually(const std::function<bool()>& ok) {
  return test::eventually(ok, kBound, std::chrono::milliseconds(100));
}

/// Plain GET without a token (for /healthz); status 0 when it failed.
int status(const Service& s, const std::string& path) { return Api(s.origin(), "").call("GET", path).first; }

class Instances : public ::testing::Test {
 protected:
  /// Both instances on a fresh database of `cluster_url`.
  void startOn(const std::string& cluster_url) {
    const std::string db = createPostgresDatabase(cluster_url);
    a = std::make_unique<Service>(std::vector<std::string>{"--rate-limit", "0"}, db);
    b = std::make_unique<Service>(std::vector<std::string>{"--rate-limit", "0"}, db);
  }
  void SetUp() override {
    if (postgresClusterUrl().empty()) GTEST_SKIP() << "no PostgreSQL: YAV_TEST_POSTGRES_URL is not set";
  }

  Api api(const Service& s) const { return Api(s.origin(), s.operatorToken()); }
  /// The mailbox box@example.com, created through instance A.
  std::string createBox(std::int64_t quota = 0) {
    Api on_a = api(*a);
    on_a.expect(201, "POST", "/api/v1/domains", {{"name", "example.com"}});
    json body = {{"domain", "example.com"}, {"local_part", "box"}};
    if (quota > 0) body["quota_bytes"] = quota;
    return on_a.expect(201, "POST", "/api/v1/mailboxes", body)["id"];
  }
  /// Every message of `mailbox` by subject, through `s`.
  std::map<std::string, json> listAll(const Service& s, const std::string& mailbox = "box@example.com") {
    Api on = api(s);
    std::map<std::string, json> out;
    for (int offset = 0;; offset += 200) {
      json page = on.get("/api/v1/mailboxes/" + mailbox + "/messages?limit=200&offset=" + std::to_string(offset));
      for (const json& m : page["data"]) out.emplace(m["subject"], m);
      if (page["has_more"] != true) break;
    }
    return out;
  }

  std::unique_ptr<Service> a, b;
};

TEST_F(Instances, WhatOneAcceptsTheOtherServesAtOnce) {
  startOn(postgresClusterUrl());
  const std::string box = createBox();
  const std::string m = message("hello", 300);
  ASSERT_EQ(sendMail(a->smtpPort(), kSender, {"box@example.com"}, m).data, 250);

  // No wait: the 250 came after the commit, and B reads the same database.
  Api on_b = api(*b), on_a = api(*a);
  json page = on_b.get("/api/v1/mailboxes/box@example.com/messages");
  ASSERT_EQ(page["total"], 1) << page;
  const std::string id = page["data"][0]["id"];
  const std::string path = "/api/v1/mailboxes/" + box + "/messages/" + id;
  EXPECT_EQ(on_b.call("GET", path + "/raw"), std::make_pair(200, m));

  // Both mark it read at the same moment: one read_at, the first.
  json marked[2];
  std::thread t0([&] { marked[0] = api(*a).expect(200, "PATCH", path, {{"read", true}}); });
  std::thread t1([&] { marked[1] = api(*b).expect(200, "PATCH", path, {{"read", true}}); });
  t0.join();
  t1.join();
  ASSERT_TRUE(marked[0].contains("read_at")) << marked[0];
  EXPECT_EQ(marked[0]["read_at"], marked[1]["read_at"]);
  EXPECT_EQ(on_a.get(path)["read_at"], marked[0]["read_at"]);
  EXPECT_EQ(on_a.get("/api/v1/operator/overview")["unread"], 0);

  EXPECT_EQ(on_b.call("DELETE", path).first, 204);
  EXPECT_EQ(on_a.call("GET", path).first, 404);
  for (Service* s : {a.get(), b.get()}) {
    json overview = api(*s).get("/api/v1/operator/overview");
    EXPECT_EQ(overview["messages"], 0);
    EXPECT_EQ(overview["smtp_accepted_24h"], 1);
  }
}

TEST_F(Instances, QuotaHoldsUnderDeliveriesThroughBoth) {
  startOn(postgresClusterUrl());
  constexpr std::int64_t kQuota = 16 * 1024;
  createBox(kQuota);
  constexpr int kSenders = 8, kPerSender = 8;  // 64 messages of ~1 KiB: four times the quota
  std::atomic<std::int64_t> accepted_bytes{0};
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<std::string> odd;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      SmtpClient smtp(s % 2 ? b->smtpPort() : a->smtpPort());
      for (int k = 0; k < kPerSender && smtp.connected(); ++k) {
        const std::string m = message("q " + std::to_string(s) + "-" + std::to_string(k), 900 + 37 * k);
        const SmtpClient::Result r = smtp.send(kSender, {"box@example.com"}, m);
        const int code = outcome(r);
        if (code == 250) {
          accepted_bytes += static_cast<std::int64_t>(m.size());
          ++accepted;
        } else if (code != 452 && code != 552) {
          std::lock_guard lock(mu);
          odd.push_back(smtp.lastReply());
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(odd, std::vector<std::string>{}) << "answers other than 250 or mailbox full";
  EXPECT_GT(accepted, 0);
  EXPECT_LE(accepted_bytes, kQuota);

  const auto stored = listAll(*b);
  std::int64_t sum = 0;
  for (const auto& entry : stored) sum += entry.second["size"].get<std::int64_t>();
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(accepted.load()));
  EXPECT_EQ(sum, accepted_bytes);
  for (Service* s : {a.get(), b.get()}) {
    json usage = api(*s).get("/api/v1/mailboxes/box@example.com");
    EXPECT_EQ(usage["used_bytes"], sum);
    EXPECT_EQ(usage["message_count"], stored.size());
  }
}

TEST_F(Instances, CapAndQuotasHoldUnderDeliveriesThroughBoth) {
  // Four mailboxes whose quotas add up to more than the cap: both bind.
  constexpr std::int64_t kCap = 40 * 1024, kQuota = 14 * 1024;
  const std::string db = createPostgresDatabase(postgresClusterUrl());
  const std::vector<std::string> args = {"--rate-limit", "0", "--max-storage", std::to_string(kCap)};
  a = std::make_unique<Service>(args, db);
  b = std::make_unique<Service>(args, db);
  Api on_a = api(*a);
  on_a.expect(201, "POST", "/api/v1/domains", {{"name", "example.com"}});
  const std::vector<std::string> boxes = {"b0", "b1", "b2", "b3"};
  for (const std::string& box : boxes) {
    on_a.expect(201, "POST", "/api/v1/mailboxes",
                {{"domain", "example.com"}, {"local_part", box}, {"quota_bytes", kQuota}});
  }
  // 96 messages of 1-2 KiB: three times the cap.
  constexpr int kSenders = 8, kPerSender = 12;
  std::mutex mu;
  std::map<std::string, std::int64_t> accepted;  // bytes by mailbox
  std::vector<std::string> odd;
  std::vector<std::thread> senders;
  std::size_t largest = 0;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      SmtpClient smtp(s % 2 ? b->smtpPort() : a->smtpPort());
      for (int k = 0; k < kPerSender && smtp.connected(); ++k) {
        const std::string box = boxes[(s + k) % boxes.size()];
        const std::string m = message("c " + std::to_string(s) + "-" + std::to_string(k), 900 + 97 * ((s * 7 + k) % 11));
        const int code = outcome(smtp.send(kSender, {box + "@example.com"}, m));
        std::lock_guard lock(mu);
        largest = std::max(largest, m.size());
        if (code == 250) {
          accepted[box] += static_cast<std::int64_t>(m.size());
        } else if (code != 452) {
          odd.push_back(smtp.lastReply());
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(odd, std::vector<std::string>{}) << "answers other than 250 or 452";

  std::int64_t total = 0;
  for (const std::string& box : boxes) {
    json usage = api(*b).get("/api/v1/mailboxes/" + box + "@example.com");
    EXPECT_EQ(usage["used_bytes"], accepted[box]) << box;
    EXPECT_LE(usage["used_bytes"].get<std::int64_t>(), kQuota) << box;
    total += accepted[box];
  }
  EXPECT_LE(total, kCap);
  // No room stranded in an instance's hands: the cap is usable to within
  // one message (a refusal for storage means the message did not fit).
  EXPECT_GT(total, kCap - static_cast<std::int64_t>(largest));
  for (Service* s : {a.get(), b.get()}) {
    EXPECT_EQ(api(*s).get("/api/v1/operator/overview")["used_bytes"], total);
  }
  // Allotments and usage together never exceed the cap.
  const std::int64_t allotted = std::stoll(postgresQuery(db, "SELECT coalesce(sum(bytes), 0) FROM allotments"));
  EXPECT_LE(total + allotted, kCap);
}

TEST_F(Instances, KilledInstancesAllotmentGoesBackAfterItsLease) {
  constexpr std::int64_t kCap = 64 * 1024;
  const std::string db = createPostgresDatabase(postgresClusterUrl());
  const std::vector<std::string> args = {"--rate-limit", "0", "--max-storage", std::to_string(kCap),
                                         "--allotment-lease", "2s"};
  a = std::make_unique<Service>(args, db);
  b = std::make_unique<Service>(args, db);
  createBox();
  ASSERT_EQ(sendMail(a->smtpPort(), kSender, {"box@example.com"}, message("through a", 900)).data, 250);
  // A holds the only allotment, a slice of the cap beyond its message.
  const std::string rows = postgresQuery(db, "SELECT instance, bytes FROM allotments");
  ASSERT_EQ(std::count(rows.begin(), rows.end(), '\n'), 0) << rows;
  const std::string instance_a = rows.substr(0, rows.find('|'));
  ASSERT_GT(std::stoll(rows.substr(rows.find('|') + 1)), 0) << rows;
  a->kill(SIGKILL);
  // A's lease runs out by the database's own clock, the one the reclaim
  // reads (A renewed it last with its delivery).
  ASSERT_TRUE(eventually([&] {
    return postgresQuery(db, "SELECT count(*) FROM allotments WHERE instance = '" + instance_a +
                                 "' AND expires_at >= clock_timestamp()") == "0";
  })) << "A's lease never ran out";

  // B fills the installation to the last message, A's share included.
  std::int64_t largest = 0;
  int refused = 0;
  for (int k = 0; k < 200 && refused == 0; ++k) {
    const std::string m = message("through b " + std::to_string(k), 3000 + 61 * (k % 7));
    const int code = outcome(sendMail(b->smtpPort(), kSender, {"box@example.com"}, m));
    largest = std::max<std::int64_t>(largest, static_cast<std::int64_t>(m.size()));
    if (code != 250) {
      EXPECT_EQ(code, 452);
      ++refused;
    }
  }
  EXPECT_EQ(refused, 1);
  std::int64_t stored = 0;
  for (const auto& entry : listAll(*b)) stored += entry.second["size"].get<std::int64_t>();
  EXPECT_EQ(api(*b).get("/api/v1/operator/overview")["used_bytes"], stored);
  EXPECT_LE(stored, kCap);
  EXPECT_GT(stored, kCap - largest);
  // The dead instance's row went when its lease ran out.
  EXPECT_EQ(postgresQuery(db, "SELECT count(*) FROM allotments WHERE instance = '" + instance_a + "'"), "0");

  // B stopping gives its allotment back at once.
  EXPECT_EQ(b->stop(), 0);
  EXPECT_EQ(postgresQuery(db, "SELECT count(*) FROM allotments"), "0");
}

/// Senders through both instances until `stop`; codes by subject.
struct Deliveries {
  std::mutex mu;
  std::map<std::string, int> codes;  ///< the reply to each message (0: none came)
  std::map<std::string, std::string> sent;
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  void start(const std::vector<uint16_t>& ports, int per_port, int max_each) {
    for (std::size_t p = 0; p < ports.size(); ++p) {
      for (int s = 0; s < per_port; ++s) {
        threads.emplace_back([this, port = ports[p], tag = std::to_string(p) + "." + std::to_string(s), max_each] {
          const auto deadline = steady_clock::now() + std::chrono::seconds(40);
          for (int k = 0; k < max_each && !stop && steady_clock::now() < deadline; ++k) {
            const std::string subject = "d " + tag + "-" + std::to_string(k);
            const std::string m = message(subject, 200 + 53 * (k % 20));
            const int code = outcome(sendMail(port, kSender, {"box@example.com"}, m));
            if (code == 250) ++answered;
            {
              std::lock_guard lock(mu);
              codes[subject] = code;
              sent[subject] = m;
            }
            // A refused sender waits a little before its next message, as
            // a queueing client would.
            if (code != 250) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        });
      }
    }
  }
  void join() {
    stop = true;
    for (std::thread& t : threads) t.join();
  }
  /// How many answers had `code`.
  int count(int code) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& entry : codes) n += entry.second == code;
    return n;
  }
};

TEST_F(Instances, KillingOneLosesNoAnsweredMessage) {
  startOn(postgresClusterUrl());
  const std::string box = createBox();
  Deliveries d;
  d.start({a->smtpPort(), b->smtpPort()}, 3, 150);
  ASSERT_TRUE(eventually([&] { return d.answered >= 60; }));
  a->kill(SIGKILL);
  // B goes on taking mail while A is gone.
  const int before = d.answered;
  EXPECT_TRUE(eventually([&] { return d.answered >= before + 30; }));
  d.join();

  const auto stored = listAll(*b);
  Api on_b = api(*b);
  std::int64_t bytes = 0;
  int lost = 0;
  for (const auto& [subject, code] : d.codes) {
    const auto it = stored.find(subject);
    if (code == 250 && it == stored.end()) ++lost;
    if (it == stored.end()) continue;
    EXPECT_TRUE(code == 250 || code == 0) << subject << " stored after the answer " << code;
    const std::string id = it->second["id"];
    const auto raw = on_b.call("GET", "/api/v1/mailboxes/" + box + "/messages/" + id + "/raw");
    EXPECT_EQ(raw, std::make_pair(200, d.sent[subject])) << subject;
    bytes += static_cast<std::int64_t>(d.sent[subject].size());
  }
  EXPECT_EQ(lost, 0) << "of " << d.answered << " answered 250";
  json usage = on_b.get("/api/v1/mailboxes/box@example.com");
  EXPECT_EQ(usage["message_count"], stored.size());
  EXPECT_EQ(usage["used_bytes"], bytes);
}

/// A cluster of the test's own (scripts/pg), which the test stops and starts
/// again without disturbing the tests that share the run's cluster.
class OwnCluster {
 public:
  OwnCluster() { url_ = pg("start"); }
  ~OwnCluster() { pg("stop"); }
  const std::string& url() const { return url_; }
  std::string pg(const std::string& command) {
    RunOptions o;
    o.binary = "/bin/bash";
    o.timeout = std::chrono::seconds(90);
    const RunResult r = run({std::string(YAV_SOURCE_DIR) + "/scripts/pg", command, dir_.path()}, o);
    if (r.exit_code != 0) ADD_FAILURE() << "scripts/pg " << command << ": " << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  TempDir dir_;
  std::string url_;
};

TEST_F(Instances, DatabaseOutageIsDeferredAndRecoveredFrom) {
  OwnCluster cluster;
  ASSERT_FALSE(cluster.url().empty());
  startOn(cluster.url());
  const std::string box = createBox();
  Deliveries d;
  d.start({a->smtpPort(), b->smtpPort()}, 2, 400);
  ASSERT_TRUE(eventually([&] { return d.answered >= 30; }));

  cluster.pg("stop");
  for (Service* s : {a.get(), b.get()}) {
    EXPECT_TRUE(eventually([&] { return status(*s, "/healthz") == 503; })) << s->log();
    EXPECT_EQ(api(*s).call("GET", "/api/v1/mailboxes/box@example.com").first, 503);
    EXPECT_EQ(sendMail(s->smtpPort(), kSender, {"box@example.com"}, message("during", 100)).rcpt,
              std::vector<int>{451});
  }
  EXPECT_TRUE(eventually([&] { return d.count(451) > 0; }));

  cluster.pg("start");
  for (Service* s : {a.get(), b.get()}) {
    EXPECT_TRUE(eventually([&] { return status(*s, "/healthz") == 200; })) << s->log();
    const std::string after = message(s == a.get() ? "after a" : "after b", 100);
    EXPECT_TRUE(eventually([&] { return sendMail(s->smtpPort(), kSender, {"box@example.com"}, after).data == 250; }))
        << s->log();
  }
  const int before = d.answered;
  EXPECT_TRUE(eventually([&] { return d.answered > before; }));
  d.join();

  std::map<int, int> by_code;
  for (const auto& entry : d.codes) ++by_code[entry.second];
  for (const auto& [code, n] : by_code) {
    EXPECT_TRUE(code == 250 || code == 451) << n << " answers " << code;
  }
  const auto stored = listAll(*a);
  int lost = 0;
  for (const auto& [subject, code] : d.codes) {
    if (code == 250 && !stored.count(subject)) ++lost;
    if (code == 451) {
      EXPECT_FALSE(stored.count(subject)) << subject << " stored after 451";
    }
  }
  EXPECT_EQ(lost, 0) << "of " << d.answered << " answered 250";
  EXPECT_EQ(api(*b).get("/api/v1/mailboxes/box@example.com")["message_count"], stored.size());
}

TEST_F(Instances, StartedBeforeItsDatabaseItWaitsThenServes) {
  OwnCluster cluster;
  ASSERT_FALSE(cluster.url().empty());
  const std::string db = createPostgresDatabase(cluster.url());
  a = std::make_unique<Service>(std::vector<std::string>{"--rate-limit", "0"}, db);
  createBox();
  ASSERT_EQ(a->stop(), 0);
  cluster.pg("stop");

  // Up without its database: listening, and answering as during an outage.
  a->restart();
  EXPECT_TRUE(eventually([&] { return a->log().find("waiting for the database (attempt 2") != std::string::npos; }))
      << a->log();
  EXPECT_EQ(status(*a, "/healthz"), 503);
  EXPECT_EQ(api(*a).call("GET", "/api/v1/mailboxes/box@example.com").first, 503);
  EXPECT_EQ(sendMail(a->smtpPort(), kSender, {"box@example.com"}, message("early", 100)).rcpt, std::vector<int>{451});
  Deliveries d;
  d.start({a->smtpPort()}, 2, 300);
  EXPECT_TRUE(eventually([&] { return d.count(451) >= 2; }));

  cluster.pg("start");
  EXPECT_TRUE(eventually([&] { return status(*a, "/healthz") == 200; })) << a->log();
  const int before = d.answered;
  EXPECT_TRUE(eventually([&] { return d.answered >= before + 10; })) << a->log();
  d.join();
  EXPECT_NE(a->log().find("database reachable"), std::string::npos) << a->log();

  const auto stored = listAll(*a);
  int lost = 0;
  for (const auto& [subject, code] : d.codes) {
    EXPECT_TRUE(code == 250 || code == 451) << subject << ": " << code;
    if (code == 250 && !stored.count(subject)) ++lost;
    if (code == 451) {
      EXPECT_FALSE(stored.count(subject)) << subject << " stored after 451";
    }
  }
  EXPECT_EQ(lost, 0) << "of " << d.answered << " answered 250";
  EXPECT_EQ(api(*a).get("/api/v1/mailboxes/box@example.com")["message_count"], stored.size());
}

double secondsSince(steady_clock::time_point t) { return std::chrono::duration<double>(steady_clock::now() - t).count(); }

TEST_F(Instances, OneCutOffMidDeliveryIsAnOutageAndHoldsBackTheOtherOnlyOnTheMailboxItLocked) {
  const std::string db = createPostgresDatabase(postgresClusterUrl());
  TcpRelay relay(TcpRelay::portOf(db));
  a = std::make_unique<Service>(std::vector<std::string>{"--rate-limit", "0"}, relay.through(db));
  b = std::make_unique<Service>(std::vector<std::string>{"--rate-limit", "0"}, db);
  createBox();
  api(*a).expect(201, "POST", "/api/v1/mailboxes", {{"domain", "example.com"}, {"local_part", "other"}});
  // Each instance has delivered once and holds its share of the cap, so
  // that the cut comes in a delivery rather than while carving a share.
  std::map<std::string, int> codes;  // subject: the reply to its message
  auto send = [&](const Service& s, const std::string& to, const std::string& subject, const std::string& extra = "") {
    const int code = sendMail(s.smtpPort(), kSender, {to}, message(subject, 100) + extra).data;
    codes[subject] = code;
    return code;
  };
  ASSERT_EQ(send(*a, "box@example.com", "warm a"), 250);
  ASSERT_EQ(send(*b, "box@example.com", "warm b"), 250);
  ASSERT_EQ(status(*a, "/"), 200);

  // A is cut off as it sends this message's bytes: after the round trip
  // that locked box's row and before the one that would have committed.
  const std::string marker = "the path to the database dies here";
  relay.blackHoleOn(marker);
  int cut_code = -1;
  double cut_seconds = 0;
  std::thread cut([&] {
    const auto start = steady_clock::now();
    cut_code = sendMail(a->smtpPort(), kSender, {"box@example.com"}, message("cut", 100) + marker + "\r\n").data;
    cut_seconds = secondsSince(start);
  });
  ASSERT_TRUE(relay.awaitBlackHole(kBound));
  const auto holed = steady_clock::now();

  // B: a delivery to box (held up by A's lock) and then one to another
  // mailbox, which goes through while the first still waits or was deferred.
  int same_code = -1;
  std::thread same([&] { same_code = sendMail(b->smtpPort(), kSender, {"box@example.com"}, message("same", 100)).data; });
  EXPECT_EQ(send(*b, "other@example.com", "other"), 250);
  const double other_seconds = secondsSince(holed);
  same.join();
  codes["same"] = same_code;
  EXPECT_TRUE(same_code == 250 || same_code == 450) << same_code;
  // And box once the server has ended A's transaction.
  int retry = 0;
  EXPECT_TRUE(eventually([&] { return send(*b, "box@example.com", "again " + std::to_string(++retry)) == 250; }));
  const double box_seconds = secondsSince(holed);

  // A: an outage within seconds, what needs no database answered throughout.
  const auto pages = steady_clock::now();
  EXPECT_EQ(status(*a, "/"), 200);
  const double page_seconds = secondsSince(pages);
  cut.join();
  EXPECT_EQ(cut_code, 451) << a->log();
  EXPECT_TRUE(eventually([&] { return status(*a, "/healthz") == 503; })) << a->log();
  EXPECT_EQ(sendMail(a->smtpPort(), kSender, {"box@example.com"}, message("while cut", 100)).rcpt,
            std::vector<int>{451});
  std::printf(
      "cut-off instance: its SMTP transaction answered after %.2f s, GET / in %.2f s; the other instance: another "
      "mailbox 250 after %.2f s, the locked one after %.2f s\n",
      cut_seconds, page_seconds, other_seconds, box_seconds);

  // Back: A finds its database by itself.
  relay.resume();
  EXPECT_TRUE(eventually([&] { return status(*a, "/healthz") == 200; })) << a->log();
  EXPECT_TRUE(eventually([&] { return send(*a, "box@example.com", "after") == 250; })) << a->log();

  // Every 250 stored once, nothing else.
  codes["cut"] = cut_code;
  auto stored = listAll(*b);
  for (const auto& [subject, m] : listAll(*b, "other@example.com")) stored.emplace(subject, m);
  for (const auto& [subject, code] : codes) {
    EXPECT_EQ(stored.count(subject), code == 250 ? 1u : 0u) << subject << " answered " << code;
  }
  std::size_t answered = 0;
  for (const auto& [subject, code] : codes) answered += code == 250;
  EXPECT_EQ(stored.size(), answered);
  EXPECT_EQ(api(*b).get("/api/v1/mailboxes/box@example.com")["message_count"],
            stored.size() - 1);  // all but "other"
}

}  // namespace
}  // namespace yav::test
