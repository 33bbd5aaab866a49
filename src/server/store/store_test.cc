/*
 * Checks the store's behaviour through one set of cases that runs on each engine in testEngines(),
 * so both engines must agree on results, error kinds and exact error texts. The fixture opens a
 * fresh database before each case, which is why counts and totals can be asserted exactly. Cases
 * seed rows with domain(), mailbox() and deliverOne(), change them through the store and read them
 * back by ID, address or listing. A bare Error is true when it holds a failure, so ASSERT_FALSE
 * around a call such as deleteMailbox() means that it succeeded.
 */
#include "server/store/store_test.h"

#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/sha256.h"

namespace yav::server {
namespace {

// The engine's name becomes the last part of the test's name, as in
// Engines/StoreTest.Tokens/sqlite, so a filter can pick one engine. GoogleTest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::ValuesIn(testEngines()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(StoreTest, DatabaseFilesArePrivate) {
  if (postgres()) GTEST_SKIP() << "no files: the database server keeps the data";
  EXPECT_FALSE(store().ping());
  // The delivery forces a write, so that SQLite's write-ahead files exist when the loop looks at
  // them. The store must stay open until then, because SQLite normally removes both when the last
  // connection closes.
  deliverOne(mailbox(domain("p.test"), "p"), 10);
  for (const std::string& file : {target_, target_ + "-wal", target_ + "-shm"}) {
    EXPECT_EQ(test::modeOf(file), 0600u) << file;
  }
}

TEST_P(StoreTest, DomainsMatchNamesIgnoringCase) {
  const Domain d = domain("Example.COM");
  EXPECT_EQ(d.name, "Example.COM");
  // A domain is found by name or by ID, each in either case, and the spelling it was created with
  // comes back.
  for (const std::string& ref : {std::string("example.com"), std::string("EXAMPLE.COM"), d.id, asciiUpper(d.id)}) {
    auto found = store().findDomain(ref);
    ASSERT_TRUE(found.ok()) << ref;
    EXPECT_EQ(found->id, d.id);
    EXPECT_EQ(found->name, "Example.COM");
  }
  expectFailure(store().createDomain("example.COM").error(), ErrorKind::kConflict, "domain already exists");
  expectFailure(store().findDomain("other.test").error(), ErrorKind::kNotFound, "domain not found");
  expectFailure(store().findDomain(newUUID()).error(), ErrorKind::kNotFound, "domain not found");

  const Domain second = domain("second.test");
  // std::nullopt leaves a field as it is, so this asks for a new name alone. The name differs from
  // the first domain's only in case, which is enough for a conflict.
  expectFailure(store().updateDomain(second.id, std::string("EXAMPLE.com"), std::nullopt).error(), ErrorKind::kConflict,
                "domain already exists");
  // A domain may change the case of its own name.
  auto renamed = store().updateDomain(d.id, std::string("example.com"), false);
  ASSERT_TRUE(renamed.ok()) << renamed.error().text();
  EXPECT_EQ(renamed->name, "example.com");
  EXPECT_FALSE(renamed->enabled);
  expectFailure(store().updateDomain(newUUID(), std::nullopt, true).error(), ErrorKind::kNotFound, "domain not found");

  auto all = store().listDomains();
  ASSERT_TRUE(all.ok());
  // The refused create and the refused rename must have left no extra row behind.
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

  for (const std::string& ref :
       {std::string("alice.smith@example.com"), std::string("ALICE.SMITH@EXAMPLE.COM"), m.id, asciiUpper(m.id)}) {
    auto found = store().findMailbox(ref);
    ASSERT_TRUE(found.ok()) << ref;
    EXPECT_EQ(found->id, m.id);
  }
  struct Missing {
    std::string ref;
  };
  // Near misses: an unknown local part, a known one on the wrong domain, a local part with no
  // domain, an unused ID and an empty reference. Each gives the same error.
  for (const Missing& c : {Missing{"bob@example.com"}, Missing{"alice.smith@other.com"}, Missing{"alice.smith"},
                           Missing{newUUID()}, Missing{""}}) {
    expectFailure(store().findMailbox(c.ref).error(), ErrorKind::kNotFound, "mailbox not found");
  }
  expectFailure(store().createMailbox(d.id, "ALICE.smith", "", 10, "").error(), ErrorKind::kConflict,
                "mailbox already exists");
  expectFailure(store().createMailbox(newUUID(), "x", "", 10, "").error(), ErrorKind::kNotFound, "domain not found");

  // The same local part on another domain is another mailbox.
  const Domain other = domain("other.test");
  const Mailbox same = mailbox(other, "alice.smith");
  const Mailbox bob = mailbox(d, "bob");
  expectFailure(
      store().updateMailbox(bob.id, std::string("alice.SMITH"), std::nullopt, std::nullopt, std::nullopt).error(),
      ErrorKind::kConflict, "mailbox already exists");
  auto updated = store().updateMailbox(bob.id, std::string("Robert"), std::string("Bob's box"), false, 77);
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  EXPECT_EQ(updated->address, "Robert@Example.com");
  EXPECT_EQ(updated->name, "Bob's box");
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(updated->quota_bytes, 77);
  expectFailure(store().findMailbox("bob@example.com").error(), ErrorKind::kNotFound, "mailbox not found");

  auto listed = store().listMailboxes(MailboxFilter{d.id, std::nullopt});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, m.id);
  EXPECT_EQ((*listed)[1].id, bob.id);
  auto everything = store().listMailboxes(MailboxFilter{});
  ASSERT_TRUE(everything.ok());
  ASSERT_EQ(everything->size(), 3u);
  // Without a domain filter, the other domain's mailbox comes between the two of the first domain,
  // so callers can't expect the list to be grouped by domain.
  EXPECT_EQ((*everything)[1].id, same.id);

  ASSERT_FALSE(store().deleteMailbox(bob.id));
  expectFailure(store().deleteMailbox(bob.id), ErrorKind::kNotFound, "mailbox not found");
}

TEST_P(StoreTest, DomainRenameChangesEveryAddress) {
  const Domain d = domain("old.test");
  const Mailbox a = mailbox(d, "a");
  const Mailbox b = mailbox(d, "b");
  ASSERT_TRUE(store().updateDomain(d.id, std::string("New.test"), std::nullopt).ok());
  // Both mailboxes were made before the rename, and the copies held here still carry the old
  // address. reload() looks them up by ID, which the rename leaves alone.
  EXPECT_EQ(reload(a).address, "a@New.test");
  EXPECT_EQ(reload(b).address, "b@New.test");
  EXPECT_TRUE(store().findMailbox("A@new.TEST").ok());
  expectFailure(store().findMailbox("a@old.test").error(), ErrorKind::kNotFound, "mailbox not found");
}

TEST_P(StoreTest, DeleteDomainNeedsCascadeWhenMailboxesRemain) {
  const Domain d = domain("gone.test");
  const Mailbox m = mailbox(d, "a");
  const std::string msg = deliverOne(m, 100);
  const Domain keep = domain("keep.test");
  const Mailbox kept = mailbox(keep, "k");
  deliverOne(kept, 10);

  // The refusal must change nothing: the mailbox is looked up again before the cascade runs.
  expectFailure(store().deleteDomain(d.id, false), ErrorKind::kConflict,
                "domain has mailboxes; delete them or use cascade");
  EXPECT_TRUE(store().findMailbox(m.id).ok());
  ASSERT_FALSE(store().deleteDomain(d.id, true));
  expectFailure(store().findDomain(d.id).error(), ErrorKind::kNotFound, "domain not found");
  expectFailure(store().findMailbox(m.id).error(), ErrorKind::kNotFound, "mailbox not found");
  expectFailure(store().rawMessage(m.id, msg).error(), ErrorKind::kNotFound, "message not found");
  // The totals must drop with the cascade. 100 and 10 bytes were delivered, so 10 bytes in one
  // message of the kept mailbox remain.
  auto o = store().overview(0);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->domains, 1);
  EXPECT_EQ(o->mailboxes, 1);
  EXPECT_EQ(o->messages, 1);
  EXPECT_EQ(o->used_bytes, 10);

  // An empty domain goes without cascade.
  const Domain empty = domain("empty.test");
  EXPECT_FALSE(store().deleteDomain(empty.id, false));
  expectFailure(store().deleteDomain(empty.id, false), ErrorKind::kNotFound, "domain not found");
}

TEST_P(StoreTest, QuotaCannotDropBelowUsage) {
  const Mailbox m = mailbox(domain("q.test"), "q", 1000);
  deliverOne(m, 300);
  // The limit is inclusive: with 300 bytes in use, a quota of 299 is refused and one of exactly
  // 300 is accepted.
  expectFailure(store().updateMailbox(m.id, std::nullopt, std::nullopt, std::nullopt, 299).error(),
                ErrorKind::kConflict, "quota is below current usage");
  auto same = store().updateMailbox(m.id, std::nullopt, std::nullopt, std::nullopt, 300);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->quota_bytes, 300);
  EXPECT_EQ(same->used_bytes, 300);
}

TEST_P(StoreTest, Tokens) {
  const std::string hash = sha256Hex("token-one");
  auto t = store().addToken("agent", hash);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(isUUIDv4(t->id));
  EXPECT_EQ(t->hash, hash);
  // The fingerprint is the first 12 hex digits of the hash, so it can be shown without giving the
  // whole hash away.
  EXPECT_EQ(t->fingerprint, hash.substr(0, 12));
  auto second = store().addToken("operator", sha256Hex("token-two"));
  ASSERT_TRUE(second.ok());
  auto list = store().listTokens();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, t->id);
  EXPECT_EQ((*list)[1].role, "operator");
  // An unknown hash is a successful lookup with an empty result, not an error. The star unwraps
  // the Expected, and the check is on the optional value inside.
  EXPECT_FALSE(*store().findToken(sha256Hex("unknown")));

  // A token can be revoked by its fingerprint or by its ID; one of each is tried here.
  ASSERT_FALSE(store().revokeToken(t->fingerprint));
  EXPECT_FALSE(*store().findToken(hash));
  ASSERT_FALSE(store().revokeToken(second->id));
  expectFailure(store().revokeToken(second->id), ErrorKind::kNotFound, "token not found");
  EXPECT_TRUE(store().listTokens()->empty());
}

TEST_P(StoreTest, ReopeningKeepsEverything) {
  const Domain d = domain("keep.test");
  const Mailbox m = mailbox(d, "k");
  const std::string id = deliverOne(m, 42);
  ASSERT_TRUE(store().markRead(m.id, id, true).ok());
  auto token = store().addToken("operator", sha256Hex("secret"));
  ASSERT_TRUE(token.ok());
  ASSERT_FALSE(store().appendAudit(
      {AuditEntry{"", 0, "operator", token->fingerprint, "GET", "/api/v1/me", 200, "", "yav/0.2.5", 3}}));

  // The first store is closed before the second opens on the same target, so what follows comes
  // from the database and not from memory.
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
  // No call here appends to the email log: its one entry comes from the delivery.
  EXPECT_EQ(store().listEmailLog(LogFilter{})->total, 1);
}

TEST_P(StoreTest, InstancesStartingTogetherUpgradeTheSchemaOnce) {
  // The target is made before the threads start, because freshTarget() changes the fixture's
  // schema list without a lock.
  const std::string target = freshTarget();
  std::vector<std::unique_ptr<Store>> stores(4);
  std::vector<std::string> errors(stores.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stores.size(); ++i) {
      // The index is captured by value since the loop moves on while the thread runs. Each thread
      // writes only its own slot of the two vectors, so they need no lock.
      threads.emplace_back([&, i] {
        auto opened = open(target);
        if (opened.ok()) {
          stores[i] = std::move(*opened);
        } else {
          errors[i] = opened.error().text();
        }
      });
    }
    // All threads must be joined before the main thread reads the slots. The assertions wait until
    // then too, so a failed open is reported with its own error text.
    for (auto& t : threads) t.join();
  }
  for (std::size_t i = 0; i < stores.size(); ++i) ASSERT_TRUE(stores[i]) << errors[i];
  // A domain made through one store must show up in all four, which proves that they share one
  // database.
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
  // The length is given because a string built from the bare literal would end at the NUL.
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
    // The literal is split because a hex escape takes in every hex digit that follows: "\xBDb"
    // would be read as one escape.
    EXPECT_EQ(msg->subject,
              "a\xEF\xBF\xBD"
              "b");
  } else {
    EXPECT_EQ(msg->envelope_from, "caf\xe9@x.test");
  }
  // Such an address names no mailbox; looking it up is no failure.
  auto none = store().findRecipient("b\xff@bytes.test");
  // findRecipient() reports a miss as success with an empty result, while findMailbox() below
  // reports it as a kNotFound error.
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(*none);
  expectFailure(store().findMailbox("b\xff@bytes.test").error(), ErrorKind::kNotFound, "mailbox not found");
}

}  // namespace
}  // namespace yav::server
