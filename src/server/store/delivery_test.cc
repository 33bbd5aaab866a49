/*
 * Tests delivery into the store: what is stored, refused and logged, how quotas and the storage
 * cap are counted, and what recipient lookups show after changes. A delivery names one or more
 * mailboxes, and deliver() takes a batch of them plus the cap, answering with one result per
 * delivery. A refusal is part of a successful answer, so the tests check ok() first and then look
 * at the stored flag and the refusal. Several tests open a second instance with another() and use
 * it beside store(), sometimes from many threads, to show that both see the same data and keep the
 * same limits.
 */
#include "server/store/store_test.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace yav::server {
namespace {

// One delivery to two mailboxes gives one result with two message IDs, in the order of the
// recipients, so index 0 belongs to a and index 1 to b.
TEST_P(StoreTest, DeliverStoresOneCopyPerRecipientAndLogsEach) {
  const Domain d = domain("d.test");
  const Mailbox a = mailbox(d, "a");
  const Mailbox b = mailbox(d, "b");
  auto r = store().deliver({delivery({a, b}, 50, "Hi")}, 1 << 20);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  ASSERT_TRUE((*r)[0].stored);
  ASSERT_EQ((*r)[0].message_ids.size(), 2u);
  EXPECT_EQ((*r)[0].refusal, Refusal::kNone);
  EXPECT_TRUE(store().findMessage(a.id, (*r)[0].message_ids[0]).ok());
  auto inB = store().findMessage(b.id, (*r)[0].message_ids[1]);
  ASSERT_TRUE(inB.ok());
  EXPECT_EQ(inB->envelope_to, b.address);
  EXPECT_EQ(inB->subject, "Hi");
  EXPECT_EQ(inB->size, 50);
  EXPECT_EQ(reload(a).used_bytes, 50);
  // Both copies count in full: 2 x 50 bytes, although the content is the same.
  EXPECT_EQ(*store().usedBytes(), 100);

  const auto log = emailLog();
  ASSERT_EQ(log.size(), 2u);
  for (const EmailLogEntry& e : log) {
    EXPECT_EQ(e.outcome, "accepted");
    EXPECT_EQ(e.stage, "data");
    EXPECT_EQ(e.smtp_code, 250);
    EXPECT_EQ(e.reason, "2.0.0 message accepted");
    EXPECT_EQ(e.size, 50);
    EXPECT_EQ(e.remote_ip, "192.0.2.7");
    EXPECT_TRUE(isUUIDv4(e.id));
  }
  // Newest first, ties newest inserted first: b's entry came second.
  EXPECT_EQ(log[0].mailbox_id, b.id);
  EXPECT_EQ(log[0].message_id, (*r)[0].message_ids[1]);
  EXPECT_EQ(log[1].mailbox_id, a.id);
}

// Runs each reason for refusing against the same store. Since nothing may be stored by a refused
// delivery, usage stays at 0 and the cases don't influence one another.
TEST_P(StoreTest, DeliverRefusesAndLogsDeferrals) {
  const Domain d = domain("x.test");
  const Mailbox small = mailbox(d, "small", 100);
  const Mailbox big = mailbox(d, "big", 1 << 20);
  const Mailbox off = mailbox(d, "off");
  // An empty optional leaves that property as it is; here only the fourth argument changes, which
  // turns the mailbox off.
  ASSERT_TRUE(store().updateMailbox(off.id, std::nullopt, std::nullopt, false, std::nullopt).ok());
  const Domain disabled = domain("disabled.test");
  const Mailbox onDisabled = mailbox(disabled, "a");
  ASSERT_TRUE(store().updateDomain(disabled.id, std::nullopt, false).ok());
  const Mailbox deleted = mailbox(d, "deleted");
  // Calls that return just an error are true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(store().deleteMailbox(deleted.id));

  struct Case {
    std::string name;
    std::vector<Mailbox> to;
    std::size_t size;
    std::int64_t cap;
    Refusal refusal;
    int code;
    std::string reason;
  };
  // In the quota cases 101 bytes pass small's quota of 100, and two copies of 60 make 120, also
  // over 100. In the cap case one copy of 60 fits small, but two copies make 120, one byte over
  // the cap of 119. One bad recipient refuses the delivery for the good ones too.
  const std::vector<Case> cases = {
      {"quota of one recipient", {big, small}, 101, 1 << 20, Refusal::kQuota, 452, "4.2.2 mailbox full"},
      {"same mailbox twice counts twice", {small, small}, 60, 1 << 20, Refusal::kQuota, 452, "4.2.2 mailbox full"},
      {"cap counts every copy", {big, small}, 60, 119, Refusal::kStorage, 452, "4.3.1 insufficient system storage"},
      {"disabled mailbox", {big, off}, 10, 1 << 20, Refusal::kGone, 450, "4.2.1 mailbox unavailable"},
      {"disabled domain", {onDisabled}, 10, 1 << 20, Refusal::kGone, 450, "4.2.1 mailbox unavailable"},
      {"deleted mailbox", {deleted}, 10, 1 << 20, Refusal::kGone, 450, "4.2.1 mailbox unavailable"},
  };
  for (const Case& c : cases) {
    auto r = store().deliver({delivery(c.to, c.size)}, c.cap);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_FALSE((*r)[0].stored) << c.name;
    EXPECT_TRUE((*r)[0].message_ids.empty()) << c.name;
    EXPECT_EQ((*r)[0].refusal, c.refusal) << c.name;
    const auto log = emailLog();
    ASSERT_GE(log.size(), c.to.size());
    for (std::size_t i = 0; i < c.to.size(); ++i) {
      // The log is newest first while entries are written in recipient order, so the index is
      // reversed: with two recipients, the first is log[1] and the second log[0].
      const EmailLogEntry& e = log[c.to.size() - 1 - i];
      EXPECT_EQ(e.outcome, "deferred") << c.name;
      EXPECT_EQ(e.smtp_code, c.code) << c.name;
      EXPECT_EQ(e.stage, "data") << c.name;
      EXPECT_EQ(e.reason, c.reason) << c.name;
      EXPECT_EQ(e.mailbox_id, c.to[i].id) << c.name;
      EXPECT_EQ(e.message_id, "") << c.name;
    }
  }
  EXPECT_EQ(*store().usedBytes(), 0);
  EXPECT_EQ(store().overview(0)->messages, 0);

  // Exactly at the quota and at the cap is still accepted.
  auto r = store().deliver({delivery({small, big}, 100)}, 200);
  // Both limits are inclusive: 100 bytes fill small's quota, and the two copies fill the cap of
  // 200.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)[0].stored);
}

TEST_P(StoreTest, DeliveriesOfOneBatchCountAgainstEachOther) {
  const Domain d = domain("b.test");
  const Mailbox a = mailbox(d, "a", 250);
  const Mailbox b = mailbox(d, "b", 1 << 20);
  // The third message for `a` passes its quota of 250 bytes; the cap of 450
  // holds a's two and b's first two, so b's third passes it.
  std::vector<Delivery> batch;
  for (int i = 0; i < 3; ++i) batch.push_back(delivery({a}, 100));
  for (int i = 0; i < 3; ++i) batch.push_back(delivery({b}, 100));
  auto r = store().deliver(batch, 450);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::vector<Refusal> refusals;
  for (const DeliveryResult& x : *r) refusals.push_back(x.refusal);
  // Running totals: a reaches 100 and 200, and its third would make 300 against 250. b then brings
  // the store to 300 and 400, and its third would make 500 against 450. A refused message must
  // take no room: if a's third were counted, b's second would already be over the cap.
  EXPECT_EQ(refusals, (std::vector<Refusal>{Refusal::kNone, Refusal::kNone, Refusal::kQuota, Refusal::kNone,
                                            Refusal::kNone, Refusal::kStorage}));
  for (const DeliveryResult& x : *r) EXPECT_EQ(x.stored, x.refusal == Refusal::kNone);
  EXPECT_EQ(reload(a).used_bytes, 200);
  EXPECT_EQ(reload(b).used_bytes, 200);
}

// Walks one mailbox through delivery, deletion, limits, switches and renames, looking it up after
// each change. The order matters, since each step builds on the address and state left by the one
// before.
TEST_P(StoreTest, RecipientLookupsFollowThisInstancesChangesAtOnce) {
  // RCPT looks up the same mailboxes again and again; whatever this
  // instance changes must show in the very next lookup.
  const Domain d = domain("rcpt.test");
  const Mailbox m = mailbox(d, "box", 1000);
  // A failed lookup and an unknown address both come back empty; the EXPECT inside tells them
  // apart by failing the test for the former.
  auto look = [&](const std::string& address) {
    auto r = store().findRecipient(address);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::optional<Recipient>();
  };
  // Looking up before the first change gives the store an answer it could remember, so the later
  // lookups would reveal a stale one.
  ASSERT_TRUE(look("box@rcpt.test"));
  EXPECT_EQ(look("box@rcpt.test")->used_bytes, 0);

  const std::string id = deliverOne(m, 300);
  // The other spelling must reach the same mailbox and show the new usage, not an older answer
  // kept under a different case.
  EXPECT_EQ(look("Box@RCPT.test")->used_bytes, 300);
  ASSERT_FALSE(store().deleteMessage(m.id, id));
  EXPECT_EQ(look("box@rcpt.test")->used_bytes, 0);

  ASSERT_TRUE(store().updateMailbox(m.id, std::nullopt, std::nullopt, std::nullopt, 500).ok());
  EXPECT_EQ(look("box@rcpt.test")->quota_bytes, 500);
  ASSERT_TRUE(store().updateMailbox(m.id, std::nullopt, std::nullopt, false, std::nullopt).ok());
  EXPECT_FALSE(look("box@rcpt.test")->accepts);
  ASSERT_TRUE(store().updateMailbox(m.id, std::nullopt, std::nullopt, true, std::nullopt).ok());
  ASSERT_TRUE(look("box@rcpt.test")->accepts);
  // The mailbox itself is still enabled here; a disabled domain alone is enough to make it stop
  // accepting.
  ASSERT_TRUE(store().updateDomain(d.id, std::nullopt, false).ok());
  EXPECT_FALSE(look("box@rcpt.test")->accepts);
  // Renames and enables in one call. The old address must vanish, not merely stop accepting, and
  // the new one must work at once.
  ASSERT_TRUE(store().updateDomain(d.id, "renamed.test", true).ok());
  EXPECT_FALSE(look("box@rcpt.test"));
  ASSERT_TRUE(look("box@renamed.test") && look("box@renamed.test")->accepts);
  ASSERT_TRUE(store().updateMailbox(m.id, "moved", std::nullopt, std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(look("box@renamed.test"));
  ASSERT_TRUE(look("moved@renamed.test"));
  deliverOne(m, 100);
  ASSERT_TRUE(store().purgeMailbox(m.id).ok());
  EXPECT_EQ(look("moved@renamed.test")->used_bytes, 0);
  ASSERT_FALSE(store().deleteMailbox(m.id));
  EXPECT_FALSE(look("moved@renamed.test"));

  // What another instance changes shows within about a second.
  const Mailbox other = mailbox(d, "other");
  // This lookup comes before the change through the second instance, so this instance may already
  // hold an answer that has to expire.
  ASSERT_TRUE(look("other@renamed.test")->accepts);
  auto second = another();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->updateMailbox(other.id, std::nullopt, std::nullopt, false, std::nullopt).ok());
  // The deadline is far longer than the expected second so that a slow machine doesn't fail the
  // test; the loop ends as soon as the change shows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (look("other@renamed.test")->accepts && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(look("other@renamed.test")->accepts);
}

// The reverse of the test above: addresses are first looked up while absent, then brought into
// being by a new domain, a new mailbox, a mailbox rename and a domain rename.
TEST_P(StoreTest, UnknownRecipientsShowTheMomentThisInstanceCreatesThem) {
  // RCPT may remember that an address has no mailbox; whatever this
  // instance creates or renames onto it shows in the very next lookup.
  auto look = [&](const std::string& address) {
    auto r = store().findRecipient(address);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::optional<Recipient>();
  };
  EXPECT_FALSE(look("new@later.test"));  // no such domain yet
  const Domain d = domain("later.test");
  EXPECT_FALSE(look("new@later.test"));  // no such mailbox yet
  const Mailbox m = mailbox(d, "new");
  ASSERT_TRUE(look("New@later.test"));
  EXPECT_EQ(look("new@later.test")->mailbox_id, m.id);

  // The miss has to come before the rename; without it, no remembered absence would be put to the
  // test.
  EXPECT_FALSE(look("moved@later.test"));
  ASSERT_TRUE(store().updateMailbox(m.id, "moved", std::nullopt, std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(look("moved@later.test"));
  EXPECT_FALSE(look("moved@elsewhere.test"));
  ASSERT_TRUE(store().updateDomain(d.id, "elsewhere.test", std::nullopt).ok());
  EXPECT_TRUE(look("moved@elsewhere.test"));
}

// Four threads make 80 delivery attempts of 300 bytes at a quota with room for 33, so 47 must be
// refused whatever the interleaving.
TEST_P(StoreTest, ConcurrentDeliveriesNeverExceedTheQuota) {
  const Mailbox m = mailbox(domain("c.test"), "c", 10 * 1000);
  constexpr int kThreads = 4;
  constexpr int kBatches = 10;
  std::atomic<int> stored{0}, refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kBatches; ++i) {
        auto r = store().deliver({delivery({m}, 300), delivery({m}, 300)}, 1LL << 40);
        // A failed call is counted apart from a refusal. The totals below add up only if no call
        // failed, as a failed one leaves its two deliveries uncounted.
        if (!r.ok()) {
          ++failed;
          continue;
        }
        for (const DeliveryResult& x : *r) ++(x.stored ? stored : refused);
        // Reads run beside the writer.
        if (!store().listMessages(m.id, MessageFilter{}).ok()) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(stored, 33);  // 33 * 300 = 9900 <= 10000
  EXPECT_EQ(refused, kThreads * kBatches * 2 - 33);
  const Mailbox now = reload(m);
  EXPECT_EQ(now.used_bytes, 9900);
  EXPECT_EQ(now.message_count, 33);
  EXPECT_EQ(store().listMessages(m.id, MessageFilter{})->total, 33);
}

// Drives one set of data through two instances, first in turn and then from several threads at
// once. Later counts depend on earlier steps: the first message is deleted before the mass
// deliveries, so it takes no part in their totals.
TEST_P(StoreTest, TwoInstancesShareOneTruth) {
  auto other = another();
  ASSERT_TRUE(other);
  const Domain d = domain("two.test");
  const Mailbox m = mailbox(d, "m", 10 * 1000);

  // Delivered through one, listed, read and marked through the other.
  const std::string id = deliverOne(m, 300);
  auto listed = other->listMessages(m.id, MessageFilter{});
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->total, 1);
  EXPECT_EQ(listed->data[0].id, id);
  EXPECT_EQ(*other->rawMessage(m.id, id), std::string(300, 'x'));

  // Both mark it read at once: every answer shows the first mark.
  std::vector<std::optional<Micros>> read_at(8);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < read_at.size(); ++i) {
      // Even threads use store() and odd ones the other instance. Each writes only its own slot of
      // read_at, so the vector needs no lock.
      threads.emplace_back([&, i] {
        Store& s = i % 2 ? *other : store();
        auto r = s.markRead(m.id, id, true);
        if (r.ok()) read_at[i] = r->read_at;
      });
    }
    for (auto& t : threads) t.join();
  }
  // A failed markRead leaves its slot empty. With the first slot set and all slots equal, every
  // call succeeded and reported the same time.
  ASSERT_TRUE(read_at[0]);
  for (const auto& at : read_at) EXPECT_EQ(at, read_at[0]);
  EXPECT_EQ(store().findMessage(m.id, id)->read_at, read_at[0]);
  ASSERT_FALSE(other->deleteMessage(m.id, id));
  expectFailure(store().findMessage(m.id, id).error(), ErrorKind::kNotFound, "message not found");

  // Concurrent deliveries through both: neither the quota nor the cap is
  // ever exceeded. The cap leaves room for 20 messages of 300 bytes; the
  // quota of `m` for 33.
  const Mailbox big = mailbox(d, "big", 1LL << 40);
  // 9900 bytes for m plus 6000 for big, 15900 in all. big can't take m's share: a thread turns to
  // big after its 20 attempts at m, and two threads can store at most 20 messages in big. A third
  // starts there only once 60 attempts at m are done, by which time m holds its 33.
  const std::int64_t cap = 33 * 300 + 20 * 300;
  std::atomic<int> failed{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        Store& s = t % 2 ? *other : store();
        for (int i = 0; i < 10; ++i) {
          // m is delivered under a huge cap, so only its quota can refuse here; refusals are
          // expected and don't count as failures.
          if (!s.deliver({delivery({m}, 300), delivery({m}, 300)}, 1LL << 40).ok()) ++failed;
        }
        for (int i = 0; i < 10; ++i) {
          if (!s.deliver({delivery({big}, 300)}, cap).ok()) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(reload(m).used_bytes, 33 * 300);
  EXPECT_EQ(reload(big).used_bytes, 20 * 300);
  EXPECT_EQ(*other->usedBytes(), cap);

  // The overview counts agree from every instance.
  auto a = store().overview(0);
  auto b = other->overview(0);
  ASSERT_TRUE(a.ok() && b.ok());
  // 33 messages in m and 20 in big.
  EXPECT_EQ(a->messages, 53);
  EXPECT_EQ(b->messages, a->messages);
  EXPECT_EQ(b->unread, a->unread);
  EXPECT_EQ(b->used_bytes, a->used_bytes);
  EXPECT_EQ(b->accepted_24h, a->accepted_24h);
  EXPECT_EQ(b->deferred_24h, a->deferred_24h);

  // Both prune at once without failing, and the newest entries stay.
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // pruneLogs() gives an error that is true on failure. Overlapping calls may find entries
        // already gone, and that must not count as one.
        if ((t % 2 ? *other : store()).pruneLogs(0, 5)) ++failed;
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(other->listEmailLog(LogFilter{})->total, 5);
}

// Checks that room is not lost between instances: whatever one has set aside but not used must
// still be available to the other, up to the exact cap.
TEST_P(StoreTest, EachInstanceCanFillTheCapToTheLastByte) {
  auto other = another();
  ASSERT_TRUE(other);
  const Mailbox m = mailbox(domain("fill.test"), "m", 1 << 20);
  constexpr std::int64_t kCap = 10000;
  // One instance stores a little, taking its share of the cap...
  auto first = other->deliver({delivery({m}, 100)}, kCap);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE((*first)[0].stored);
  // ...and the other still fills the cap to its last byte.
  std::vector<std::string> ids;
  // Seven more attempts than fit, so the loop runs on past the point where the cap is full and
  // collects just the IDs of stored messages.
  for (int i = 0; i < 40; ++i) {
    auto r = store().deliver({delivery({m}, 300)}, kCap);
    ASSERT_TRUE(r.ok()) << r.error().text();
    if ((*r)[0].stored) ids.push_back((*r)[0].message_ids[0]);
  }
  EXPECT_EQ(ids.size(), 33u);  // 100 + 33 * 300 = 10000
  EXPECT_EQ(*store().usedBytes(), kCap);
  // A single byte is refused through the instance that did not fill the cap, so it must know of
  // the other's deliveries.
  auto full = other->deliver({delivery({m}, 1)}, kCap);
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ((*full)[0].refusal, Refusal::kStorage);
  // Room freed through one instance is room for the other.
  ASSERT_FALSE(store().deleteMessage(m.id, ids[0]));
  // Deleting 300 bytes leaves 9700 in use, and this message brings it back to exactly 10000.
  auto again = other->deliver({delivery({m}, 300)}, kCap);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE((*again)[0].stored);
  EXPECT_EQ(*other->usedBytes(), kCap);
}

}  // namespace
}  // namespace yav::server
