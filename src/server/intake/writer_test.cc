#include "server/intake/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>

#include "server/intake/test_fakes.h"

namespace yav::server {
namespace {

using test::CapturedLog;
using test::FakeStore;

/// A message of exactly `size` bytes for these mailboxes.
Delivery message(std::vector<std::string> mailboxes, std::size_t size = 100) {
  Delivery d;
  d.envelope_from = "a@b.test";
  for (const std::string& m : mailboxes) d.to.push_back({m, m == "mb-z" ? "z@y.test" : "x@y.test"});
  std::string raw = "Subject: t\r\n\r\n";
  raw.resize(std::max(size, raw.size()), 'm');
  d.raw = std::make_shared<const std::string>(raw);
  d.remote_ip = "127.0.0.1";
  return d;
}

/// The replies to DATA, in the order they came.
class Replies {
 public:
  std::function<void(SmtpReply)> next() {
    return [this](SmtpReply r) {
      {
        std::lock_guard lock(mu_);
        got_.push_back(std::move(r));
      }
      cv_.notify_all();
    };
  }
  /// Waits (bounded) for `n` replies; all of them.
  std::vector<SmtpReply> wait(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, test::kHoldBound, [&] { return got_.size() >= n; });
    return got_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SmtpReply> got_;
};

std::vector<std::string> texts(const std::vector<SmtpReply>& replies) {
  std::vector<std::string> out;
  for (const SmtpReply& r : replies) out.push_back(std::to_string(r.code) + " " + r.text);
  return out;
}

/// A writer over a fake store, destroyed before the store and the log.
struct Rig {
  explicit Rig(WriterSettings settings = {}) : writer(std::make_unique<Writer>(store, settings, captured.log)) {}
  FakeStore store;
  CapturedLog captured;
  std::unique_ptr<Writer> writer;
  Replies replies;
};

// What arrives while a commit runs goes into the next transaction, as much
// of it as the bounds on messages and bytes allow; a message larger than
// the byte bound still goes, alone.
TEST(WriterTest, BatchesWhatArrivedDuringTheLastCommit) {
  struct Case {
    std::size_t max_batch;
    std::int64_t max_bytes;
    std::vector<std::size_t> sizes;  // of the messages queued during the first commit
    std::vector<std::size_t> batches;
  };
  const std::vector<Case> cases = {
      {256, 1 << 20, {100, 100, 100, 100, 100}, {1, 5}},
      {2, 1 << 20, {100, 100, 100, 100, 100}, {1, 2, 2, 1}},
      {256, 250, {100, 100, 100, 300, 100}, {1, 2, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_batch);
    Rig rig(WriterSettings{.max_batch = c.max_batch, .max_batch_bytes = c.max_bytes});
    rig.store.change([&] { rig.store.hold_deliveries = true; });
    rig.writer->deliver(message({"mb-x"}), rig.replies.next());
    ASSERT_TRUE(rig.store.waitFor([&] { return rig.store.delivering; }));
    for (std::size_t size : c.sizes) rig.writer->deliver(message({"mb-x"}, size), rig.replies.next());
    rig.store.change([&] { rig.store.hold_deliveries = false; });
    ASSERT_EQ(rig.replies.wait(c.sizes.size() + 1).size(), c.sizes.size() + 1);
    std::vector<std::size_t> batches;
    std::vector<std::size_t> sizes;
    for (const auto& batch : rig.store.read([&] { return rig.store.batches; })) {
      batches.push_back(batch.size());
      for (const Delivery& d : batch) sizes.push_back(d.raw->size());
    }
    EXPECT_EQ(batches, c.batches);
    sizes.erase(sizes.begin());
    EXPECT_EQ(sizes, c.sizes);  // in the order they came
  }
}

// Each message's reply follows from what the store made of it, and each
// recipient's outcome is one log line with its fields quoted.
TEST(WriterTest, RepliesAndOutcomeLines) {
  Rig rig;
  rig.store.refusals = {{"mb-full", Refusal::kQuota}, {"mb-cap", Refusal::kStorage}, {"mb-gone", Refusal::kGone}};
  Delivery secure = message({"mb-x"}, 50);
  secure.tls = true;
  rig.writer->deliver(secure, rig.replies.next());
  for (const auto& to : std::vector<std::vector<std::string>>{{"mb-x", "mb-z"}, {"mb-full"}, {"mb-cap"}, {"mb-gone"}}) {
    rig.writer->deliver(message(to), rig.replies.next());
  }
  EXPECT_EQ(texts(rig.replies.wait(5)), (std::vector<std::string>{
                                            "250 2.0.0 message stored as msg-1",
                                            "250 2.0.0 message stored",  // one ID per recipient: none named
                                            "452 4.2.2 mailbox full",
                                            "452 4.3.1 insufficient system storage",
                                            "450 4.2.1 mailbox unavailable",
                                        }));
  const std::string from = R"( stage=data from="a@b.test" to=)";
  EXPECT_EQ(rig.captured.wait("yav-server: smtp: ", 6),
            (std::vector<std::string>{
                "yav-server: smtp: accepted 250" + from + R"("x@y.test" size=50 peer=127.0.0.1 tls id=msg-1)" "\n",
                "yav-server: smtp: accepted 250" + from + R"("x@y.test" size=100 peer=127.0.0.1 id=msg-2)" "\n",
                "yav-server: smtp: accepted 250" + from + R"("z@y.test" size=100 peer=127.0.0.1 id=msg-3)" "\n",
                "yav-server: smtp: deferred 452" + from + R"("x@y.test" size=100 peer=127.0.0.1)" "\n",
                "yav-server: smtp: deferred 452" + from + R"("x@y.test" size=100 peer=127.0.0.1)" "\n",
                "yav-server: smtp: deferred 450" + from + R"("x@y.test" size=100 peer=127.0.0.1)" "\n",
            }));
}

// A transaction that fails defers every message of it with 451 and records
// each recipient in the email log; the failure is logged once for the
// outage, summed up when the store works again.
TEST(WriterTest, DatabaseFailureDefersTheWholeBatch) {
  Rig rig;
  const Error down = Error::api(503, "database unavailable");
  rig.store.change([&] {
    rig.store.deliver_failures = {down, down};
    rig.store.hold_deliveries = true;
  });
  rig.writer->deliver(message({"mb-x"}), rig.replies.next());
  ASSERT_TRUE(rig.store.waitFor([&] { return rig.store.delivering; }));
  rig.writer->deliver(message({"mb-x", "mb-z"}), rig.replies.next());
  rig.writer->deliver(message({"mb-x"}), rig.replies.next());
  rig.store.change([&] { rig.store.hold_deliveries = false; });
  const std::string unavailable = "451 4.3.0 temporary failure, try again later";
  EXPECT_EQ(texts(rig.replies.wait(3)), std::vector<std::string>(3, unavailable));
  EXPECT_EQ(rig.store.read([&] { return rig.store.batches.size(); }), 2u);
  EXPECT_EQ(rig.store.waitEmail(4),
            (std::vector<std::string>{"x@y.test deferred 451 data mb-x", "x@y.test deferred 451 data mb-x",
                                      "z@y.test deferred 451 data mb-z", "x@y.test deferred 451 data mb-x"}));
  EXPECT_EQ(rig.captured.wait("yav-server: store: ", 1),
            std::vector<std::string>{"yav-server: store: HTTP 503: database unavailable\n"});

  rig.writer->deliver(message({"mb-x"}), rig.replies.next());
  EXPECT_EQ(rig.replies.wait(4)[3].code, 250);
  const auto lines = rig.captured.wait("yav-server: store: ", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("yav-server: store: HTTP 503: database unavailable (1 more time in ", 0), 0u) << lines[1];
}

// Held lists of the mailboxes that received a message are woken before the
// sender hears 250; a refused message wakes nobody.
TEST(WriterTest, HeldListsWakeBeforeThe250) {
  Arrivals arrivals(16, 16);
  auto x = arrivals.subscribe("mb-x", "token");
  auto z = arrivals.subscribe("mb-z", "token");
  std::atomic<bool> x_woken{false}, z_woken{false};
  x->arm([&] { x_woken = true; });
  z->arm([&] { z_woken = true; });
  Rig rig(WriterSettings{.arrivals = &arrivals});
  rig.store.refusals = {{"mb-z", Refusal::kQuota}};
  std::vector<bool> woken_at_reply;  // on the writer's thread, then read once both replies came
  auto done = rig.replies.next();
  rig.writer->deliver(message({"MB-X"}), [&](SmtpReply r) {
    woken_at_reply.push_back(x_woken);
    done(r);
  });
  rig.writer->deliver(message({"mb-z"}), [&](SmtpReply r) {
    woken_at_reply.push_back(z_woken);
    done(r);
  });
  ASSERT_EQ(rig.replies.wait(2).size(), 2u);
  EXPECT_EQ(woken_at_reply, (std::vector<bool>{true, false}));
}

// A mailbox kept to a number of messages is trimmed right after it received
// one, batch after batch while a batch comes back full.
TEST(WriterTest, RetentionByCountRightAfterADelivery) {
  Rig rig(WriterSettings{.mailbox_max_messages = 5, .expiry_batch = 200});
  rig.store.change([&] { rig.store.expired = {200, 7}; });
  rig.writer->deliver(message({"MB-X"}), rig.replies.next());
  ASSERT_TRUE(rig.store.waitFor([&] { return rig.store.expire_calls.size() >= 2; }));
  EXPECT_EQ(rig.replies.wait(1)[0].code, 250);
  for (const FakeStore::ExpireCall& call : rig.store.read([&] { return rig.store.expire_calls; })) {
    EXPECT_EQ(call.mailbox_id, "mb-x");
    EXPECT_EQ(call.rules.keep_newest, 5);
    EXPECT_EQ(call.rules.received_before, 0);
    EXPECT_EQ(call.limit, 200);
  }
}

// Age is caught up with at each sweep, in every mailbox that has messages.
TEST(WriterTest, RetentionByAgeAtEachSweep) {
  const Micros hour = 3600LL * 1000000;
  const Micros before = nowMicros();
  Rig rig(WriterSettings{.message_retention = hour, .expiry_interval = std::chrono::milliseconds(20)});
  FakeStore& store = rig.store;
  // The first sweep ran at the start, with no mailboxes yet.
  ASSERT_TRUE(store.waitFor([&] { return store.mailbox_lists >= 1; }));
  Mailbox a, b, c;
  a.id = "mb-a";
  a.message_count = 2;
  b.id = "mb-b";
  c.id = "MB-C";
  c.message_count = 1;
  store.change([&] { store.mailboxes = {a, b, c}; });
  ASSERT_TRUE(store.waitFor([&] { return store.expire_calls.size() >= 2; }));
  const Micros after = nowMicros();
  const auto calls = store.read([&] { return store.expire_calls; });
  std::set<std::string> swept;
  for (std::size_t i = 0; i < 2; ++i) {
    const FakeStore::ExpireCall& call = calls[i];
    swept.insert(call.mailbox_id);
    EXPECT_GE(call.rules.received_before, before - hour);
    EXPECT_LE(call.rules.received_before, after - hour);
    EXPECT_EQ(call.rules.keep_newest, 0);
  }
  EXPECT_EQ(swept, (std::set<std::string>{"mb-a", "mb-c"}));
  // And again at the next sweep.
  ASSERT_TRUE(store.waitFor([&] { return store.expire_calls.size() >= 4; }));
}

// Ended namespaces are reaped at the start, at each sweep and soon after a
// deletion asks for it, batch after batch while a batch comes back full; a
// sweep that finds any wakes every held request once, one that finds none
// wakes nothing.
TEST(WriterTest, ReapsEndedNamespacesBetweenCommits) {
  Arrivals arrivals(16, 16);
  auto held = arrivals.subscribe("mb-x", "token");
  std::mutex mu;
  std::condition_variable woken;
  int wakes = 0;
  const auto wake = [&] {
    {
      std::lock_guard lock(mu);
      ++wakes;
    }
    woken.notify_all();
  };
  const auto wokenTimes = [&](int n) {
    std::unique_lock lock(mu);
    woken.wait_for(lock, test::kHoldBound, [&] { return wakes >= n; });
    return wakes;
  };
  held->arm(wake);
  FakeStore store;
  store.reaped = {{100, 1}, {100, 1}, {30, 0}};
  CapturedLog captured;
  Metrics metrics;
  declareServiceMetrics(metrics);
  Writer writer(store,
                WriterSettings{.arrivals = &arrivals,
                               .expiry_batch = 100,
                               .expiry_interval = std::chrono::hours(1),
                               .metrics = &metrics},
                captured.log);
  ASSERT_TRUE(store.waitFor([&] { return store.reap_calls.size() >= 3; }));
  ASSERT_EQ(wokenTimes(1), 1);
  EXPECT_EQ(store.read([&] { return store.reap_calls; }), (std::vector<std::int64_t>{100, 100, 100}));
  EXPECT_NE(metrics.render().find(std::string(Writer::kNamespaceRowsReaped) + " 230\n"), std::string::npos);

  held->arm(wake);
  writer.reapSoon();
  ASSERT_TRUE(store.waitFor([&] { return store.reap_calls.size() >= 4; }));
  // A delivery queued after that sweep is answered after it ended.
  Replies replies;
  writer.deliver(message({"mb-y"}), replies.next());
  ASSERT_EQ(replies.wait(1).size(), 1u);
  EXPECT_EQ(wokenTimes(0), 1);

  store.change([&] { store.reaped = {{0, 2}}; });
  writer.reapSoon();
  ASSERT_TRUE(store.waitFor([&] { return store.reap_calls.size() >= 5; }));
  EXPECT_EQ(wokenTimes(2), 2);
}

// A history that cannot be written is logged once per burst; the burst is
// summed up once it can again.
TEST(WriterTest, HistoryFailuresAreLoggedOncePerBurst) {
  Rig rig;
  const Error disk("disk I/O error");
  rig.store.change([&] { rig.store.audit_failures = {disk, disk}; });
  for (int i = 1; i <= 3; ++i) {
    AuditEntry e;
    e.id = "audit-" + std::to_string(i);
    rig.writer->audit(e);
    ASSERT_TRUE(rig.store.waitFor([&] { return rig.store.audit_calls >= i; }));
  }
  const auto lines = rig.captured.wait("yav-server: audit log: ", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "yav-server: audit log: disk I/O error\n");
  EXPECT_EQ(lines[1].rfind("yav-server: audit log: disk I/O error (1 more time in ", 0), 0u) << lines[1];
  const auto written = rig.store.read([&] { return rig.store.audit; });
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].id, "audit-3");
}

// Stopping commits what is queued: every sender has its reply once the
// writer is gone.
TEST(WriterTest, StoppingCommitsWhatIsQueued) {
  Rig rig;
  for (int i = 0; i < 3; ++i) rig.writer->deliver(message({"mb-x"}), rig.replies.next());
  rig.writer.reset();
  EXPECT_EQ(rig.replies.size(), 3u);
  std::size_t stored = 0;
  for (const auto& batch : rig.store.batches) stored += batch.size();
  EXPECT_EQ(stored, 3u);
}

}  // namespace
}  // namespace yav::server
