/*
 * Exercises what can be done with stored messages: listing, filtering, marking as read, fetching
 * raw bytes, deleting, purging and expiring. Most tests deliver messages with chosen sizes and
 * times, act on them through the store, and then compare the listing with the ids that delivery
 * returned. Those that delete also compare the mailbox counters and the totals of the whole store,
 * since these must stay in step with the rows that remain. Messages are always addressed together
 * with their mailbox, and an unknown mailbox is an error, not an empty result.
 */
#include "server/store/store_test.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace yav::server {
namespace {

TEST_P(StoreTest, MessagesListNewestFirstWithTiesByIdDescending) {
  const Mailbox m = mailbox(domain("o.test"), "o");
  std::vector<std::pair<Micros, std::string>> expected;
  for (int i = 0; i < 12; ++i) {
    // The instants cycle through 1000, 1010 and 1020, so messages of one instant do not arrive
    // next to each other and the order of arrival cannot pass for the expected one.
    const Micros at = 1000 + (i % 3) * 10;  // four messages on each instant
    expected.emplace_back(at, deliverOne(m, 10, "s", "f", at));
  }
  // Pairs compare by time first and by id second, so sorting them in descending order gives
  // exactly the order the list must have.
  std::sort(expected.begin(), expected.end(), std::greater<>());
  MessageFilter f;
  auto page = store().listMessages(m.id, f);
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->data.size(), expected.size());
  EXPECT_EQ(page->total, 12);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(page->data[i].received_at, expected[i].first) << i;
    EXPECT_EQ(page->data[i].id, expected[i].second) << i;
  }
  expectFailure(store().listMessages(newUUID(), f).error(), ErrorKind::kNotFound, "mailbox not found");
}

TEST_P(StoreTest, MessageFiltersAndPaging) {
  const Domain d = domain("f.test");
  const Mailbox m = mailbox(d, "f");
  const Mailbox other = mailbox(d, "other");
  // Its subject, sender and time would satisfy many of the filters below, so a query not bound to
  // the mailbox would return one message too many.
  deliverOne(other, 10, "Invoice", "Billing", 5000);  // never listed for m
  struct Msg {
    std::string subject, from;
    Micros at;
    bool read;
  };
  const std::vector<Msg> msgs = {
      {"Invoice 100%", "Billing <b@x>", 1000, false}, {"Welcome", "Team <t@x>", 2000, true},
      {"invoice_due", "billing <b@x>", 3000, false},  {"Reset password", "Team <t@x>", 4000, false},
      {"INVOICE paid", "Accounts", 5000, true},
  };
  std::vector<std::string> ids;
  for (const Msg& msg : msgs) {
    // ids runs parallel to msgs: ids[i] is the message made from msgs[i], which lets the cases
    // name messages by index.
    ids.push_back(deliverOne(m, 10, msg.subject, msg.from, msg.at));
    if (msg.read) {
      ASSERT_TRUE(store().markRead(m.id, ids.back(), true).ok());
    }
  }
  // Indexes into msgs, newest first.
  struct Case {
    std::string name;
    MessageFilter filter;
    std::vector<int> want;
    std::int64_t total;
  };
  auto filter = [](auto change) {
    MessageFilter f;
    change(f);
    return f;
  };
  // The search texts are in small letters and must match subjects and senders in any case:
  // "invoice" finds "Invoice 100%", "invoice_due" and "INVOICE paid". A percent sign stands for
  // itself; as a wildcard it would match all five messages, not just message 0.
  const std::vector<Case> cases = {
      {"all", MessageFilter{}, {4, 3, 2, 1, 0}, 5},
      {"unread", filter([](MessageFilter& f) { f.unread = true; }), {3, 2, 0}, 3},
      {"since is inclusive", filter([](MessageFilter& f) { f.since = 3000; }), {4, 3, 2}, 3},
      {"subject", filter([](MessageFilter& f) { f.subject_fold = "invoice"; }), {4, 2, 0}, 3},
      {"percent is literal", filter([](MessageFilter& f) { f.subject_fold = "100%"; }), {0}, 1},
      {"underscore is literal", filter([](MessageFilter& f) { f.subject_fold = "e_d"; }), {2}, 1},
      {"percent matches no other text", filter([](MessageFilter& f) { f.subject_fold = "%"; }), {0}, 1},
      {"from", filter([](MessageFilter& f) { f.from_fold = "billing"; }), {2, 0}, 2},
      {"combined",
       filter([](MessageFilter& f) {
         // The subject leaves 4, 2 and 0; message 4 is read and message 0 was received at 1000,
         // before the bound, so only 2 remains.
         f.subject_fold = "invoice";
         f.unread = true;
         f.since = 2000;
       }),
       {2},
       1},
      {"page",
       filter([](MessageFilter& f) {
         f.limit = 2;
         f.offset = 1;
       }),
       {3, 2},
       5},
      {"unread page",
       filter([](MessageFilter& f) {
         f.unread = true;
         f.limit = 1;
         f.offset = 2;
       }),
       {0},
       3},
      {"filtered page",
       filter([](MessageFilter& f) {
         // Three messages match, and an offset of 2 leaves only the last of them even though the
         // limit allows two. The offset thus counts matching messages, not all those in the
         // mailbox.
         f.subject_fold = "invoice";
         f.limit = 2;
         f.offset = 2;
       }),
       {0},
       3},
      {"past the end", filter([](MessageFilter& f) { f.offset = 9; }), {}, 5},
      {"nothing matches", filter([](MessageFilter& f) { f.from_fold = "nobody"; }), {}, 0},
  };
  for (const Case& c : cases) {
    auto page = store().listMessages(m.id, c.filter);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().text();
    EXPECT_EQ(page->total, c.total) << c.name;
    std::vector<std::string> got, want;
    for (const Message& msg : page->data) got.push_back(msg.id);
    for (int i : c.want) want.push_back(ids[i]);
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST_P(StoreTest, MarkReadKeepsFirstReadAtAndUnreadClearsIt) {
  const Mailbox m = mailbox(domain("r.test"), "r");
  const std::string id = deliverOne(m, 10);
  auto fresh = store().findMessage(m.id, id);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->is_read);
  EXPECT_FALSE(fresh->read_at);

  auto first = store().markRead(m.id, id, true);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->read_at);
  // Lets the clock move on, so that a second call which stamped the message again would give a
  // different time and fail the comparison below.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto again = store().markRead(m.id, id, true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->read_at, first->read_at);
  // Reads the message back as well, because the value returned by markRead alone does not show
  // what was stored.
  EXPECT_EQ(store().findMessage(m.id, id)->read_at, first->read_at);

  MessageFilter unread;
  unread.unread = true;
  EXPECT_EQ(store().listMessages(m.id, unread)->total, 0);
  // Marking as unread drops the time along with the flag, and the message counts as unread again
  // in filtered lists.
  auto cleared = store().markRead(m.id, id, false);
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->is_read);
  EXPECT_FALSE(cleared->read_at);
  EXPECT_FALSE(store().findMessage(m.id, id)->read_at);
  EXPECT_EQ(store().listMessages(m.id, unread)->total, 1);

  // A message is found only in its own mailbox.
  const Mailbox other = mailbox(domain("r2.test"), "r");
  // The id exists, but under another mailbox. Each call must answer as it would for an id that
  // does not exist at all.
  expectFailure(store().markRead(other.id, id, true).error(), ErrorKind::kNotFound, "message not found");
  expectFailure(store().findMessage(other.id, id).error(), ErrorKind::kNotFound, "message not found");
  expectFailure(store().rawMessage(other.id, id).error(), ErrorKind::kNotFound, "message not found");
  expectFailure(store().deleteMessage(other.id, id), ErrorKind::kNotFound, "message not found");
}

TEST_P(StoreTest, RawMessageIsExactlyTheBytesReceived) {
  const Mailbox m = mailbox(domain("raw.test"), "r");
  Delivery d = delivery({m}, 0);
  // The length is given because the text holds a zero byte: without it the string would end after
  // "body", at 18 bytes instead of 30. The byte 0xff is not valid UTF-8, so the content cannot
  // pass through as text.
  const std::string bytes = std::string("Subject: x\r\n\r\nbody\0with nul\xff\r\n", 30);
  d.raw = std::make_shared<const std::string>(bytes);
  auto r = store().deliver({d}, 1 << 20);
  ASSERT_TRUE(r.ok() && (*r)[0].stored);
  auto raw = store().rawMessage(m.id, (*r)[0].message_ids[0]);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, bytes);
  EXPECT_EQ(store().findMessage(m.id, (*r)[0].message_ids[0])->size, 30);
}

TEST_P(StoreTest, DeleteAndPurgeKeepCountersRight) {
  const Domain d = domain("p.test");
  const Mailbox m = mailbox(d, "p");
  const Mailbox other = mailbox(d, "other");
  deliverOne(other, 7);
  std::vector<std::string> ids;
  // The sizes are 100, 101, 102 and 103, together 406 bytes. As they all differ, a counter reduced
  // by the wrong message's size shows up.
  for (int i = 0; i < 4; ++i) ids.push_back(deliverOne(m, 100 + i));
  ASSERT_TRUE(store().markRead(m.id, ids[0], true).ok());
  // RCPT's room under a cap follows every store and every delete at once.
  EXPECT_EQ(*store().storageRoom(1000), 1000 - 7 - 406);

  ASSERT_FALSE(store().deleteMessage(m.id, ids[0]));  // read, 100 bytes
  EXPECT_EQ(*store().storageRoom(1000), 1000 - 7 - 306);
  ASSERT_FALSE(store().deleteMessage(m.id, ids[1]));  // unread, 101 bytes
  // A repeated delete fails and must not lower the counters a second time: what remains is 102 +
  // 103 = 205 bytes.
  expectFailure(store().deleteMessage(m.id, ids[1]), ErrorKind::kNotFound, "message not found");
  Mailbox now = reload(m);
  EXPECT_EQ(now.message_count, 2);
  EXPECT_EQ(now.used_bytes, 205);
  MessageFilter unread;
  unread.unread = true;
  EXPECT_EQ(store().listMessages(m.id, unread)->total, 2);

  auto purged = store().purgeMailbox(m.id);
  ASSERT_TRUE(purged.ok());
  EXPECT_EQ(*purged, 2);
  now = reload(m);
  EXPECT_EQ(now.message_count, 0);
  EXPECT_EQ(now.used_bytes, 0);
  EXPECT_EQ(store().listMessages(m.id, MessageFilter{})->data.size(), 0u);
  // Purging a mailbox that is already empty succeeds and reports 0, while an unknown mailbox is an
  // error.
  EXPECT_EQ(*store().purgeMailbox(m.id), 0);
  expectFailure(store().purgeMailbox(newUUID()).error(), ErrorKind::kNotFound, "mailbox not found");

  // Only the 7-byte message of the other mailbox is left, so the purge must have lowered the
  // store's totals by exactly its own share.
  auto o = store().overview(0);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->messages, 1);
  EXPECT_EQ(o->unread, 1);
  EXPECT_EQ(o->used_bytes, 7);
  EXPECT_EQ(*store().usedBytes(), 7);
  EXPECT_EQ(*store().storageRoom(1000), 993);
  deliverOne(other, 10);
  EXPECT_EQ(*store().storageRoom(1000), 983);
}

TEST_P(StoreTest, ExpiryDeletesTheOldestInBatchesAndKeepsCountersRight) {
  const Domain d = domain("x.test");
  // Another mailbox's old message is never touched by a mailbox's expiry.
  const Mailbox bystander = mailbox(d, "bystander");
  deliverOne(bystander, 7, "Hello", "Sender <s@x.test>", 10);
  const struct {
    // The first value is a time before which messages expire, the second the number of messages to
    // keep; 0 turns either rule off.
    Expiry rules;
    std::int64_t limit;
    std::vector<std::int64_t> batches;  // deleted by each call, until one deletes none
    std::size_t kept;                   // the newest this many remain
  } cases[] = {
      {{3500, 0}, 100, {3, 0}, 3},                          // by age: received at 1000, 2000 and 3000
      {{0, 2}, 100, {4, 0}, 2},                             // by number
      {{3500, 4}, 100, {3, 0}, 3},                          // both: the stricter wins for each message
      {{1500, 5}, 100, {1, 0}, 5},  {{0, 0}, 100, {0}, 6},  // both off
      {{0, 1}, 2, {2, 2, 1, 0}, 1},                         // in batches of at most `limit`
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    const Mailbox m = mailbox(d, "box" + std::to_string(n++));
    std::vector<std::string> ids;  // oldest first, received at 1000, 2000, ...
    // Message i is 100 + i bytes long, so the sum of the bytes left tells which messages remain.
    for (int i = 0; i < 6; ++i) ids.push_back(deliverOne(m, 100 + i, "Hello", "Sender <s@x.test>", 1000 * (i + 1)));
    // One read message at each end: the oldest goes in every case that deletes anything, the
    // newest stays in all of them. The unread count must therefore cope with deleting both read
    // and unread messages.
    ASSERT_TRUE(store().markRead(m.id, ids[0], true).ok());
    ASSERT_TRUE(store().markRead(m.id, ids[5], true).ok());
    for (std::int64_t want : c.batches) {
      auto deleted = store().expireMessages(m.id, c.rules, c.limit);
      ASSERT_TRUE(deleted.ok()) << deleted.error().text();
      EXPECT_EQ(*deleted, want);
    }
    MessageFilter all;
    auto page = store().listMessages(m.id, all);
    ASSERT_TRUE(page.ok());
    std::vector<std::string> left;
    // The list is newest first; inserting at the front turns it round to match ids, which is
    // oldest first.
    for (const Message& msg : page->data) left.insert(left.begin(), msg.id);
    EXPECT_EQ(left, std::vector<std::string>(ids.end() - static_cast<std::ptrdiff_t>(c.kept), ids.end()));
    std::int64_t bytes = 0, unread = 0;
    // Works out the expected figures from the messages kept. With three kept these are indexes 3
    // to 5: 103 + 104 + 105 = 312 bytes, and two unread, as index 5 was read.
    for (std::size_t i = ids.size() - c.kept; i < ids.size(); ++i) {
      bytes += 100 + static_cast<std::int64_t>(i);
      unread += i == 0 || i == 5 ? 0 : 1;
    }
    const Mailbox now = reload(m);
    EXPECT_EQ(now.message_count, static_cast<std::int64_t>(c.kept));
    EXPECT_EQ(now.used_bytes, bytes);
    MessageFilter unreadOnly;
    unreadOnly.unread = true;
    EXPECT_EQ(store().listMessages(m.id, unreadOnly)->total, unread);
    // The raw bytes go with their message.
    if (c.kept < ids.size())
      expectFailure(store().rawMessage(m.id, ids[0]).error(), ErrorKind::kNotFound, "message not found");
    auto o = store().overview(0);
    ASSERT_TRUE(o.ok());
    // Two separate calls give the bytes used by the whole store, and they must agree after each
    // expiry.
    EXPECT_EQ(*store().usedBytes(), o->used_bytes);
    // Empties the box so that the next case starts from the same state, with only the bystander's
    // 7 bytes in the store.
    ASSERT_TRUE(store().purgeMailbox(m.id).ok());
    EXPECT_EQ(*store().usedBytes(), 7);
  }
  EXPECT_EQ(reload(bystander).message_count, 1);
  expectFailure(store().expireMessages(newUUID(), {0, 1}, 10).error(), ErrorKind::kNotFound, "mailbox not found");
}


TEST_P(StoreTest, RetentionByCountKeepsTheLastCommittedWhateverTheirTimes) {
  // A clock that steps back gives each new message an earlier received_at
  // than the ones before it; the messages just accepted are still the
  // newest, and the list still shows the latest received_at first.
  const Mailbox m = mailbox(domain("clock.test"), "c");
  const Micros hour = 3600LL * 1000000;
  std::vector<Delivery> first, second;
  // The times fall across both batches: 10, 9 and 8 hours in the first, 7 and 6 in the second. The
  // three messages to keep come from both, so the order has to hold within a batch as well as
  // between batches.
  for (int i = 0; i < 3; ++i) first.push_back(delivery({m}, 10, "s", "f", 10 * hour - i * hour));
  for (int i = 3; i < 5; ++i) second.push_back(delivery({m}, 10, "s", "f", 10 * hour - i * hour));
  std::vector<std::string> committed;
  for (const auto* batch : {&first, &second}) {
    auto r = store().deliver(*batch, 1LL << 40);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Each delivery has one recipient and so one message id; committed lists them in the order
    // they were delivered.
    for (const DeliveryResult& x : *r) committed.push_back(x.message_ids.at(0));
  }
  auto deleted = store().expireMessages(m.id, Expiry{0, 3}, 100);
  ASSERT_TRUE(deleted.ok()) << deleted.error().text();
  EXPECT_EQ(*deleted, 2);
  auto page = store().listMessages(m.id, MessageFilter{});
  ASSERT_TRUE(page.ok());
  std::vector<std::string> left;
  for (const Message& msg : page->data) left.push_back(msg.id);
  // The two messages deleted are the ones with the latest times; going by received_at would have
  // kept messages 0, 1 and 2. The survivors are still listed by time, at 8, 7 and 6 hours.
  EXPECT_EQ(left, (std::vector<std::string>{committed[2], committed[3], committed[4]}));
  EXPECT_EQ(reload(m).message_count, 3);
}

}  // namespace
}  // namespace yav::server
