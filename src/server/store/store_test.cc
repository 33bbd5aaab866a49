#include "server/store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "server/store/postgres/db.h"
#include "support/process.h"

namespace yav::server {
namespace {

using test::TempDir;

/// The PostgreSQL the tests may use, e.g. postgres://user@127.0.0.1:PORT/postgres;
/// "" runs the SQLite engine only.
std::string postgresUrl() {
  const char* url = std::getenv("YAV_TEST_POSTGRES_URL");
  return url ? url : "";
}

/// `url` with extra query parameters.
std::string withParams(const std::string& url, const std::string& params) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + params;
}

/// A name no other test uses, fit to be an SQL identifier as it is.
std::string uniqueName() {
  std::string name = "yav_test_" + newUUID();
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

/// Runs SQL on the test cluster as its administrator; the names in it are
/// the tests' own, any other value is bound.
void admin(const std::string& sql, const pg::Params& params = {}) {
  auto conn = pg::Conn::open(postgresUrl());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto r = (*conn)->exec(sql, params);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text();
}

/// Every case runs against each engine: SQLite always, PostgreSQL when
/// YAV_TEST_POSTGRES_URL is set, each test in a schema of its own.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    target_ = freshTarget();
    reopen();
  }

  void TearDown() override {
    store_.reset();
    for (const std::string& schema : schemas_) admin("DROP SCHEMA " + schema + " CASCADE");
  }

  bool postgres() const { return GetParam() == "postgres"; }

  /// A database no store has opened yet: a new file, or a new schema that
  /// the URL puts first on the search path.
  std::string freshTarget() {
    if (!postgres()) return dir_ / (uniqueName() + ".db");
    const std::string schema = uniqueName();
    admin("CREATE SCHEMA " + schema);
    schemas_.push_back(schema);
    return withParams(postgresUrl(), "options=-csearch_path%3D" + schema + "&application_name=" + schema);
  }

  Expected<std::unique_ptr<Store>> open(const std::string& target) {
    return postgres() ? openPostgresStore(target) : openSQLiteStore(target);
  }

  void reopen() {
    store_.reset();
    auto opened = open(target_);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    store_ = std::move(*opened);
  }

  /// Another store on the same database, as a second service instance has.
  std::unique_ptr<Store> another() {
    auto opened = open(target_);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  Store& store() { return *store_; }

  Domain domain(const std::string& name) {
    auto d = store().createDomain(name);
    EXPECT_TRUE(d.ok()) << d.error().text();
    return d.ok() ? *d : Domain{};
  }

  Mailbox mailbox(const Domain& d, const std::string& local_part, std::int64_t quota = 1 << 20) {
    auto m = store().createMailbox(d.id, local_part, "", quota);
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? *m : Mailbox{};
  }

  static Delivery delivery(const std::vector<Mailbox>& to, std::size_t size, const std::string& subject = "Hello",
                           const std::string& from = "Sender <s@x.test>", Micros received_at = 1000) {
    Delivery d;
    d.envelope_from = "s@x.test";
    for (const Mailbox& m : to) d.to.push_back({m.id, m.address});
    d.raw = std::make_shared<const std::string>(std::string(size, 'x'));
    d.subject = subject;
    d.from = from;
    d.subject_fold = asciiLower(subject);
    d.from_fold = asciiLower(from);
    d.received_at = received_at;
    d.remote_ip = "192.0.2.7";
    return d;
  }

  /// Delivers one message to `to` and returns its ID.
  std::string deliverOne(const Mailbox& to, std::size_t size, const std::string& subject = "Hello",
                         const std::string& from = "Sender <s@x.test>", Micros received_at = 1000) {
    auto r = store().deliver({delivery({to}, size, subject, from, received_at)}, 1LL << 40);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok() || !(*r)[0].stored) return "";
    return (*r)[0].message_ids[0];
  }

  Mailbox reload(const Mailbox& m) {
    auto r = store().findMailbox(m.id);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : Mailbox{};
  }

  std::vector<EmailLogEntry> emailLog() {
    LogFilter f;
    f.limit = 1000;
    auto page = store().listEmailLog(f);
    EXPECT_TRUE(page.ok()) << page.error().text();
    return page.ok() ? page->data : std::vector<EmailLogEntry>{};
  }

  TempDir dir_;
  std::string target_;  ///< the SQLite file or the PostgreSQL URL
  std::vector<std::string> schemas_;
  std::unique_ptr<Store> store_;
};

std::vector<std::string> engines() {
  std::vector<std::string> names{"sqlite"};
  if (!postgresUrl().empty()) names.push_back("postgres");
  return names;
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::ValuesIn(engines()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

void expectStatus(const Error& e, int status, const std::string& message) {
  ASSERT_TRUE(e) << "expected " << status << " " << message;
  EXPECT_EQ(e.status(), status) << e.text();
  EXPECT_EQ(e.message(), message);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_P(StoreTest, DatabaseFilesArePrivate) {
  if (postgres()) GTEST_SKIP() << "no files: the database server keeps the data";
  EXPECT_FALSE(store().ping());
  deliverOne(mailbox(domain("p.test"), "p"), 10);
  for (const std::string& file : {target_, target_ + "-wal", target_ + "-shm"}) {
    EXPECT_EQ(test::modeOf(file), 0600u) << file;
  }
}

TEST_P(StoreTest, DomainsMatchNamesIgnoringCase) {
  const Domain d = domain("Example.COM");
  EXPECT_EQ(d.name, "Example.COM");
  for (const std::string& ref : {std::string("example.com"), std::string("EXAMPLE.COM"), d.id, upper(d.id)}) {
    auto found = store().findDomain(ref);
    ASSERT_TRUE(found.ok()) << ref;
    EXPECT_EQ(found->id, d.id);
    EXPECT_EQ(found->name, "Example.COM");
  }
  expectStatus(store().createDomain("example.COM").error(), 409, "domain already exists");
  expectStatus(store().findDomain("other.test").error(), 404, "domain not found");
  expectStatus(store().findDomain(newUUID()).error(), 404, "domain not found");

  const Domain second = domain("second.test");
  expectStatus(store().updateDomain(second.id, std::string("EXAMPLE.com"), std::nullopt).error(), 409,
               "domain already exists");
  // A domain may change the case of its own name.
  auto renamed = store().updateDomain(d.id, std::string("example.com"), false);
  ASSERT_TRUE(renamed.ok()) << renamed.error().text();
  EXPECT_EQ(renamed->name, "example.com");
  EXPECT_FALSE(renamed->enabled);
  expectStatus(store().updateDomain(newUUID(), std::nullopt, true).error(), 404, "domain not found");

  auto all = store().listDomains();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, d.id);
  EXPECT_EQ((*all)[1].id, second.id);
}

TEST_P(StoreTest, MailboxesMatchAddressesIgnoringCase) {
  const Domain d = domain("Example.com");
  const Mailbox m = mailbox(d, "Alice.Smith");
  EXPECT_EQ(m.address, "Alice.Smith@Example.com");
  EXPECT_EQ(m.domain_id, d.id);
  EXPECT_TRUE(m.enabled);

  for (const std::string& ref : {std::string("alice.smith@example.com"), std::string("ALICE.SMITH@EXAMPLE.COM"),
                                 m.id, upper(m.id)}) {
    auto found = store().findMailbox(ref);
    ASSERT_TRUE(found.ok()) << ref;
    EXPECT_EQ(found->id, m.id);
  }
  struct Missing {
    std::string ref;
  };
  for (const Missing& c : {Missing{"bob@example.com"}, Missing{"alice.smith@other.com"}, Missing{"alice.smith"},
                           Missing{newUUID()}, Missing{""}}) {
    expectStatus(store().findMailbox(c.ref).error(), 404, "mailbox not found");
  }
  expectStatus(store().createMailbox(d.id, "ALICE.smith", "", 10).error(), 409, "mailbox already exists");
  expectStatus(store().createMailbox(newUUID(), "x", "", 10).error(), 404, "domain not found");

  // The same local part on another domain is another mailbox.
  const Domain other = domain("other.test");
  const Mailbox same = mailbox(other, "alice.smith");
  const Mailbox bob = mailbox(d, "bob");
  expectStatus(store().updateMailbox(bob.id, std::string("alice.SMITH"), std::nullopt, std::nullopt, std::nullopt)
                   .error(),
               409, "mailbox already exists");
  auto updated = store().updateMailbox(bob.id, std::string("Robert"), std::string("Bob's box"), false, 77);
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  EXPECT_EQ(updated->address, "Robert@Example.com");
  EXPECT_EQ(updated->name, "Bob's box");
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(updated->quota_bytes, 77);
  expectStatus(store().findMailbox("bob@example.com").error(), 404, "mailbox not found");

  auto listed = store().listMailboxes(d.id);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, m.id);
  EXPECT_EQ((*listed)[1].id, bob.id);
  auto everything = store().listMailboxes(std::nullopt);
  ASSERT_TRUE(everything.ok());
  ASSERT_EQ(everything->size(), 3u);
  EXPECT_EQ((*everything)[1].id, same.id);

  ASSERT_FALSE(store().deleteMailbox(bob.id));
  expectStatus(store().deleteMailbox(bob.id), 404, "mailbox not found");
}

TEST_P(StoreTest, DomainRenameChangesEveryAddress) {
  const Domain d = domain("old.test");
  const Mailbox a = mailbox(d, "a");
  const Mailbox b = mailbox(d, "b");
  ASSERT_TRUE(store().updateDomain(d.id, std::string("New.test"), std::nullopt).ok());
  EXPECT_EQ(reload(a).address, "a@New.test");
  EXPECT_EQ(reload(b).address, "b@New.test");
  EXPECT_TRUE(store().findMailbox("A@new.TEST").ok());
  expectStatus(store().findMailbox("a@old.test").error(), 404, "mailbox not found");
}

TEST_P(StoreTest, DeleteDomainNeedsCascadeWhenMailboxesRemain) {
  const Domain d = domain("gone.test");
  const Mailbox m = mailbox(d, "a");
  const std::string msg = deliverOne(m, 100);
  const Domain keep = domain("keep.test");
  const Mailbox kept = mailbox(keep, "k");
  deliverOne(kept, 10);

  expectStatus(store().deleteDomain(d.id, false), 409, "domain has mailboxes; delete them or use cascade");
  EXPECT_TRUE(store().findMailbox(m.id).ok());
  ASSERT_FALSE(store().deleteDomain(d.id, true));
  expectStatus(store().findDomain(d.id).error(), 404, "domain not found");
  expectStatus(store().findMailbox(m.id).error(), 404, "mailbox not found");
  expectStatus(store().rawMessage(m.id, msg).error(), 404, "message not found");
  auto o = store().overview(0);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->domains, 1);
  EXPECT_EQ(o->mailboxes, 1);
  EXPECT_EQ(o->messages, 1);
  EXPECT_EQ(o->used_bytes, 10);

  // An empty domain goes without cascade.
  const Domain empty = domain("empty.test");
  EXPECT_FALSE(store().deleteDomain(empty.id, false));
  expectStatus(store().deleteDomain(empty.id, false), 404, "domain not found");
}

TEST_P(StoreTest, QuotaCannotDropBelowUsage) {
  const Mailbox m = mailbox(domain("q.test"), "q", 1000);
  deliverOne(m, 300);
  expectStatus(store().updateMailbox(m.id, std::nullopt, std::nullopt, std::nullopt, 299).error(), 409,
               "quota is below current usage");
  auto same = store().updateMailbox(m.id, std::nullopt, std::nullopt, std::nullopt, 300);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->quota_bytes, 300);
  EXPECT_EQ(same->used_bytes, 300);
}

TEST_P(StoreTest, MessagesListNewestFirstWithTiesByIdDescending) {
  const Mailbox m = mailbox(domain("o.test"), "o");
  std::vector<std::pair<Micros, std::string>> expected;
  for (int i = 0; i < 12; ++i) {
    const Micros at = 1000 + (i % 3) * 10;  // four messages on each instant
    expected.emplace_back(at, deliverOne(m, 10, "s", "f", at));
  }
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
  expectStatus(store().listMessages(newUUID(), f).error(), 404, "mailbox not found");
}

TEST_P(StoreTest, MessageFiltersAndPaging) {
  const Domain d = domain("f.test");
  const Mailbox m = mailbox(d, "f");
  const Mailbox other = mailbox(d, "other");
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
  const std::vector<Case> cases = {
      {"all", MessageFilter{}, {4, 3, 2, 1, 0}, 5},
      {"unread", filter([](MessageFilter& f) { f.unread = true; }), {3, 2, 0}, 3},
      {"since is inclusive", filter([](MessageFilter& f) { f.since = 3000; }), {4, 3, 2}, 3},
      {"subject", filter([](MessageFilter& f) { f.subject_fold = "invoice"; }), {4, 2, 0}, 3},
      {"percent is literal", filter([](MessageFilter& f) { f.subject_fold = "100%"; }), {0}, 1},
      {"underscore is literal", filter([](MessageFilter& f) { f.subject_fold = "e_d"; }), {2}, 1},
      {"percent matches no other text", filter([](MessageFilter& f) { f.subject_fold = "%"; }), {0}, 1},
      {"from", filter([](MessageFilter& f) { f.from_fold = "billing"; }), {2, 0}, 2},
      {"combined", filter([](MessageFilter& f) {
         f.subject_fold = "invoice";
         f.unread = true;
         f.since = 2000;
       }),
       {2},
       1},
      {"page", filter([](MessageFilter& f) {
         f.limit = 2;
         f.offset = 1;
       }),
       {3, 2},
       5},
      {"unread page", filter([](MessageFilter& f) {
         f.unread = true;
         f.limit = 1;
         f.offset = 2;
       }),
       {0},
       3},
      {"filtered page", filter([](MessageFilter& f) {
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
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto again = store().markRead(m.id, id, true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->read_at, first->read_at);
  EXPECT_EQ(store().findMessage(m.id, id)->read_at, first->read_at);

  MessageFilter unread;
  unread.unread = true;
  EXPECT_EQ(store().listMessages(m.id, unread)->total, 0);
  auto cleared = store().markRead(m.id, id, false);
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->is_read);
  EXPECT_FALSE(cleared->read_at);
  EXPECT_FALSE(store().findMessage(m.id, id)->read_at);
  EXPECT_EQ(store().listMessages(m.id, unread)->total, 1);

  // A message is found only in its own mailbox.
  const Mailbox other = mailbox(domain("r2.test"), "r");
  expectStatus(store().markRead(other.id, id, true).error(), 404, "message not found");
  expectStatus(store().findMessage(other.id, id).error(), 404, "message not found");
  expectStatus(store().rawMessage(other.id, id).error(), 404, "message not found");
  expectStatus(store().deleteMessage(other.id, id), 404, "message not found");
}

TEST_P(StoreTest, RawMessageIsExactlyTheBytesReceived) {
  const Mailbox m = mailbox(domain("raw.test"), "r");
  Delivery d = delivery({m}, 0);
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
  for (int i = 0; i < 4; ++i) ids.push_back(deliverOne(m, 100 + i));
  ASSERT_TRUE(store().markRead(m.id, ids[0], true).ok());
  // RCPT's room under a cap follows every store and every delete at once.
  EXPECT_EQ(*store().storageRoom(1000), 1000 - 7 - 406);

  ASSERT_FALSE(store().deleteMessage(m.id, ids[0]));  // read, 100 bytes
  EXPECT_EQ(*store().storageRoom(1000), 1000 - 7 - 306);
  ASSERT_FALSE(store().deleteMessage(m.id, ids[1]));  // unread, 101 bytes
  expectStatus(store().deleteMessage(m.id, ids[1]), 404, "message not found");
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
  EXPECT_EQ(*store().purgeMailbox(m.id), 0);
  expectStatus(store().purgeMailbox(newUUID()).error(), 404, "mailbox not found");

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
    Expiry rules;
    std::int64_t limit;
    std::vector<std::int64_t> batches;  // deleted by each call, until one deletes none
    std::size_t kept;                   // the newest this many remain
  } cases[] = {
      {{3500, 0}, 100, {3, 0}, 3},   // by age: received at 1000, 2000 and 3000
      {{0, 2}, 100, {4, 0}, 2},      // by number
      {{3500, 4}, 100, {3, 0}, 3},   // both: the stricter wins for each message
      {{1500, 5}, 100, {1, 0}, 5},
      {{0, 0}, 100, {0}, 6},         // both off
      {{0, 1}, 2, {2, 2, 1, 0}, 1},  // in batches of at most `limit`
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    const Mailbox m = mailbox(d, "box" + std::to_string(n++));
    std::vector<std::string> ids;  // oldest first, received at 1000, 2000, ...
    for (int i = 0; i < 6; ++i) ids.push_back(deliverOne(m, 100 + i, "Hello", "Sender <s@x.test>", 1000 * (i + 1)));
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
    for (const Message& msg : page->data) left.insert(left.begin(), msg.id);
    EXPECT_EQ(left, std::vector<std::string>(ids.end() - static_cast<std::ptrdiff_t>(c.kept), ids.end()));
    std::int64_t bytes = 0, unread = 0;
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
    if (c.kept < ids.size()) expectStatus(store().rawMessage(m.id, ids[0]).error(), 404, "message not found");
    auto o = store().overview(0);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(*store().usedBytes(), o->used_bytes);
    ASSERT_TRUE(store().purgeMailbox(m.id).ok());
    EXPECT_EQ(*store().usedBytes(), 7);
  }
  EXPECT_EQ(reload(bystander).message_count, 1);
  expectStatus(store().expireMessages(newUUID(), {0, 1}, 10).error(), 404, "mailbox not found");
}

TEST_P(StoreTest, DeliverStoresOneCopyPerRecipientAndLogsEach) {
  const Domain d = domain("d.test");
  const Mailbox a = mailbox(d, "a");
  const Mailbox b = mailbox(d, "b");
  auto r = store().deliver({delivery({a, b}, 50, "Hi")}, 1 << 20);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  ASSERT_TRUE((*r)[0].stored);
  ASSERT_EQ((*r)[0].message_ids.size(), 2u);
  EXPECT_TRUE((*r)[0].refusal.empty());
  EXPECT_TRUE(store().findMessage(a.id, (*r)[0].message_ids[0]).ok());
  auto inB = store().findMessage(b.id, (*r)[0].message_ids[1]);
  ASSERT_TRUE(inB.ok());
  EXPECT_EQ(inB->envelope_to, b.address);
  EXPECT_EQ(inB->subject, "Hi");
  EXPECT_EQ(inB->size, 50);
  EXPECT_EQ(reload(a).used_bytes, 50);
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

TEST_P(StoreTest, DeliverRefusesAndLogsDeferrals) {
  const Domain d = domain("x.test");
  const Mailbox small = mailbox(d, "small", 100);
  const Mailbox big = mailbox(d, "big", 1 << 20);
  const Mailbox off = mailbox(d, "off");
  ASSERT_TRUE(store().updateMailbox(off.id, std::nullopt, std::nullopt, false, std::nullopt).ok());
  const Domain disabled = domain("disabled.test");
  const Mailbox onDisabled = mailbox(disabled, "a");
  ASSERT_TRUE(store().updateDomain(disabled.id, std::nullopt, false).ok());
  const Mailbox deleted = mailbox(d, "deleted");
  ASSERT_FALSE(store().deleteMailbox(deleted.id));

  struct Case {
    std::string name;
    std::vector<Mailbox> to;
    std::size_t size;
    std::int64_t cap;
    std::string refusal;
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"quota of one recipient", {big, small}, 101, 1 << 20, "quota", 452, "4.2.2 mailbox full"},
      {"same mailbox twice counts twice", {small, small}, 60, 1 << 20, "quota", 452, "4.2.2 mailbox full"},
      {"cap counts every copy", {big, small}, 60, 119, "storage", 452, "4.3.1 insufficient system storage"},
      {"disabled mailbox", {big, off}, 10, 1 << 20, "gone", 450, "4.2.1 mailbox unavailable"},
      {"disabled domain", {onDisabled}, 10, 1 << 20, "gone", 450, "4.2.1 mailbox unavailable"},
      {"deleted mailbox", {deleted}, 10, 1 << 20, "gone", 450, "4.2.1 mailbox unavailable"},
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
  std::vector<std::string> refusals;
  for (const DeliveryResult& x : *r) refusals.push_back(x.stored ? "stored" : x.refusal);
  EXPECT_EQ(refusals, (std::vector<std::string>{"stored", "stored", "quota", "stored", "stored", "storage"}));
  EXPECT_EQ(reload(a).used_bytes, 200);
  EXPECT_EQ(reload(b).used_bytes, 200);
}

TEST_P(StoreTest, RecipientLookupsFollowThisInstancesChangesAtOnce) {
  // RCPT looks up the same mailboxes again and again; whatever this
  // instance changes must show in the very next lookup.
  const Domain d = domain("rcpt.test");
  const Mailbox m = mailbox(d, "box", 1000);
  auto look = [&](const std::string& address) {
    auto r = store().findRecipient(address);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::optional<Recipient>();
  };
  ASSERT_TRUE(look("box@rcpt.test"));
  EXPECT_EQ(look("box@rcpt.test")->used_bytes, 0);

  const std::string id = deliverOne(m, 300);
  EXPECT_EQ(look("Box@RCPT.test")->used_bytes, 300);
  ASSERT_FALSE(store().deleteMessage(m.id, id));
  EXPECT_EQ(look("box@rcpt.test")->used_bytes, 0);

  ASSERT_TRUE(store().updateMailbox(m.id, std::nullopt, std::nullopt, std::nullopt, 500).ok());
  EXPECT_EQ(look("box@rcpt.test")->quota_bytes, 500);
  ASSERT_TRUE(store().updateMailbox(m.id, std::nullopt, std::nullopt, false, std::nullopt).ok());
  EXPECT_FALSE(look("box@rcpt.test")->accepts);
  ASSERT_TRUE(store().updateMailbox(m.id, std::nullopt, std::nullopt, true, std::nullopt).ok());
  ASSERT_TRUE(look("box@rcpt.test")->accepts);
  ASSERT_TRUE(store().updateDomain(d.id, std::nullopt, false).ok());
  EXPECT_FALSE(look("box@rcpt.test")->accepts);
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
  ASSERT_TRUE(look("other@renamed.test")->accepts);
  auto second = another();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->updateMailbox(other.id, std::nullopt, std::nullopt, false, std::nullopt).ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (look("other@renamed.test")->accepts && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(look("other@renamed.test")->accepts);
}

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

TEST_P(StoreTest, ReopeningKeepsEverything) {
  const Domain d = domain("keep.test");
  const Mailbox m = mailbox(d, "k");
  const std::string id = deliverOne(m, 42);
  ASSERT_TRUE(store().markRead(m.id, id, true).ok());
  auto token = store().addToken("operator", sha256Hex("secret"));
  ASSERT_TRUE(token.ok());
  ASSERT_FALSE(store().appendAudit({AuditEntry{"", 0, "operator", token->fingerprint, "GET", "/api/v1/me", 200,
                                               "", "yav/0.2.5", 3}}));

  reopen();
  EXPECT_EQ(store().findDomain("KEEP.test")->id, d.id);
  const Mailbox again = reload(m);
  EXPECT_EQ(again.address, "k@keep.test");
  EXPECT_EQ(again.used_bytes, 42);
  auto msg = store().findMessage(m.id, id);
  ASSERT_TRUE(msg.ok());
  EXPECT_TRUE(msg->is_read);
  EXPECT_EQ(*store().rawMessage(m.id, id), std::string(42, 'x'));
  auto found = store().findToken(sha256Hex("secret"));
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ((*found)->id, token->id);
  EXPECT_EQ(store().listAudit(LogFilter{})->total, 1);
  EXPECT_EQ(store().listEmailLog(LogFilter{})->total, 1);
}

TEST_P(StoreTest, Tokens) {
  const std::string hash = sha256Hex("token-one");
  auto t = store().addToken("agent", hash);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(isUUIDv4(t->id));
  EXPECT_EQ(t->hash, hash);
  EXPECT_EQ(t->fingerprint, hash.substr(0, 12));
  auto second = store().addToken("operator", sha256Hex("token-two"));
  ASSERT_TRUE(second.ok());
  auto list = store().listTokens();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, t->id);
  EXPECT_EQ((*list)[1].role, "operator");
  EXPECT_FALSE(*store().findToken(sha256Hex("unknown")));

  ASSERT_FALSE(store().revokeToken(t->fingerprint));
  EXPECT_FALSE(*store().findToken(hash));
  ASSERT_FALSE(store().revokeToken(second->id));
  expectStatus(store().revokeToken(second->id), 404, "token not found");
  EXPECT_TRUE(store().listTokens()->empty());
}

TEST_P(StoreTest, LogsFilterSearchAndPage) {
  std::vector<AuditEntry> audit = {
      {"", 1000, "agent", "abc123abc123", "GET", "/api/v1/mailboxes", 200, "", "yav/0.2.5", 1},
      {"", 2000, "operator", "fff000fff000", "POST", "/api/v1/domains", 201, "ID-ONE", "curl/8", 2},
      {"", 2000, "unauthenticated", "", "GET", "/api/v1/me", 401, "", "Yav/0.2.5 (linux)", 0},
      {"", 3000, "agent", "abc123abc123", "DELETE", "/api/v1/mailboxes/x", 204, "id-two", "yav/0.2.5", 4},
  };
  ASSERT_FALSE(store().appendAudit(audit));
  struct Case {
    std::string name;
    LogFilter filter;
    std::vector<std::string> paths;
    std::int64_t total;
  };
  auto filter = [](auto change) {
    LogFilter f;
    change(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"all, newest first, ties newest inserted first",
       LogFilter{},
       {"/api/v1/mailboxes/x", "/api/v1/me", "/api/v1/domains", "/api/v1/mailboxes"},
       4},
      {"since inclusive", filter([](LogFilter& f) { f.since = 2000; }),
       {"/api/v1/mailboxes/x", "/api/v1/me", "/api/v1/domains"}, 3},
      {"role", filter([](LogFilter& f) { f.kind = "agent"; }), {"/api/v1/mailboxes/x", "/api/v1/mailboxes"}, 2},
      {"search user agent ignoring case", filter([](LogFilter& f) { f.search = "YAV/0.2.5"; }),
       {"/api/v1/mailboxes/x", "/api/v1/me", "/api/v1/mailboxes"}, 3},
      {"search resource id", filter([](LogFilter& f) { f.search = "id-one"; }), {"/api/v1/domains"}, 1},
      {"search token fingerprint", filter([](LogFilter& f) { f.search = "FFF000"; }), {"/api/v1/domains"}, 1},
      {"search method", filter([](LogFilter& f) { f.search = "delete"; }), {"/api/v1/mailboxes/x"}, 1},
      {"search is literal", filter([](LogFilter& f) { f.search = "%"; }), {}, 0},
      {"page", filter([](LogFilter& f) {
         f.limit = 2;
         f.offset = 1;
       }),
       {"/api/v1/me", "/api/v1/domains"}, 4},
      {"combined", filter([](LogFilter& f) {
         f.kind = "agent";
         f.search = "mailboxes";
         f.since = 1500;
       }),
       {"/api/v1/mailboxes/x"}, 1},
  };
  for (const Case& c : cases) {
    auto page = store().listAudit(c.filter);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().text();
    std::vector<std::string> paths;
    for (const AuditEntry& e : page->data) paths.push_back(e.path);
    EXPECT_EQ(paths, c.paths) << c.name;
    EXPECT_EQ(page->total, c.total) << c.name;
  }
  auto first = store().listAudit(LogFilter{});
  EXPECT_EQ(first->data[3].token_id, "abc123abc123");
  EXPECT_EQ(first->data[3].duration_ms, 1);
  EXPECT_EQ(first->data[3].status, 200);
  EXPECT_TRUE(isUUIDv4(first->data[3].id));

  std::vector<EmailLogEntry> email = {
      {"", 1000, "rejected", "rcpt", 550, "5.1.1 no such mailbox", "a@x.test", "nobody@y.test", "", "", 0,
       "198.51.100.1", false},
      {"", 2000, "accepted", "data", 250, "2.0.0 message accepted", "b@x.test", "Alice@Y.test", "mb-1", "msg-1", 9,
       "198.51.100.2", true},
  };
  ASSERT_FALSE(store().appendEmailLog(email));
  struct EmailCase {
    std::string name;
    LogFilter filter;
    std::vector<std::string> to;
  };
  const std::vector<EmailCase> emailCases = {
      {"outcome", filter([](LogFilter& f) { f.kind = "rejected"; }), {"nobody@y.test"}},
      {"recipient ignoring case", filter([](LogFilter& f) { f.search = "alice@y"; }), {"Alice@Y.test"}},
      {"sender", filter([](LogFilter& f) { f.search = "A@X.TEST"; }), {"nobody@y.test"}},
      {"message id", filter([](LogFilter& f) { f.search = "msg-1"; }), {"Alice@Y.test"}},
      {"mailbox id", filter([](LogFilter& f) { f.search = "MB-1"; }), {"Alice@Y.test"}},
      {"remote ip", filter([](LogFilter& f) { f.search = "100.1"; }), {"nobody@y.test"}},
      {"reason", filter([](LogFilter& f) { f.search = "no such"; }), {"nobody@y.test"}},
      {"since", filter([](LogFilter& f) { f.since = 1001; }), {"Alice@Y.test"}},
  };
  for (const EmailCase& c : emailCases) {
    auto page = store().listEmailLog(c.filter);
    ASSERT_TRUE(page.ok()) << c.name;
    std::vector<std::string> to;
    for (const EmailLogEntry& e : page->data) to.push_back(e.envelope_to);
    EXPECT_EQ(to, c.to) << c.name;
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.to.size())) << c.name;
  }
  auto all = store().listEmailLog(LogFilter{});
  ASSERT_EQ(all->data.size(), 2u);
  EXPECT_TRUE(all->data[0].tls);
  EXPECT_EQ(all->data[0].smtp_code, 250);
  EXPECT_EQ(all->data[0].size, 9);
}

TEST_P(StoreTest, PruneLogsByAgeAndByCount) {
  std::vector<AuditEntry> audit;
  std::vector<EmailLogEntry> email;
  for (int i = 1; i <= 10; ++i) {
    audit.push_back(AuditEntry{"", i * 100, "agent", "", "GET", "/p" + std::to_string(i), 200, "", "", 0});
    EmailLogEntry e;
    e.created_at = i * 100;
    e.outcome = "accepted";
    e.envelope_to = "t" + std::to_string(i);
    email.push_back(e);
  }
  ASSERT_FALSE(store().appendAudit(audit));
  ASSERT_FALSE(store().appendEmailLog(email));

  // Age: entries before 300 go.
  ASSERT_FALSE(store().pruneLogs(300, 1000));
  EXPECT_EQ(store().listAudit(LogFilter{})->total, 8);
  EXPECT_EQ(store().listEmailLog(LogFilter{})->total, 8);

  // Count: the newest three of each stay.
  ASSERT_FALSE(store().pruneLogs(0, 3));
  auto kept = store().listAudit(LogFilter{});
  ASSERT_EQ(kept->total, 3);
  EXPECT_EQ(kept->data.back().path, "/p8");
  auto keptEmail = store().listEmailLog(LogFilter{});
  ASSERT_EQ(keptEmail->total, 3);
  EXPECT_EQ(keptEmail->data.front().envelope_to, "t10");
  EXPECT_EQ(keptEmail->data.back().envelope_to, "t8");
}

TEST_P(StoreTest, OverviewCounts) {
  const Domain d = domain("ov.test");
  domain("empty.test");
  const Mailbox a = mailbox(d, "a", 1000);
  const Mailbox b = mailbox(d, "b");
  const std::string first = deliverOne(a, 100);
  deliverOne(a, 200);
  deliverOne(b, 5);
  ASSERT_TRUE(store().markRead(a.id, first, true).ok());
  ASSERT_TRUE(store().deliver({delivery({a}, 900)}, 1 << 20)->at(0).refusal == "quota");
  EmailLogEntry old;
  old.created_at = 10;
  old.outcome = "rejected";
  EmailLogEntry recent = old;
  recent.created_at = nowMicros();
  ASSERT_FALSE(store().appendEmailLog({old, recent}));

  auto o = store().overview(nowMicros() - 60 * 1000000LL);
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->domains, 2);
  EXPECT_EQ(o->mailboxes, 2);
  EXPECT_EQ(o->messages, 3);
  EXPECT_EQ(o->unread, 2);
  EXPECT_EQ(o->used_bytes, 305);
  EXPECT_EQ(o->accepted_24h, 3);
  EXPECT_EQ(o->rejected_24h, 1);
  EXPECT_EQ(o->deferred_24h, 1);
}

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
      threads.emplace_back([&, i] {
        Store& s = i % 2 ? *other : store();
        auto r = s.markRead(m.id, id, true);
        if (r.ok()) read_at[i] = r->read_at;
      });
    }
    for (auto& t : threads) t.join();
  }
  ASSERT_TRUE(read_at[0]);
  for (const auto& at : read_at) EXPECT_EQ(at, read_at[0]);
  EXPECT_EQ(store().findMessage(m.id, id)->read_at, read_at[0]);
  ASSERT_FALSE(other->deleteMessage(m.id, id));
  expectStatus(store().findMessage(m.id, id).error(), 404, "message not found");

  // Concurrent deliveries through both: neither the quota nor the cap is
  // ever exceeded. The cap leaves room for 20 messages of 300 bytes; the
  // quota of `m` for 33.
  const Mailbox big = mailbox(d, "big", 1LL << 40);
  const std::int64_t cap = 33 * 300 + 20 * 300;
  std::atomic<int> failed{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        Store& s = t % 2 ? *other : store();
        for (int i = 0; i < 10; ++i) {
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
        if ((t % 2 ? *other : store()).pruneLogs(0, 5)) ++failed;
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(other->listEmailLog(LogFilter{})->total, 5);
}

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
  for (int i = 0; i < 40; ++i) {
    auto r = store().deliver({delivery({m}, 300)}, kCap);
    ASSERT_TRUE(r.ok()) << r.error().text();
    if ((*r)[0].stored) ids.push_back((*r)[0].message_ids[0]);
  }
  EXPECT_EQ(ids.size(), 33u);  // 100 + 33 * 300 = 10000
  EXPECT_EQ(*store().usedBytes(), kCap);
  auto full = other->deliver({delivery({m}, 1)}, kCap);
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ((*full)[0].refusal, "storage");
  // Room freed through one instance is room for the other.
  ASSERT_FALSE(store().deleteMessage(m.id, ids[0]));
  auto again = other->deliver({delivery({m}, 300)}, kCap);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE((*again)[0].stored);
  EXPECT_EQ(*other->usedBytes(), kCap);
}

TEST_P(StoreTest, InstancesStartingTogetherUpgradeTheSchemaOnce) {
  const std::string target = freshTarget();
  std::vector<std::unique_ptr<Store>> stores(4);
  std::vector<std::string> errors(stores.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stores.size(); ++i) {
      threads.emplace_back([&, i] {
        auto opened = open(target);
        if (opened.ok()) {
          stores[i] = std::move(*opened);
        } else {
          errors[i] = opened.error().text();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  for (std::size_t i = 0; i < stores.size(); ++i) ASSERT_TRUE(stores[i]) << errors[i];
  ASSERT_TRUE(stores[0]->createDomain("once.test").ok());
  for (const auto& s : stores) {
    auto all = s->listDomains();
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 1u);
  }
}

TEST_P(StoreTest, TextOfAnyBytesIsStoredWithoutFailing) {
  // Envelope addresses may carry any 8-bit bytes, decoded headers a NUL.
  const Mailbox m = mailbox(domain("bytes.test"), "b");
  Delivery d = delivery({m}, 10, std::string("a\0b", 3));
  d.envelope_from = "caf\xe9@x.test";
  auto r = store().deliver({d}, 1 << 20);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE((*r)[0].stored);
  auto msg = store().findMessage(m.id, (*r)[0].message_ids[0]);
  ASSERT_TRUE(msg.ok()) << msg.error().text();
  if (postgres()) {
    // PostgreSQL text holds neither: each such byte becomes U+FFFD.
    EXPECT_EQ(msg->envelope_from, "caf\xEF\xBF\xBD@x.test");
    EXPECT_EQ(msg->subject, "a\xEF\xBF\xBD" "b");
  } else {
    EXPECT_EQ(msg->envelope_from, "caf\xe9@x.test");
  }
  // Such an address names no mailbox; looking it up is no failure.
  auto none = store().findRecipient("b\xff@bytes.test");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(*none);
  expectStatus(store().findMailbox("b\xff@bytes.test").error(), 404, "mailbox not found");
}

/// `url` naming database `name` in place of its own.
std::string withDatabase(const std::string& url, const std::string& name) {
  const std::size_t hosts = url.find("://") + 3;
  const std::size_t query = url.find('?', hosts);
  const std::size_t end = std::min(url.find('/', hosts), query);
  return url.substr(0, end) + "/" + name + (query == std::string::npos ? "" : url.substr(query));
}

/// Ends every server process serving database `name`.
void terminateBackends(const std::string& name) {
  admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
        pg::Params().text(name));
}

TEST(PostgresStore, FailsWith503WhileUnreachableAndRecoversByItself) {
  if (postgresUrl().empty()) GTEST_SKIP() << "YAV_TEST_POSTGRES_URL is not set";
  // A database of its own, so that it can refuse connections.
  const std::string db = uniqueName();
  admin("CREATE DATABASE " + db);
  struct Drop {
    std::string db;
    ~Drop() { admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)"); }
  } drop{db};
  auto opened = openPostgresStore(withDatabase(postgresUrl(), db));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Store& store = **opened;
  auto domain = store.createDomain("up.test");
  ASSERT_TRUE(domain.ok());
  auto box = store.createMailbox(domain->id, "a", "", 1 << 20);
  ASSERT_TRUE(box.ok());
  Delivery d;
  d.to.push_back({box->id, box->address});
  d.raw = std::make_shared<const std::string>("Subject: x\r\n\r\nbody\r\n");

  // Connections the server ended while idle are replaced unnoticed.
  terminateBackends(db);
  EXPECT_FALSE(store.ping());
  EXPECT_TRUE(store.findDomain("up.test").ok());

  // While no connection can be made, every call fails with 503.
  admin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
  terminateBackends(db);
  const auto start = std::chrono::steady_clock::now();
  expectStatus(store.ping(), 503, "database unavailable");
  expectStatus(store.deliver({d}, 1 << 20).error(), 503, "database unavailable");
  expectStatus(store.listMessages(box->id, MessageFilter{}).error(), 503, "database unavailable");
  expectStatus(store.findDomain("up.test").error(), 503, "database unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // Once it accepts connections again, everything works without a restart.
  admin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
  EXPECT_FALSE(store.ping());
  auto r = store.deliver({d}, 1 << 20);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE((*r)[0].stored);
  EXPECT_EQ(store.listMessages(box->id, MessageFilter{})->total, 1);
}

// Measurements, not checks: run with --gtest_also_run_disabled_tests.
TEST_P(StoreTest, DISABLED_Benchmark) {
  const Mailbox m = mailbox(domain("bench.test"), "big", 1LL << 40);
  const Mailbox batches = mailbox(domain("bench2.test"), "batches", 1LL << 40);
  const Mailbox small = mailbox(domain("bench3.test"), "small", 1LL << 40);
  {
    std::vector<Delivery> batch;
    for (int k = 0; k < 100; ++k) batch.push_back(delivery({small}, 200, "s", "f", k));
    ASSERT_TRUE(store().deliver(batch, 1LL << 40).ok());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(store().listMessages(small.id, MessageFilter{}).ok());
    std::printf("list first page (50) over 100 messages: %.0f us per call\n",
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 200);
  }
  constexpr int kMessages = 100000;
  constexpr int kPerBatch = 1000;
  for (int i = 0; i < kMessages; i += kPerBatch) {
    std::vector<Delivery> batch;
    for (int k = 0; k < kPerBatch; ++k) batch.push_back(delivery({m}, 200, std::string("s").append(std::to_string(i + k)), "f", i + k));
    ASSERT_TRUE(store().deliver(batch, 1LL << 40).ok());
  }
  auto time = [&](const char* what, const MessageFilter& f, int rounds) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) ASSERT_TRUE(store().listMessages(m.id, f).ok());
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    std::printf("list %s over %d messages: %.0f us per call\n", what, kMessages, us);
  };
  time("first page (50)", MessageFilter{}, 200);
  MessageFilter unread;
  unread.unread = true;
  time("first unread page", unread, 200);
  MessageFilter since;
  since.since = kMessages - 10;
  since.limit = 1;
  time("since, limit 1", since, 200);
  MessageFilter deep;
  deep.offset = 90000;
  time("page at offset 90000", deep, 20);
  MessageFilter subject;
  subject.subject_fold = "s9999";
  time("subject filter (full count)", subject, 5);

  constexpr int kBatches = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatches; ++i) {
    std::vector<Delivery> batch;
    for (int k = 0; k < 64; ++k) batch.push_back(delivery({batches}, 10 * 1024));
    ASSERT_TRUE(store().deliver(batch, 1LL << 40).ok());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("deliver: %.1f batches/s of 64 x 10 KiB (%.0f messages/s, %.1f ms per batch)\n", kBatches / secs,
              kBatches * 64 / secs, secs * 1000 / kBatches);
}

}  // namespace
}  // namespace yav::server

namespace yav::server {
namespace {

/// Overwrites pages `first` to `last` (1-based, 4096 bytes each) of `path`
/// with bytes that are no b-tree page.
void damagePages(const std::string& path, int first, int last) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  for (int page = first; page <= last; ++page) {
    ASSERT_EQ(std::fseek(f, static_cast<long>(page - 1) * 4096, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(noise.data(), 1, noise.size(), f), noise.size());
  }
  std::fclose(f);
}

// A damaged file must not pass for healthy: ping() reports it, from the
// check at start or from the first operation that runs into it, and keeps
// reporting it, so that /healthz takes the instance out of rotation.
TEST(SQLiteStore, DamagedPagesMakePingFail) {
  TempDir dir;
  const std::string path = dir / "yav.db";
  {
    auto opened = openSQLiteStore(path);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    Store& store = **opened;
    auto domain = store.createDomain("d.test");
    ASSERT_TRUE(domain.ok());
    auto box = store.createMailbox(domain->id, "a", "", 1 << 30);
    ASSERT_TRUE(box.ok());
    for (int i = 0; i < 20; ++i) {
      Delivery d;
      d.to.push_back({box->id, box->address});
      d.raw = std::make_shared<const std::string>("Subject: " + std::to_string(i) + "\r\n\r\n" +
                                                  std::string(3000, 'x') + "\r\n");
      ASSERT_TRUE(store.deliver({d}, 1LL << 40).ok());
    }
    EXPECT_FALSE(store.ping());
  }
  damagePages(path, 4, 7);
  auto opened = openSQLiteStore(path);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Store& store = **opened;
  Error ping;
  for (int i = 0; i < 200 && !(ping = store.ping()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(ping);
  EXPECT_NE(ping.text().find("database"), std::string::npos) << ping.text();
  // The store still answers what it can; it stays unhealthy.
  store.listDomains();
  EXPECT_TRUE(store.ping());
}

}  // namespace
}  // namespace yav::server
