// Namespaces on PostgreSQL with two service instances on one database: the
// quota holds whatever both deliver at once, an end is seen by the other
// instance at its next call, and reaping from both deletes every row once.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "server/store/postgres/recipient_cache.h"
#include "server/store/rules.h"
#include "server/store/store_test.h"

namespace yav::server {
namespace {

constexpr std::int64_t kCap = 1LL << 40;

class NamespaceInstances : public StoreTest {
 protected:
  void SetUp() override {
    if (postgresUrl().empty()) GTEST_SKIP() << "YAV_TEST_POSTGRES_URL is not set";
    StoreTest::SetUp();
  }

  Namespace space(std::optional<std::int64_t> quota = std::nullopt, const std::string& hash = newUUID()) {
    auto n = store().createNamespace("run", std::nullopt, quota, hash);
    EXPECT_TRUE(n.ok()) << n.error().text();
    return n.ok() ? n->space : Namespace{};
  }

  Mailbox boxIn(const Namespace& n, const Domain& d, const std::string& local_part) {
    auto m = store().createMailbox(d.id, local_part, "", 1LL << 30, n.id);
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? *m : Mailbox{};
  }

  void fill(const Mailbox& m, int messages, std::size_t size) {
    std::vector<Delivery> batch;
    for (int i = 0; i < messages; ++i) batch.push_back(delivery({m}, size));
    auto r = store().deliver(batch, kCap);
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (const DeliveryResult& one : *r) ASSERT_TRUE(one.stored);
  }
};

INSTANTIATE_TEST_SUITE_P(Postgres, NamespaceInstances, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(NamespaceInstances, QuotaHoldsUnderDeliveriesThroughTwoInstances) {
  constexpr std::int64_t kQuota = 50000;
  const Domain d = domain("quota.test");
  const Namespace n = space(kQuota);
  const std::vector<Mailbox> boxes = {boxIn(n, d, "a"), boxIn(n, d, "b"), boxIn(n, d, "c")};
  const auto other = another();
  ASSERT_TRUE(other);

  // Four writers, two through each instance, in batches of three: one copy,
  // two copies of one message (both count), and a larger one; together far
  // more than the quota.
  std::atomic<std::int64_t> stored{0}, refused{0};
  std::atomic<bool> wrong{false};
  auto writer = [&](Store& s, int seed) {
    for (int round = 0; round < 25; ++round) {
      const Mailbox& x = boxes[(seed + round) % 3];
      const Mailbox& y = boxes[(seed + round + 1) % 3];
      const std::vector<Delivery> batch = {delivery({x}, 300 + seed * 7), delivery({x, y}, 500),
                                           delivery({y}, 1200 + round)};
      auto r = s.deliver(batch, kCap);
      if (!r.ok()) {
        wrong = true;
        return;
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const DeliveryResult& one = (*r)[i];
        if (one.stored) {
          stored += sizeOf(batch[i]) * static_cast<std::int64_t>(batch[i].to.size());
        } else if (one.refusal == Refusal::kNamespaceQuota) {
          ++refused;
        } else if (one.refusal != Refusal::kBusy) {
          wrong = true;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(writer, std::ref(t % 2 ? *other : store()), t);
  for (std::thread& t : threads) t.join();

  EXPECT_FALSE(wrong);
  EXPECT_GT(refused.load(), 0);
  EXPECT_LE(stored.load(), kQuota);
  // Filled up to less than the small deliveries that kept coming.
  EXPECT_GT(stored.load(), kQuota - 2000);
  for (Store* s : {&store(), other.get()}) {
    auto now = s->findNamespace(n.id);
    ASSERT_TRUE(now.ok()) << now.error().text();
    EXPECT_EQ(now->used_bytes, stored.load());
    std::int64_t in_boxes = 0;
    for (const Mailbox& m : boxes) in_boxes += s->findMailbox(m.id)->used_bytes;
    EXPECT_EQ(in_boxes, stored.load());
  }
}

TEST_P(NamespaceInstances, AnEndIsSeenAtOnceByTheOtherInstance) {
  struct Case {
    const char* name;
    std::function<Error(Store&, const Namespace&)> end;
  };
  const Case cases[] = {
      {"deleted", [](Store& s, const Namespace& n) { return s.endNamespace(n.id); }},
      {"expired",
       [](Store& s, const Namespace& n) {
         return s.updateNamespace(n.id, std::nullopt, nowMicros() - 1000000, std::nullopt).error();
       }},
  };
  const Domain d = domain("end.test");
  const auto other = another();
  ASSERT_TRUE(other);
  Store& b = *other;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = newUUID();
    const Namespace n = space(std::nullopt, hash);
    const Mailbox m = boxIn(n, d, c.name);
    const std::string message = deliverOne(m, 100);
    // The other instance has seen all of it, RCPT's answer included.
    ASSERT_TRUE(b.findToken(hash).ok() && *b.findToken(hash));
    ASSERT_TRUE(b.findRecipient(m.address).ok() && (*b.findRecipient(m.address))->accepts);
    ASSERT_TRUE(b.findMessage(m.id, message).ok());

    ASSERT_FALSE(c.end(store(), n));
    // RCPT's early answer may lag by kRcptLag, as for a mailbox deleted
    // through another instance; the delivery below refuses at once.
    EXPECT_FALSE(*b.findToken(hash));
    for (const std::string& ref : {m.id, m.address}) {
      expectFailure(b.findMailbox(ref).error(), ErrorKind::kNotFound, "mailbox not found");
    }
    expectFailure(b.listMessages(m.id, MessageFilter{}).error(), ErrorKind::kNotFound, "mailbox not found");
    expectFailure(b.findMessage(m.id, message).error(), ErrorKind::kNotFound, "mailbox not found");
    expectFailure(b.rawMessage(m.id, message).error(), ErrorKind::kNotFound, "mailbox not found");
    expectFailure(b.findNamespace(n.id).error(), ErrorKind::kNotFound, "namespace not found");
    expectFailure(b.createMailbox(d.id, "late", "", 100, n.id).error(), ErrorKind::kNotFound,
                  "namespace not found");
    auto listed = b.listMailboxes(MailboxFilter{});
    ASSERT_TRUE(listed.ok());
    for (const Mailbox& any : *listed) EXPECT_NE(any.id, m.id);
    auto r = b.deliver({delivery({m}, 100)}, kCap);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)[0].refusal, Refusal::kGone);
  }
}

TEST_P(NamespaceInstances, ReapingThroughBothInstancesDeletesEverythingOnce) {
  constexpr std::size_t kSize = 700;
  const Domain d = domain("reap.test");
  const Mailbox plain = mailbox(d, "plain");
  fill(plain, 5, kSize);
  const Namespace kept = space();
  fill(boxIn(kept, d, "kept"), 5, kSize);
  std::vector<Namespace> ended;
  std::int64_t rows = 0;
  for (int i = 0; i < 3; ++i) {
    ended.push_back(space());
    ASSERT_TRUE(store().addNamespaceToken(ended.back().id, "read", newUUID()).ok());
    for (const char* local : {"x", "y"}) fill(boxIn(ended.back(), d, local + std::to_string(i)), 12, kSize);
    rows += 24 + 2 + 2 + 1;  // messages, mailboxes, tokens, the namespace
  }
  const std::int64_t kept_bytes = 10 * kSize;
  ASSERT_EQ(*store().usedBytes(), kept_bytes + 72 * kSize);
  for (const Namespace& n : ended) ASSERT_FALSE(store().endNamespace(n.id));

  // A bounded call deletes that many messages, the usage exact at once.
  auto first = store().reapNamespaces(5);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->deleted, 5);
  EXPECT_EQ(first->waiting, 3);
  EXPECT_EQ(*another()->usedBytes(), kept_bytes + 67 * kSize);

  const auto other = another();
  ASSERT_TRUE(other);
  std::atomic<std::int64_t> deleted{first->deleted};
  std::atomic<bool> failed{false};
  auto reaper = [&](Store& s) {
    for (int calls = 0; calls < 1000; ++calls) {
      auto r = s.reapNamespaces(4);
      if (!r.ok()) {
        failed = true;
        return;
      }
      deleted += r->deleted;
      if (r->deleted == 0 && r->waiting == 0) return;
    }
    failed = true;
  };
  std::thread a(reaper, std::ref(store())), b(reaper, std::ref(*other));
  a.join();
  b.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(deleted.load(), rows);

  auto overview = store().overview(0);
  ASSERT_TRUE(overview.ok());
  EXPECT_EQ(overview->mailboxes, 2);
  EXPECT_EQ(overview->messages, 10);
  EXPECT_EQ(overview->used_bytes, kept_bytes);
  EXPECT_EQ(*store().usedBytes(), kept_bytes);
  auto tokens = store().listTokens();
  ASSERT_TRUE(tokens.ok());
  for (const Token& t : *tokens) EXPECT_EQ(t.namespace_id, kept.id);
  auto spaces = store().listNamespaces();
  ASSERT_TRUE(spaces.ok());
  ASSERT_EQ(spaces->size(), 1u);
  EXPECT_EQ((*spaces)[0].used_bytes, static_cast<std::int64_t>(5 * kSize));
  // The addresses are free again.
  EXPECT_TRUE(store().createMailbox(d.id, "x0", "", 100, "").ok());
}

// Measurements, not checks: run with --gtest_also_run_disabled_tests. The
// store's shared benchmark compares batches; these compare what a namespace
// adds where it weighs most: a commit per message, two instances
// delivering into one namespace at once (its row is locked by both), and
// RCPT.
TEST_P(NamespaceInstances, DISABLED_IngestBenchmark) {
  using Clock = std::chrono::steady_clock;
  const Domain d = domain("bench.test");
  const Namespace n = space(1LL << 40);
  const Mailbox plain[2] = {mailbox(d, "plain0", 1LL << 40), mailbox(d, "plain1", 1LL << 40)};
  const Mailbox spaced[2] = {boxIn(n, d, "spaced0"), boxIn(n, d, "spaced1")};
  const auto other = another();
  ASSERT_TRUE(other);
  Store* const through[2] = {&store(), other.get()};
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  // One message per commit, plain and namespace in turns.
  std::vector<double> us[2];
  for (int i = 0; i < 4000; ++i) {
    const auto start = Clock::now();
    ASSERT_TRUE(store().deliver({delivery({i % 2 ? spaced[0] : plain[0]}, 1024)}, kCap).ok());
    us[i % 2].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf("deliver 1 x 1 KiB, median: %.0f us plain, %.0f us in a namespace (ratio %.3f)\n", median(us[0]),
              median(us[1]), median(us[0]) / median(us[1]));

  // Two instances at once, each into its own mailbox: two plain ones, or
  // two of one namespace.
  std::vector<double> rate[2];
  for (int round = 0; round < 10; ++round) {
    for (int kind = 0; kind < 2; ++kind) {
      constexpr int kEach = 200;
      const auto start = Clock::now();
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
          const Mailbox& to = kind ? spaced[t] : plain[t];
          for (int i = 0; i < kEach; ++i) EXPECT_TRUE((*through[t]->deliver({delivery({to}, 1024)}, kCap))[0].stored);
        });
      }
      for (std::thread& t : threads) t.join();
      rate[kind].push_back(2 * kEach / std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  std::printf("two instances delivering 1 x 1 KiB at once, median: %.0f messages/s plain, %.0f into one namespace "
              "(ratio %.3f)\n",
              median(rate[0]), median(rate[1]), median(rate[1]) / median(rate[0]));

  // RCPT: a plain mailbox's answer and a namespace mailbox's are both
  // remembered for a second.
  for (const Mailbox* to : {&plain[0], &spaced[0]}) {
    constexpr int kLookups = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < kLookups; ++i) ASSERT_TRUE(store().findRecipient(to->address).ok());
    std::printf("findRecipient %s: %.1f us per call\n", to == &plain[0] ? "plain" : "namespace",
                std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kLookups);
  }
}

TEST(RecipientCache, ANamespaceThatExpiredIsNotAnsweredFromMemory) {
  // The database says the same at that moment: a namespace ends at its
  // expires_at for every instance, without a change to be told of.
  pg::RecipientCache cache;
  const auto now = pg::RecipientCache::Clock::now();
  for (const Micros ends_at : {Micros{nowMicros() + 3600LL * 1000000}, Micros{nowMicros() - 1}}) {
    SCOPED_TRACE(ends_at);
    const std::string key = "a@" + std::to_string(ends_at);
    std::uint64_t generation = 0;
    ASSERT_FALSE(cache.find(key, now, generation));
    Recipient r{"mb", true, 100, 0, "ns", std::nullopt, ends_at, false};
    cache.remember(key, r, generation, now);
    EXPECT_EQ(cache.find(key, now, generation).has_value(), ends_at > nowMicros());
  }
}

}  // namespace
}  // namespace yav::server
