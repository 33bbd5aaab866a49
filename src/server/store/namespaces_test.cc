/*
 * Checks how a store treats namespaces: groups of mailboxes with their own tokens, an optional
 * byte quota and an optional expiry. The tests take a namespace through its life, from creation
 * and delivery to its end, by deletion or expiry, and then to reaping, which removes the rows that
 * ending leaves behind. Small helpers create namespaces and mailboxes and read usage back, so the
 * tests compare fresh reads of the store with hand-computed byte counts. The tests are
 * parameterised, so the same expectations hold for whatever parameter the fixture is given. A
 * disabled benchmark at the end times delivery, ending and reaping.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/sha256.h"
#include "server/store/store_test.h"

namespace yav::server {
namespace {

// 2^40, far above what these tests write. Passed as the storage cap or as a quota, it keeps that
// limit from causing a refusal, so that a refusal seen must come from the limit under test.
constexpr std::int64_t kLots = 1LL << 40;

/// A token hash no other token has.
std::string freshHash() { return sha256Hex(newUUID()); }

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. On failure
// the test is marked failed but goes on with an empty namespace, so later failures may only be
// consequences of this one.
NewNamespace space(Store& s, std::optional<std::int64_t> quota = std::nullopt, const std::string& name = "") {
  auto n = s.createNamespace(name, std::nullopt, quota, freshHash());
  EXPECT_TRUE(n.ok()) << n.error().text();
  return n.ok() ? *n : NewNamespace{};
}

// The default quota of 1 MiB is larger than the messages the quota tests send, so a mailbox
// refuses for its own sake only where a test passes a smaller one.
Mailbox boxIn(Store& s, const Domain& d, const std::string& local_part, const Namespace& n,
              std::int64_t quota = 1 << 20) {
  auto m = s.createMailbox(d.id, local_part, "", quota, n.id);
  EXPECT_TRUE(m.ok()) << m.error().text();
  return m.ok() ? *m : Mailbox{};
}

// Reads the namespace afresh, since a Namespace in hand keeps the numbers of the moment it was
// returned. A failed read gives -1, which matches no expected usage, so the caller's comparison
// fails too.
std::int64_t usageOf(Store& s, const Namespace& n) {
  auto found = s.findNamespace(n.id);
  EXPECT_TRUE(found.ok()) << found.error().text();
  return found.ok() ? found->used_bytes : -1;
}

// Keeps the order of the list, so comparing the result also checks the order in which the store
// returns mailboxes.
std::vector<std::string> idsOf(const std::vector<Mailbox>& boxes) {
  std::vector<std::string> ids;
  for (const Mailbox& m : boxes) ids.push_back(m.id);
  return ids;
}

/// Ends a namespace as a deletion does, or as its expiry does.
using Ender = std::function<Error(Store&, const std::string&)>;
// Tests loop over both ways so that an expired namespace is held to the same rules as a deleted
// one. The name of each goes into failure messages and into mailbox and domain names, which keeps
// the rounds from colliding.
const std::vector<std::pair<std::string, Ender>> kEnders = {
    {"deleted", [](Store& s, const std::string& id) { return s.endNamespace(id); }},
    {"expired",
     [](Store& s, const std::string& id) {
       // One second in the past, in microseconds. The update itself has to succeed: callers assert
       // that no error comes back, and only later calls find the namespace gone.
       return s.updateNamespace(id, std::nullopt, nowMicros() - 1000000, std::nullopt).error();
     }},
};

TEST_P(StoreTest, NamespacesLiveFromCreationUntilTheyEnd) {
  // One hour ahead in microseconds, so the namespace cannot expire while the test runs.
  const Micros later = nowMicros() + 3600LL * 1000000;
  auto created = store().createNamespace("run 7", later, 5000, freshHash());
  ASSERT_TRUE(created.ok()) << created.error().text();
  const Namespace& n = created->space;
  EXPECT_TRUE(isUUIDv4(n.id));
  EXPECT_EQ(n.name, "run 7");
  EXPECT_GT(n.created_at, 0);
  EXPECT_EQ(n.expires_at, later);
  EXPECT_EQ(n.quota_bytes, 5000);
  EXPECT_EQ(n.used_bytes, 0);
  EXPECT_EQ(created->token.role, "agent");
  EXPECT_EQ(created->token.access, "write");
  EXPECT_EQ(created->token.namespace_id, n.id);

  const NewNamespace plain = space(store());
  EXPECT_EQ(plain.space.expires_at, std::nullopt);
  EXPECT_EQ(plain.space.quota_bytes, std::nullopt);
  auto listed = store().listNamespaces();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  // The list is expected in order of creation.
  EXPECT_EQ((*listed)[0].id, n.id);
  EXPECT_EQ((*listed)[1].id, plain.space.id);

  const Domain d = domain("ns.test");
  const Mailbox a = boxIn(store(), d, "a", n);
  boxIn(store(), d, "b", n);
  deliverOne(a, 300);
  // Ids match regardless of case: the id in capitals must find the same namespace.
  auto found = store().findNamespace(asciiUpper(n.id));
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->name, "run 7");
  EXPECT_EQ(found->mailbox_count, 2);
  EXPECT_EQ(found->used_bytes, 300);

  // An update changes the fields it is given and keeps the others.
  auto renamed = store().updateNamespace(n.id, "run 8", std::nullopt, std::nullopt);
  ASSERT_TRUE(renamed.ok()) << renamed.error().text();
  EXPECT_EQ(renamed->name, "run 8");
  EXPECT_EQ(renamed->expires_at, later);
  EXPECT_EQ(renamed->quota_bytes, 5000);
  // 300 is exactly what the mailboxes hold, the lowest quota that is accepted. The 299 tried below
  // is one byte under usage and is refused as a conflict.
  auto requota = store().updateNamespace(n.id, std::nullopt, later + 1, 300);
  ASSERT_TRUE(requota.ok()) << requota.error().text();
  EXPECT_EQ(requota->quota_bytes, 300);
  EXPECT_EQ(store().findNamespace(n.id)->expires_at, later + 1);
  EXPECT_EQ(store().findNamespace(n.id)->name, "run 8");
  expectFailure(store().updateNamespace(n.id, std::nullopt, std::nullopt, 299).error(), ErrorKind::kConflict,
                "quota is below current usage");

  expectFailure(store().findNamespace(newUUID()).error(), ErrorKind::kNotFound, "namespace not found");
  expectFailure(store().endNamespace(newUUID()), ErrorKind::kNotFound, "namespace not found");
}

TEST_P(StoreTest, AnEndedNamespaceIsFoundByNoCall) {
  const Domain d = domain("end.test");
  for (const auto& [how, end] : kEnders) {
    const NewNamespace n = space(store());
    // A live neighbour, to show that ending one namespace leaves others findable.
    const NewNamespace other = space(store());
    ASSERT_FALSE(end(store(), n.space.id)) << how;
    const std::string id = n.space.id;
    const std::vector<std::pair<std::string, Error>> calls = {
        {"find", store().findNamespace(id).error()},
        {"update", store().updateNamespace(id, "x", std::nullopt, std::nullopt).error()},
        {"end", store().endNamespace(id)},
        {"add token", store().addNamespaceToken(id, "read", freshHash()).error()},
        {"list tokens", store().listNamespaceTokens(id).error()},
        {"revoke token", store().revokeNamespaceToken(id, n.token.id)},
        {"create mailbox", store().createMailbox(d.id, "in-" + how, "", 1000, id).error()},
        {"list mailboxes", store().listMailboxes(MailboxFilter{std::nullopt, id}).error()},
    };
    // The calls have all run by now, while the vector was built. Each must report the namespace
    // itself as missing, even where the token it names had existed, and the rename must not bring
    // an expired namespace back.
    for (const auto& [call, e] : calls) expectFailure(e, ErrorKind::kNotFound, "namespace not found");
    auto listed = store().listNamespaces();
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    for (const Namespace& x : *listed) EXPECT_NE(x.id, id) << how;
    EXPECT_TRUE(store().findNamespace(other.space.id).ok()) << how;
    ASSERT_FALSE(store().endNamespace(other.space.id));
  }
  // An id that never existed gives the same answer as an ended one, so a caller cannot tell the
  // two apart.
  expectFailure(store().createMailbox(d.id, "x", "", 1000, newUUID()).error(), ErrorKind::kNotFound,
                "namespace not found");
}

TEST_P(StoreTest, ScopedTokensAreFoundUntilRevokedOrTheirNamespaceEnds) {
  auto installation = store().addToken("operator", freshHash());
  ASSERT_TRUE(installation.ok());
  // Kept in a variable because the test later looks the token up by this hash, before and after
  // the namespace ends.
  const std::string writeHash = freshHash();
  auto created = store().createNamespace("", std::nullopt, std::nullopt, writeHash);
  ASSERT_TRUE(created.ok()) << created.error().text();
  const Namespace& n = created->space;
  const std::string readHash = freshHash();
  auto reader = store().addNamespaceToken(n.id, "read", readHash);
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  EXPECT_EQ(reader->role, "agent");
  EXPECT_EQ(reader->access, "read");
  EXPECT_EQ(reader->namespace_id, n.id);
  EXPECT_EQ(reader->fingerprint, readHash.substr(0, 12));

  auto tokens = store().listNamespaceTokens(n.id);
  ASSERT_TRUE(tokens.ok()) << tokens.error().text();
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[0].id, created->token.id);
  EXPECT_EQ((*tokens)[0].access, "write");
  EXPECT_EQ((*tokens)[1].id, reader->id);
  EXPECT_EQ((*tokens)[1].access, "read");

  auto byHash = store().findToken(asciiUpper(readHash));
  // Two checks in one: the lookup worked, and it found a token. An unknown hash is a success
  // holding nothing, not an error, which is why the later checks read `*store().findToken(...)` as
  // a yes or no.
  ASSERT_TRUE(byHash.ok() && *byHash);
  EXPECT_EQ((*byHash)->id, reader->id);
  EXPECT_EQ((*byHash)->namespace_id, n.id);
  EXPECT_EQ((*byHash)->access, "read");
  EXPECT_EQ((*store().findToken(installation->hash))->namespace_id, "");

  // A token of another namespace, or of none, is no token of this one.
  const NewNamespace other = space(store());
  // Three ways to miss: a token of another namespace, an installation token without one, and an id
  // nobody has. All get the same error, and none may be revoked through this namespace.
  for (const std::string& id : {other.token.id, installation->id, newUUID()}) {
    expectFailure(store().revokeNamespaceToken(n.id, id), ErrorKind::kNotFound, "token not found");
  }
  ASSERT_FALSE(store().revokeNamespaceToken(n.id, asciiUpper(reader->id)));
  EXPECT_FALSE(*store().findToken(readHash));
  expectFailure(store().revokeNamespaceToken(n.id, reader->id), ErrorKind::kNotFound, "token not found");
  EXPECT_EQ(store().listNamespaceTokens(n.id)->size(), 1u);

  // Shows that the write token outlived the revocation of the read token, so its absence after the
  // next line is due to the namespace's end.
  ASSERT_TRUE(*store().findToken(writeHash));
  ASSERT_FALSE(store().endNamespace(n.id));
  EXPECT_FALSE(*store().findToken(writeHash));
  auto all = store().listTokens();
  ASSERT_TRUE(all.ok()) << all.error().text();
  std::vector<std::string> ids;
  for (const Token& t : *all) ids.push_back(t.id);
  // The full list leaves out tokens of the ended namespace, though no reaping has run, and keeps
  // the installation's and the other namespace's in order of creation.
  EXPECT_EQ(ids, (std::vector<std::string>{installation->id, other.token.id}));
}

TEST_P(StoreTest, MailboxesOfAnEndedNamespaceAreGoneEverywhere) {
  const Domain d = domain("gone.test");
  const Mailbox plain = mailbox(d, "plain");
  for (const auto& [how, end] : kEnders) {
    const NewNamespace n = space(store());
    const Domain own = domain(how + ".test");  // holds only the namespace's mailbox
    const Mailbox m = boxIn(store(), d, "box-" + how, n.space);
    boxIn(store(), own, "alone", n.space);
    const std::string msg = deliverOne(m, 100);
    // This and the next line prove that message and address can be found beforehand; without them
    // the failures below could have another cause.
    ASSERT_TRUE(store().findMessage(m.id, msg).ok()) << how;
    ASSERT_TRUE(*store().findRecipient(m.address)) << how;
    ASSERT_FALSE(end(store(), n.space.id)) << how;

    Expiry everything;
    everything.received_before = kLots;
    const std::vector<std::pair<std::string, Error>> calls = {
        {"find by id", store().findMailbox(m.id).error()},
        {"find by address", store().findMailbox(m.address).error()},
        {"update", store().updateMailbox(m.id, std::nullopt, "x", std::nullopt, std::nullopt).error()},
        {"delete", store().deleteMailbox(m.id)},
        {"list messages", store().listMessages(m.id, MessageFilter{}).error()},
        {"find message", store().findMessage(m.id, msg).error()},
        {"raw message", store().rawMessage(m.id, msg).error()},
        {"mark read", store().markRead(m.id, msg, true).error()},
        {"delete message", store().deleteMessage(m.id, msg)},
        {"purge", store().purgeMailbox(m.id).error()},
        {"expire", store().expireMessages(m.id, everything, 10).error()},
    };
    // Message calls must also say that the mailbox is missing, not the message: the mailbox is
    // looked at first, although the message id was valid a moment ago.
    for (const auto& [call, e] : calls) {
      SCOPED_TRACE(how + ": " + call);
      expectFailure(e, ErrorKind::kNotFound, "mailbox not found");
    }
    EXPECT_FALSE(*store().findRecipient(m.address)) << how;
    // A vanished recipient does not fail the call. The batch succeeds and the refusal stands in
    // that delivery's own result.
    auto r = store().deliver({delivery({m}, 10)}, kLots);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)[0].refusal, Refusal::kGone) << how;
    // Rows left by the previous round are still unreaped here, so in the second round this also
    // checks that two ended namespaces stay hidden together.
    EXPECT_EQ(idsOf(*store().listMailboxes(MailboxFilter{})), std::vector<std::string>{plain.id}) << how;
    EXPECT_EQ(idsOf(*store().listMailboxes(MailboxFilter{d.id, std::nullopt})), std::vector<std::string>{plain.id});

    // Its address stays taken until the rows are reaped; a domain that
    // holds nothing else is empty to a deletion.
    expectFailure(store().createMailbox(d.id, m.local_part, "", 1000, "").error(), ErrorKind::kConflict,
                  "mailbox already exists");
    EXPECT_FALSE(store().deleteDomain(own.id, false)) << how;
  }
}

TEST_P(StoreTest, ABatchNeverTakesANamespacePastItsQuota) {
  const Domain d = domain("q.test");
  const NewNamespace n = space(store(), 1000);
  const Mailbox a = boxIn(store(), d, "a", n.space);
  const Mailbox b = boxIn(store(), d, "b", n.space);
  const Mailbox outside = mailbox(d, "outside");
  // a's third message fills the namespace to 900; a fourth does not fit,
  // b's 100 bytes do, and the mailbox outside it counts for nothing there.
  std::vector<Delivery> batch;
  for (int i = 0; i < 4; ++i) batch.push_back(delivery({a}, 300));
  batch.push_back(delivery({b}, 100));
  // Five times the namespace's quota, yet accepted, because this mailbox has no namespace. If it
  // were counted, the usage of 1000 expected below would be wrong.
  batch.push_back(delivery({outside}, 5000));
  // One byte too many: 900 + 100 already made exactly 1000. Usage has to be tracked within the
  // batch, since before the batch the namespace was empty and each message would fit on its own.
  batch.push_back(delivery({b}, 1));
  auto r = store().deliver(batch, kLots);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::vector<Refusal> refusals;
  for (const DeliveryResult& x : *r) refusals.push_back(x.refusal);
  EXPECT_EQ(refusals, (std::vector<Refusal>{Refusal::kNone, Refusal::kNone, Refusal::kNone, Refusal::kNamespaceQuota,
                                            Refusal::kNone, Refusal::kNone, Refusal::kNamespaceQuota}));
  EXPECT_EQ(usageOf(store(), n.space), 1000);
  EXPECT_EQ(reload(a).used_bytes, 900);
  EXPECT_EQ(reload(b).used_bytes, 100);
  const auto log = emailLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].outcome, "deferred");
  // 452 and 4.2.2 are temporary codes in SMTP, so a sending server may try again later: a full
  // namespace defers mail instead of rejecting it for good.
  EXPECT_EQ(log[0].smtp_code, 452);
  EXPECT_EQ(log[0].reason, "4.2.2 namespace full");

  auto full = store().findRecipient(b.address);
  ASSERT_TRUE(full.ok() && *full);
  EXPECT_EQ((*full)->namespace_id, n.space.id);
  // No room left is 0, while a mailbox outside any namespace has no value at all, meaning no such
  // limit. Treating the two alike would either block or unbound deliveries.
  EXPECT_EQ((*full)->namespace_room, 0);
  EXPECT_EQ((*store().findRecipient(outside.address))->namespace_room, std::nullopt);
  EXPECT_EQ((*store().findRecipient(outside.address))->namespace_id, "");
}

TEST_P(StoreTest, ADeliveryCountsAllItsCopiesAgainstTheNamespace) {
  const Domain d = domain("copies.test");
  const NewNamespace n = space(store(), 500);
  const Mailbox a = boxIn(store(), d, "a", n.space);
  const Mailbox b = boxIn(store(), d, "b", n.space);
  const Mailbox small = boxIn(store(), d, "small", n.space, 100);
  const NewNamespace roomy = space(store());  // no quota of its own
  const Mailbox c = boxIn(store(), d, "c", roomy.space);
  struct Case {
    std::string name;
    std::vector<Mailbox> to;
    std::size_t size;
    std::int64_t cap;
    Refusal refusal;
  };
  // The cases share one store, so order matters: the last one fills the first namespace to 2 x 250
  // = 500 and would make an earlier place spoil the others. In the first two, 300 bytes fit once
  // but 2 x 300 = 600 do not. The two precedence cases break two limits at once, 600 against 100
  // and 500, then 600 against 500 and 10, to fix which refusal is reported.
  const std::vector<Case> cases = {
      {"copies into two mailboxes", {a, b}, 300, kLots, Refusal::kNamespaceQuota},
      {"two copies into one mailbox", {a, a}, 300, kLots, Refusal::kNamespaceQuota},
      {"a full mailbox outranks it", {small}, 600, kLots, Refusal::kQuota},
      {"it outranks the storage cap", {a}, 600, 10, Refusal::kNamespaceQuota},
      {"a namespace without quota", {c, c}, 4000, kLots, Refusal::kNone},
      {"exactly at the quota", {a, b}, 250, kLots, Refusal::kNone},
  };
  for (const Case& x : cases) {
    auto r = store().deliver({delivery(x.to, x.size)}, x.cap);
    ASSERT_TRUE(r.ok()) << x.name << ": " << r.error().text();
    EXPECT_EQ((*r)[0].refusal, x.refusal) << x.name;
    EXPECT_EQ((*r)[0].stored, x.refusal == Refusal::kNone) << x.name;
  }
  // Exactly the last case's bytes: the refused deliveries stored nothing, not even the one copy
  // that would have fitted.
  EXPECT_EQ(usageOf(store(), n.space), 500);
  EXPECT_EQ(usageOf(store(), roomy.space), 8000);
}

TEST_P(StoreTest, NamespaceUsageFollowsEveryChangeOfItsMailboxes) {
  const Domain d = domain("use.test");
  const Domain doomed = domain("doomed.test");
  const NewNamespace n = space(store());
  const NewNamespace other = space(store());
  const Mailbox a = boxIn(store(), d, "a", n.space);
  const Mailbox b = boxIn(store(), d, "b", n.space);
  const Mailbox c = boxIn(store(), doomed, "c", n.space);
  const Mailbox o = boxIn(store(), doomed, "o", other.space);
  const Mailbox plain = mailbox(doomed, "plain");
  // Set by the first step and read by the second through a reference capture, so the steps must
  // run in the order listed.
  std::string first;
  Expiry oldest;
  oldest.received_before = 2000;
  // Each step gives the usage expected afterwards in both namespaces. Deliveries: 100 + 10 + 20 in
  // a, 200 + 40 in b and 200 in c make 570, with 200 in o for the other. Then 100 is deleted,
  // leaving 470; the 10 received at 1500 expires before 2000, leaving 460; purging b takes 240,
  // leaving 220; deleting a takes its last 20, leaving c's 200, which goes with its domain.
  const std::vector<std::tuple<std::string, std::function<Error()>, std::int64_t, std::int64_t>> steps = {
      {"deliveries",
       [&] {
         first = deliverOne(a, 100);
         deliverOne(a, 10, "s", "f", 1500);
         deliverOne(a, 20, "s", "f", 3000);
         return store().deliver({delivery({b, c, o, plain}, 200), delivery({b}, 40)}, kLots).error();
       },
       570, 200},
      {"message deleted", [&] { return store().deleteMessage(a.id, first); }, 470, 200},
      {"messages expired", [&] { return store().expireMessages(a.id, oldest, 10).error(); }, 460, 200},
      {"mailbox purged", [&] { return store().purgeMailbox(b.id).error(); }, 220, 200},
      {"mailbox deleted", [&] { return store().deleteMailbox(a.id); }, 200, 200},
      {"domain deleted with its mailboxes", [&] { return store().deleteDomain(doomed.id, true); }, 0, 0},
  };
  for (const auto& [name, change, used, otherUsed] : steps) {
    ASSERT_FALSE(change()) << name;
    EXPECT_EQ(usageOf(store(), n.space), used) << name;
    EXPECT_EQ(usageOf(store(), other.space), otherUsed) << name;
  }
  EXPECT_EQ(*store().usedBytes(), 0);
}

TEST_P(StoreTest, ReapingDeletesEndedNamespacesInBoundedCalls) {
  const Domain d = domain("reap.test");
  const Mailbox plain = mailbox(d, "plain");
  const NewNamespace live = space(store());
  const Mailbox kept = boxIn(store(), d, "kept", live.space);
  deliverOne(plain, 7);
  const std::string keptMessage = deliverOne(kept, 11);

  // Two ended namespaces: 5 messages of 100 bytes (one read) in 2
  // mailboxes and 2 tokens; an empty mailbox and 1 token.
  const NewNamespace big = space(store(), 10000);
  const Mailbox x = boxIn(store(), d, "x", big.space);
  const Mailbox y = boxIn(store(), d, "y", big.space);
  ASSERT_TRUE(store().addNamespaceToken(big.space.id, "read", freshHash()).ok());
  for (int i = 0; i < 3; ++i) deliverOne(x, 100);
  ASSERT_TRUE(store().markRead(y.id, deliverOne(y, 100), true).ok());
  deliverOne(y, 100);
  const NewNamespace small = space(store());
  const Mailbox z = boxIn(store(), d, "z", small.space);
  ASSERT_FALSE(store().endNamespace(big.space.id));
  ASSERT_FALSE(store().endNamespace(small.space.id));
  // 7 + 11 bytes in live mailboxes and 5 x 100 in the ended namespace.
  EXPECT_EQ(*store().usedBytes(), 518);  // until reaped, they count

  constexpr std::int64_t kLimit = 2;
  std::int64_t deleted = 0;
  std::int64_t calls = 0;
  std::int64_t messages = store().overview(0)->messages;
  for (;;) {
    auto r = store().reapNamespaces(kLimit);
    ASSERT_TRUE(r.ok()) << r.error().text();
    deleted += r->deleted;
    ++calls;
    // Between calls the counters agree with each other: what is left of the
    // ended namespaces is 100 bytes a message, one of them read.
    const Overview o = *store().overview(0);
    // One call may not remove more messages than its limit, which keeps each call's work small
    // however large the namespace is.
    EXPECT_LE(messages - o.messages, kLimit);
    messages = o.messages;
    // The 2 live messages hold 18 bytes. With 5 messages left in total, for example, 18 + 100 x 3
    // = 318 bytes must be in use, so rows and byte counter have to change together.
    EXPECT_EQ(*store().usedBytes(), 18 + 100 * (o.messages - 2));
    if (calls == 1) {
      EXPECT_GE(r->waiting, 1);  // the one with messages left, at least
    }
    // A call that deletes fewer rows than its limit has run out of work, so the loop ends there. A
    // full call says nothing about what is left and must be followed by another.
    if (r->deleted < kLimit) {
      EXPECT_EQ(r->waiting, 0);
      break;
    }
    ASSERT_LT(calls, 50) << "reaping does not end";
  }
  // 5 messages, 3 mailboxes, 3 tokens and 2 namespaces.
  EXPECT_EQ(deleted, 13);
  EXPECT_GE(calls, 3);  // 5 messages, at most 2 a call
  const Overview o = *store().overview(0);
  EXPECT_EQ(o.messages, 2);
  EXPECT_EQ(o.unread, 2);
  EXPECT_EQ(o.mailboxes, 2);
  EXPECT_EQ(*store().usedBytes(), 18);
  EXPECT_EQ(usageOf(store(), live.space), 11);
  EXPECT_TRUE(store().findMessage(kept.id, keptMessage).ok());

  // Their tokens' rows are gone, and their addresses free again.
  for (const std::string& id : {big.token.id, small.token.id}) {
    expectFailure(store().revokeToken(id), ErrorKind::kNotFound, "token not found");
  }
  // Creating them again would be a conflict if the old rows still held the addresses.
  for (const Mailbox& m : {x, y, z}) EXPECT_TRUE(store().createMailbox(d.id, m.local_part, "", 10, "").ok());
  EXPECT_EQ(store().reapNamespaces(kLimit)->deleted, 0);
}

TEST_P(StoreTest, MailboxListsFilterByNamespace) {
  const Domain d1 = domain("one.test");
  const Domain d2 = domain("two.test");
  const NewNamespace n1 = space(store());
  const NewNamespace n2 = space(store());
  const Mailbox a = boxIn(store(), d1, "a", n1.space);
  const Mailbox b = boxIn(store(), d2, "b", n1.space);
  const Mailbox c = boxIn(store(), d1, "c", n2.space);
  const Mailbox p = mailbox(d1, "p");
  EXPECT_EQ(a.namespace_id, n1.space.id);
  EXPECT_EQ(p.namespace_id, "");
  EXPECT_EQ(reload(c).namespace_id, n2.space.id);

  struct Case {
    std::string name;
    MailboxFilter filter;
    std::vector<std::string> ids;
  };
  // An empty filter lists all mailboxes, and two filters must both match. When domain and
  // namespace exist but share no mailbox, the answer is an empty list; only an unknown id, tried
  // below, is an error.
  const std::vector<Case> cases = {
      {"all", {}, {a.id, b.id, c.id, p.id}},
      {"one namespace", {std::nullopt, n1.space.id}, {a.id, b.id}},
      {"in capitals", {std::nullopt, asciiUpper(n2.space.id)}, {c.id}},
      {"a domain", {d1.id, std::nullopt}, {a.id, c.id, p.id}},
      {"a domain and a namespace", {d1.id, n1.space.id}, {a.id}},
      {"a namespace on no mailbox of the domain", {d2.id, n2.space.id}, {}},
  };
  for (const Case& x : cases) {
    auto listed = store().listMailboxes(x.filter);
    ASSERT_TRUE(listed.ok()) << x.name << ": " << listed.error().text();
    EXPECT_EQ(idsOf(*listed), x.ids) << x.name;
    for (const Mailbox& m : *listed) EXPECT_EQ(m.namespace_id, reload(m).namespace_id) << x.name;
  }
  expectFailure(store().listMailboxes(MailboxFilter{std::nullopt, newUUID()}).error(), ErrorKind::kNotFound,
                "namespace not found");
  expectFailure(store().listMailboxes(MailboxFilter{newUUID(), n1.space.id}).error(), ErrorKind::kNotFound,
                "domain not found");
}

// Measurements, not checks: run with --gtest_also_run_disabled_tests.
TEST_P(StoreTest, DISABLED_NamespaceBenchmark) {
  using Clock = std::chrono::steady_clock;
  const Domain d = domain("nsbench.test");
  // Has a quota, though an unreachable one, so that the timing includes the work of checking it.
  const NewNamespace n = space(store(), kLots);
  const Mailbox plain = mailbox(d, "plain", kLots);
  const Mailbox inside = boxIn(store(), d, "inside", n.space, kLots);
  // Rounds alternate between the two; the median of each kind, since a
  // WAL checkpoint lands on every fourth batch or so, whichever it is.
  constexpr int kRounds = 40;
  std::vector<double> ms[2];
  for (int i = 0; i < 2 * kRounds; ++i) {
    std::vector<Delivery> batch;
    // Built before the clock starts, so only the delivery is timed. Odd rounds go into the
    // namespace and even ones to the plain mailbox, matching the index into `ms`.
    for (int k = 0; k < 64; ++k) batch.push_back(delivery({i % 2 ? inside : plain}, 10 * 1024));
    const auto start = Clock::now();
    ASSERT_TRUE(store().deliver(batch, kLots).ok());
    ms[i % 2].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Sorted so that the middle can be read by index: element 20 of 40, the upper of the two middle
  // values. The ratio is plain over namespace, so below 1 means the namespace is slower.
  for (auto& v : ms) std::sort(v.begin(), v.end());
  std::printf("deliver 64 x 10 KiB, median: %.2f ms per batch plain, %.2f ms in a namespace with a quota "
              "(ratio %.3f)\n",
              ms[0][kRounds / 2], ms[1][kRounds / 2], ms[0][kRounds / 2] / ms[1][kRounds / 2]);

  const NewNamespace doomed = space(store());
  std::vector<Mailbox> boxes;
  for (int i = 0; i < 100; ++i) boxes.push_back(boxIn(store(), d, "m" + std::to_string(i), doomed.space, kLots));
  for (int i = 0; i < 100; ++i) {
    std::vector<Delivery> batch;
    for (int k = 0; k < 100; ++k) batch.push_back(delivery({boxes[static_cast<std::size_t>(i)]}, 1024));
    ASSERT_TRUE(store().deliver(batch, kLots).ok());
  }
  auto start = Clock::now();
  // Timed apart from reaping, because ending only hides the namespace while its rows wait to be
  // deleted.
  ASSERT_FALSE(store().endNamespace(doomed.space.id));
  const double end_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  start = Clock::now();
  int calls = 0;
  for (;;) {
    // With 10000 messages, 100 mailboxes, a token and the namespace, 10102 rows at 1000 a call
    // need at least 11 calls.
    auto r = store().reapNamespaces(1000);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ++calls;
    if (r->deleted < 1000) break;
  }
  const double reap_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("namespace of 100 mailboxes and 10000 messages: ended in %.1f ms, reaped in %.0f ms (%d calls of "
              "1000 rows, %.1f ms each)\n",
              end_ms, reap_ms, calls, reap_ms / calls);
}

}  // namespace
}  // namespace yav::server
