// Fault plans on PostgreSQL with two service instances on one database:
// takes through both at once give exactly the uses of the plan, and a plan
// set through one is in force on the other, at once for a take and within
// RCPT's lag for whether RCPT asks.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "server/store/store_test.h"

namespace yav::server {
namespace {

class FaultInstances : public StoreTest {
 protected:
  void SetUp() override {
    if (postgresUrl().empty()) GTEST_SKIP() << "YAV_TEST_POSTGRES_URL is not set";
    StoreTest::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Postgres, FaultInstances, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

FaultStep step(const std::string& at, int code, std::int64_t times) {
  FaultStep s;
  s.at = at;
  s.times = s.remaining = times;
  s.reply = code;
  s.text = std::to_string(code);
  return s;
}

/// Whether RCPT through `s` says the mailbox has a plan, once it says
/// `want` or a generous bound ran out.
bool awaitFaults(Store& s, const Mailbox& m, bool want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto r = s.findRecipient(m.address);
    if (!r.ok() || !*r) return !want;
    if ((*r)->faults == want || std::chrono::steady_clock::now() > until) return (*r)->faults;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_P(FaultInstances, TakesThroughBothInstancesAtOnceGiveExactlyThePlansUses) {
  const Domain d = domain("race.test");
  const Mailbox m = mailbox(d, "m");
  const Mailbox plain = mailbox(d, "plain");
  const auto other = another();
  ASSERT_TRUE(other);
  // Two steps at the same stage, so that the takes also race across the
  // moment the first runs out; a third at another stage that none of them
  // may take.
  const std::vector<FaultStep> plan = {step("end", 451, 40), step("end", 550, 15), step("rcpt", 421, 1)};
  ASSERT_FALSE(store().setFaultPlan(m.id, plan));

  // Six takers, three through each instance, each until it is given
  // nothing; deliveries to another mailbox go on meanwhile.
  std::mutex mu;
  std::vector<std::pair<int, std::int64_t>> given;  // position, remaining after
  std::atomic<bool> failed{false}, stop{false};
  auto taker = [&](Store& s) {
    for (;;) {
      auto t = s.takeFault(m.id, "end");
      if (!t.ok()) {
        failed = true;
        return;
      }
      if (!*t) return;
      std::lock_guard lock(mu);
      given.emplace_back((*t)->position, (*t)->step.remaining);
    }
  };
  std::thread mail([&] {
    while (!stop) {
      auto r = other->deliver({delivery({plain}, 100)}, 1LL << 40);
      if (!r.ok() || !(*r)[0].stored) failed = true;
    }
  });
  std::vector<std::thread> takers;
  for (int t = 0; t < 6; ++t) takers.emplace_back(taker, std::ref(t % 2 ? *other : store()));
  for (std::thread& t : takers) t.join();
  stop = true;
  mail.join();
  ASSERT_FALSE(failed);

  // Every use given once: each step's remaining counts down through every
  // value exactly once, and no more than its times.
  std::set<std::pair<int, std::int64_t>> seen(given.begin(), given.end());
  EXPECT_EQ(given.size(), seen.size());
  std::set<std::pair<int, std::int64_t>> want;
  for (std::int64_t r = 0; r < 40; ++r) want.emplace(1, r);
  for (std::int64_t r = 0; r < 15; ++r) want.emplace(2, r);
  EXPECT_EQ(seen, want);
  for (Store* s : {&store(), other.get()}) {
    auto now = s->faultPlan(m.id);
    ASSERT_TRUE(now.ok()) << now.error().text();
    ASSERT_EQ(now->size(), 3u);
    EXPECT_EQ((*now)[0].remaining, 0);
    EXPECT_EQ((*now)[1].remaining, 0);
    EXPECT_EQ((*now)[2].remaining, 1);
  }
  auto last = other->takeFault(m.id, "rcpt");
  ASSERT_TRUE(last.ok() && *last);
  EXPECT_EQ((*last)->position, 3);
  EXPECT_FALSE(*store().takeFault(m.id, "rcpt"));
  EXPECT_FALSE(awaitFaults(store(), m, false));
  EXPECT_EQ(store().findMailbox(plain.id)->message_count, other->findMailbox(plain.id)->message_count);
}

TEST_P(FaultInstances, APlanSetThroughOneInstanceIsInForceOnTheOther) {
  const Domain d = domain("lag.test");
  const Mailbox m = mailbox(d, "m");
  const auto other = another();
  ASSERT_TRUE(other);
  Store& b = *other;
  // Both instances remember RCPT's answer: no plan.
  ASSERT_FALSE((*store().findRecipient(m.address))->faults);
  ASSERT_FALSE((*b.findRecipient(m.address))->faults);

  ASSERT_FALSE(store().setFaultPlan(m.id, {step("rcpt", 451, 2)}));
  // The instance that set it asks at once; a take is exact on both at once,
  // and RCPT on the other asks within its lag.
  EXPECT_TRUE((*store().findRecipient(m.address))->faults);
  auto taken = b.takeFault(m.id, "rcpt");
  ASSERT_TRUE(taken.ok() && *taken);
  EXPECT_EQ((*taken)->step.remaining, 1);
  EXPECT_TRUE(awaitFaults(b, m, true));

  // Cleared on the other: the same the other way round.
  ASSERT_FALSE(b.setFaultPlan(m.id, {}));
  EXPECT_FALSE((*b.findRecipient(m.address))->faults);
  EXPECT_FALSE(*store().takeFault(m.id, "rcpt"));
  EXPECT_FALSE(awaitFaults(store(), m, false));
}

}  // namespace
}  // namespace yav::server
