#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "server/store/store_test.h"

namespace yav::server {
namespace {

FaultStep reply(const std::string& at, int code, const std::string& text, std::int64_t times = 1) {
  FaultStep s;
  s.at = at;
  s.times = times;
  s.remaining = times;
  s.reply = code;
  s.text = text;
  return s;
}

FaultStep delay(const std::string& at, std::int64_t ms, std::int64_t times = 1) {
  FaultStep s;
  s.at = at;
  s.times = times;
  s.remaining = times;
  s.delay_ms = ms;
  return s;
}

/// One step of each action, with every field that a step can carry.
std::vector<FaultStep> everyAction() {
  FaultStep hang_up;
  hang_up.at = "end";
  hang_up.disconnect = true;
  FaultStep cut;
  cut.at = "data";
  cut.times = cut.remaining = 3;
  cut.disconnect_after_bytes = 0;  // before the first byte
  return {reply("end", 451, "4.7.1 try again later", 2), delay("rcpt", 300000), hang_up, cut,
          reply("data", 554, "5.7.1 \"quoted\" 'text' ü")};
}

void expectSteps(const std::vector<FaultStep>& got, const std::vector<FaultStep>& want,
                 const std::vector<std::int64_t>& remaining) {
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(remaining.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    EXPECT_EQ(got[i].at, want[i].at);
    EXPECT_EQ(got[i].times, want[i].times);
    EXPECT_EQ(got[i].remaining, remaining[i]);
    EXPECT_EQ(got[i].reply, want[i].reply);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].delay_ms, want[i].delay_ms);
    EXPECT_EQ(got[i].disconnect, want[i].disconnect);
    EXPECT_EQ(got[i].disconnect_after_bytes, want[i].disconnect_after_bytes);
  }
}

std::vector<FaultStep> planOf(Store& s, const Mailbox& m) {
  auto p = s.faultPlan(m.id);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? *p : std::vector<FaultStep>{};
}

/// What RCPT finds: whether the mailbox has a plan with uses left.
bool faultsOf(Store& s, const Mailbox& m) {
  auto r = s.findRecipient(m.address);
  EXPECT_TRUE(r.ok() && *r) << m.address;
  return r.ok() && *r && (*r)->faults;
}

std::optional<TakenFault> take(Store& s, const Mailbox& m, const std::string& stage) {
  auto t = s.takeFault(m.id, stage);
  EXPECT_TRUE(t.ok()) << t.error().text();
  return t.ok() ? *t : std::nullopt;
}

TEST_P(StoreTest, APlanIsSetReadReplacedAndCleared) {
  const Domain d = domain("plan.test");
  const Mailbox m = mailbox(d, "m");
  const Mailbox other = mailbox(d, "other");
  EXPECT_TRUE(planOf(store(), m).empty());
  EXPECT_FALSE(faultsOf(store(), m));

  const std::vector<FaultStep> steps = everyAction();
  ASSERT_FALSE(store().setFaultPlan(asciiUpper(m.id), steps));
  expectSteps(planOf(store(), m), steps, {2, 1, 1, 3, 1});
  EXPECT_TRUE(faultsOf(store(), m));
  // Another mailbox, and the mail it gets, has nothing to do with it.
  EXPECT_TRUE(planOf(store(), other).empty());
  EXPECT_FALSE(faultsOf(store(), other));
  deliverOne(other, 10);
  deliverOne(m, 10);
  expectSteps(planOf(store(), m), steps, {2, 1, 1, 3, 1});

  // A replacement starts over: the uses taken of the old plan are gone
  // with it.
  ASSERT_TRUE(take(store(), m, "end"));
  const std::vector<FaultStep> shorter = {reply("rcpt", 550, "5.1.1 no such user", 4)};
  ASSERT_FALSE(store().setFaultPlan(m.id, shorter));
  expectSteps(planOf(store(), m), shorter, {4});
  EXPECT_FALSE(take(store(), m, "end"));
  ASSERT_FALSE(store().setFaultPlan(m.id, steps));
  expectSteps(planOf(store(), m), steps, {2, 1, 1, 3, 1});

  ASSERT_FALSE(store().setFaultPlan(m.id, {}));
  EXPECT_TRUE(planOf(store(), m).empty());
  EXPECT_FALSE(faultsOf(store(), m));
  EXPECT_FALSE(take(store(), m, "end"));
  // Mail still goes where it went.
  EXPECT_EQ(reload(m).message_count, 1);
}

TEST_P(StoreTest, UsesAreTakenInOrderAtTheirStagesOnly) {
  const Domain d = domain("take.test");
  const Mailbox m = mailbox(d, "m");
  const std::vector<FaultStep> steps = {reply("end", 451, "4.0.0 twice", 2), delay("rcpt", 1500),
                                        reply("data", 554, "5.0.0 once")};
  ASSERT_FALSE(store().setFaultPlan(m.id, steps));
  struct Take {
    std::string stage;
    int position;  ///< 0: nothing
    std::int64_t remaining;
  };
  // Twice 451 at the end of data, then a delay at RCPT, then 554 at DATA;
  // a stage that is not the current step's takes nothing and leaves it.
  const std::vector<Take> takes = {
      {"rcpt", 0, 0}, {"data", 0, 0}, {"end", 1, 1},  {"rcpt", 0, 0}, {"end", 1, 0},  {"end", 0, 0},
      {"data", 0, 0}, {"rcpt", 2, 0}, {"rcpt", 0, 0}, {"data", 3, 0}, {"data", 0, 0}, {"end", 0, 0},
  };
  std::int64_t uses = 4;
  for (std::size_t i = 0; i < takes.size(); ++i) {
    const Take& t = takes[i];
    SCOPED_TRACE("take " + std::to_string(i + 1) + " at " + t.stage);
    EXPECT_EQ(faultsOf(store(), m), uses > 0);
    const auto taken = take(store(), m, t.stage);
    if (t.position == 0) {
      EXPECT_FALSE(taken);
      continue;
    }
    ASSERT_TRUE(taken);
    --uses;
    EXPECT_EQ(taken->position, t.position);
    EXPECT_EQ(taken->steps, 3);
    EXPECT_EQ(taken->step.remaining, t.remaining);
    const FaultStep& want = steps[static_cast<std::size_t>(t.position - 1)];
    EXPECT_EQ(taken->step.at, want.at);
    EXPECT_EQ(taken->step.times, want.times);
    EXPECT_EQ(taken->step.reply, want.reply);
    EXPECT_EQ(taken->step.text, want.text);
    EXPECT_EQ(taken->step.delay_ms, want.delay_ms);
  }
  // Used up: it stays readable, and RCPT no longer asks.
  expectSteps(planOf(store(), m), steps, {0, 0, 0});
  EXPECT_FALSE(faultsOf(store(), m));
  for (const char* stage : {"rcpt", "data", "end"}) EXPECT_FALSE(take(store(), m, stage)) << stage;
  // A use taken is kept across a restart.
  ASSERT_FALSE(store().setFaultPlan(m.id, {reply("end", 421, "4.3.2 bye", 2)}));
  ASSERT_TRUE(take(store(), m, "end"));
  reopen();
  expectSteps(planOf(store(), m), {reply("end", 421, "4.3.2 bye", 2)}, {1});
  EXPECT_TRUE(faultsOf(store(), m));
}

TEST_P(StoreTest, PlansOfMailboxesThatAreNotThereAreNotFound) {
  const Domain d = domain("gone.test");
  auto ns = store().createNamespace("", std::nullopt, std::nullopt, sha256Hex(newUUID()));
  ASSERT_TRUE(ns.ok()) << ns.error().text();
  auto inside = store().createMailbox(d.id, "inside", "", 1000, ns->space.id);
  ASSERT_TRUE(inside.ok()) << inside.error().text();
  const Mailbox deleted = mailbox(d, "deleted");
  for (const Mailbox& m : {*inside, deleted}) {
    ASSERT_FALSE(store().setFaultPlan(m.id, {reply("end", 451, "4.0.0 later", 5)}));
  }
  ASSERT_FALSE(store().deleteMailbox(deleted.id));
  ASSERT_FALSE(store().endNamespace(ns->space.id));
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"unknown", newUUID()},
      {"no UUID", "not-a-mailbox"},
      {"bytes that are no text", std::string("\xff\x00", 2)},
      {"deleted", deleted.id},
      {"of an ended namespace", inside->id},
  };
  for (const auto& [what, id] : missing) {
    SCOPED_TRACE(what);
    expectFailure(store().setFaultPlan(id, {delay("rcpt", 10)}), ErrorKind::kNotFound, "mailbox not found");
    expectFailure(store().setFaultPlan(id, {}), ErrorKind::kNotFound, "mailbox not found");
    expectFailure(store().faultPlan(id).error(), ErrorKind::kNotFound, "mailbox not found");
    auto taken = store().takeFault(id, "end");
    ASSERT_TRUE(taken.ok()) << taken.error().text();
    EXPECT_FALSE(*taken);
  }
}

TEST_P(StoreTest, PlansGoWithTheirMailboxes) {
  // Each way a mailbox goes takes its plan along; a plan left behind would
  // keep its mailbox's row from being deleted.
  const Domain d = domain("keep.test");
  const Mailbox kept = mailbox(d, "kept");
  ASSERT_FALSE(store().setFaultPlan(kept.id, {reply("end", 451, "4.0.0 kept")}));
  struct Case {
    std::string name;
    std::function<Error(const Domain&, const Mailbox&, const std::string& namespace_id)> remove;
  };
  const std::vector<Case> cases = {
      {"mailbox deleted",
       [&](const Domain&, const Mailbox& m, const std::string&) { return store().deleteMailbox(m.id); }},
      {"domain deleted",
       [&](const Domain& own, const Mailbox&, const std::string&) { return store().deleteDomain(own.id, true); }},
      {"namespace reaped",
       [&](const Domain&, const Mailbox&, const std::string& namespace_id) -> Error {
         if (Error e = store().endNamespace(namespace_id)) return e;
         for (;;) {
           auto r = store().reapNamespaces(100);
           if (!r) return r.error();
           if (r->deleted < 100) return {};
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Domain own = domain(std::to_string(&c - cases.data()) + ".test");
    auto ns = store().createNamespace("", std::nullopt, std::nullopt, sha256Hex(newUUID()));
    ASSERT_TRUE(ns.ok()) << ns.error().text();
    auto m = store().createMailbox(own.id, "m", "", 1000, ns->space.id);
    ASSERT_TRUE(m.ok()) << m.error().text();
    ASSERT_FALSE(store().setFaultPlan(m->id, everyAction()));
    ASSERT_TRUE(take(store(), *m, "end"));
    ASSERT_FALSE(c.remove(own, *m, ns->space.id));
    expectFailure(store().faultPlan(m->id).error(), ErrorKind::kNotFound, "mailbox not found");
    EXPECT_FALSE(*store().findRecipient(m->address));
  }
  EXPECT_EQ(planOf(store(), kept).size(), 1u);
  EXPECT_EQ(planOf(store(), kept)[0].remaining, 1);
}

// Measurements, not checks: run with --gtest_also_run_disabled_tests. Mail
// to a mailbox without a plan while other mailboxes have plans, against
// none having one, in one run; what RCPT costs it; and what a take costs
// the mail of a mailbox that has a plan.
TEST_P(StoreTest, DISABLED_FaultPlanBenchmark) {
  using Clock = std::chrono::steady_clock;
  const Domain d = domain("faultbench.test");
  const Mailbox plain = mailbox(d, "plain", 1LL << 40);
  std::vector<Mailbox> planned;
  for (int i = 0; i < 10; ++i) planned.push_back(mailbox(d, "planned" + std::to_string(i)));
  const std::vector<FaultStep> plan(32, reply("end", 451, "4.0.0 later", 1000));
  // Rounds in threes, in an order drawn for each: no plans, no plans
  // again, plans; the median of the ratios of the first to the third, and
  // of the first to the second, which shows how far the machine's noise
  // alone takes the figure (a WAL checkpoint lands on one batch in a few,
  // an fsync takes what the disk gives it).
  constexpr int kRounds = 60;
  std::mt19937 order(std::random_device{}());
  std::vector<double> ms[3], ratios[2];
  for (int r = 0; r < kRounds; ++r) {
    int kinds[3] = {0, 1, 2};
    std::shuffle(std::begin(kinds), std::end(kinds), order);
    double took[3] = {0, 0, 0};
    for (const int kind : kinds) {
      for (const Mailbox& m : planned) {
        ASSERT_FALSE(store().setFaultPlan(m.id, kind == 2 ? plan : std::vector<FaultStep>{}));
      }
      std::vector<Delivery> batch;
      for (int k = 0; k < 64; ++k) batch.push_back(delivery({plain}, 10 * 1024));
      const auto start = Clock::now();
      ASSERT_TRUE(store().deliver(batch, 1LL << 40).ok());
      took[kind] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      ms[kind].push_back(took[kind]);
    }
    ratios[0].push_back(took[0] / took[2]);
    ratios[1].push_back(took[0] / took[1]);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "deliver 64 x 10 KiB to a mailbox without a plan, median: %.2f ms per batch with no plans, %.2f ms with 10 "
      "other mailboxes' plans; median ratio %.3f (no plans against no plans: %.3f)\n",
      median(ms[0]), median(ms[2]), median(ratios[0]), median(ratios[1]));

  constexpr int kCalls = 2000;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(store().findRecipient(plain.address).ok());
  std::printf("findRecipient without a plan: %.1f us per call\n",
              std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls);
  constexpr int kTakes = 500;
  start = Clock::now();
  for (int i = 0; i < kTakes; ++i) ASSERT_TRUE(*store().takeFault(planned[0].id, "end"));
  std::printf("takeFault of a 32-step plan, a use taken: %.0f us per call\n",
              std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kTakes);
  start = Clock::now();
  for (int i = 0; i < kTakes; ++i) ASSERT_FALSE(*store().takeFault(planned[1].id, "rcpt"));
  std::printf("takeFault of a 32-step plan at another stage: %.0f us per call\n",
              std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kTakes);
}

}  // namespace
}  // namespace yav::server
