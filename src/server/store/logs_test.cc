/*
 * Runs the store through its audit log, its email log and the overview figures, as parameterized
 * tests against the store that the fixture supplies. Entries are appended with fixed times, read
 * back through a LogFilter and compared as ordered lists, so a wrong sort order fails as surely as
 * a wrong match. A page's total counts what the filter matches, not the rows returned. Pruning
 * acts on both logs in one call, and its effect is read back through the same listing calls.
 */
#include "server/store/store_test.h"

#include <string>
#include <vector>

namespace yav::server {
namespace {

TEST_P(StoreTest, LogsFilterSearchAndPage) {
  // The empty first field is the id, which the store fills in on append; the test checks further
  // down that it became a version 4 UUID. Two entries share time 2000, so their order in the list
  // can only come from the order of insertion.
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
  // Starts from a default LogFilter and lets the case change only the fields it is about.
  auto filter = [](auto change) {
    LogFilter f;
    change(f);
    return f;
  };
  // A search looks in several columns at once and ignores case. A lone percent sign must find
  // nothing: taken as a wildcard, it would match all four entries.
  const std::vector<Case> cases = {
      {"all, newest first, ties newest inserted first",
       LogFilter{},
       {"/api/v1/mailboxes/x", "/api/v1/me", "/api/v1/domains", "/api/v1/mailboxes"},
       4},
      {"since inclusive",
       filter([](LogFilter& f) { f.since = 2000; }),
       {"/api/v1/mailboxes/x", "/api/v1/me", "/api/v1/domains"},
       3},
      {"role", filter([](LogFilter& f) { f.kind = "agent"; }), {"/api/v1/mailboxes/x", "/api/v1/mailboxes"}, 2},
      {"search user agent ignoring case",
       filter([](LogFilter& f) { f.search = "YAV/0.2.5"; }),
       {"/api/v1/mailboxes/x", "/api/v1/me", "/api/v1/mailboxes"},
       3},
      {"search resource id", filter([](LogFilter& f) { f.search = "id-one"; }), {"/api/v1/domains"}, 1},
      {"search token fingerprint", filter([](LogFilter& f) { f.search = "FFF000"; }), {"/api/v1/domains"}, 1},
      {"search method", filter([](LogFilter& f) { f.search = "delete"; }), {"/api/v1/mailboxes/x"}, 1},
      {"search is literal", filter([](LogFilter& f) { f.search = "%"; }), {}, 0},
      {"page",
       filter([](LogFilter& f) {
         // Skips the DELETE entry at 3000 and returns the two entries at 2000, while the total
         // stays 4.
         f.limit = 2;
         f.offset = 1;
       }),
       {"/api/v1/me", "/api/v1/domains"},
       4},
      {"combined",
       filter([](LogFilter& f) {
         // Each condition is needed: the role leaves the entries at 1000 and 3000, both of which
         // have "mailboxes" in their path, and only the lower time bound drops the older one.
         f.kind = "agent";
         f.search = "mailboxes";
         f.since = 1500;
       }),
       {"/api/v1/mailboxes/x"},
       1},
  };
  for (const Case& c : cases) {
    auto page = store().listAudit(c.filter);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().text();
    std::vector<std::string> paths;
    for (const AuditEntry& e : page->data) paths.push_back(e.path);
    EXPECT_EQ(paths, c.paths) << c.name;
    EXPECT_EQ(page->total, c.total) << c.name;
  }
  // With the newest first, index 3 is the entry at time 1000, the first of the vector above.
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
  // No total here, because no case sets a limit or an offset; the total must then equal the number
  // of rows.
  struct EmailCase {
    std::string name;
    LogFilter filter;
    std::vector<std::string> to;
  };
  // The two entries differ in each field searched, so every case must find exactly one of them.
  // The sender is written in capitals but stored in small letters, and the time bound of 1001 lies
  // just past the first entry.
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

// Each limit is tried while the other is set so that it removes nothing: first a count of 1000 for
// ten entries, then a time of 0.
TEST_P(StoreTest, PruneLogsByAgeAndByCount) {
  std::vector<AuditEntry> audit;
  std::vector<EmailLogEntry> email;
  // Times run from 100 to 1000. The cutoff of 300 removes the entries at 100 and 200 and keeps the
  // one at exactly 300, which leaves 8 in each log.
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
  // The list is newest first, so the last row is the oldest survivor: of p3 to p10, a count of
  // three keeps p8, p9 and p10.
  EXPECT_EQ(kept->data.back().path, "/p8");
  auto keptEmail = store().listEmailLog(LogFilter{});
  ASSERT_EQ(keptEmail->total, 3);
  EXPECT_EQ(keptEmail->data.front().envelope_to, "t10");
  EXPECT_EQ(keptEmail->data.back().envelope_to, "t8");
}

TEST_P(StoreTest, PruningByCountKeepsTheLastAppendedWhateverTheirTimes) {
  // After a clock stepped back, the entries just appended carry the
  // earliest times; they are still the ones a count keeps.
  std::vector<AuditEntry> audit;
  // The times fall as the entries are appended: p0 at 1000, p1 at 900, p2 at 800, p3 at 700.
  // Pruning by time would keep p0 and p1 instead.
  for (int i = 0; i < 4; ++i) {
    audit.push_back(AuditEntry{"", 1000 - i * 100, "agent", "", "GET", "/p" + std::to_string(i), 200, "", "", 0});
  }
  // One call for each entry, so that the order of appending is set by separate calls.
  for (const AuditEntry& e : audit) ASSERT_FALSE(store().appendAudit({e}));
  ASSERT_FALSE(store().pruneLogs(0, 2));
  auto kept = store().listAudit(LogFilter{});
  ASSERT_TRUE(kept.ok());
  std::vector<std::string> paths;
  for (const AuditEntry& e : kept->data) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/p2", "/p3"}));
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
  // Mailbox a holds 300 of its 1000 bytes, so 900 more do not fit. The refusal is part of the
  // delivery's own result; the call as a whole still succeeds. It is what the overview counts as
  // deferred.
  ASSERT_TRUE(store().deliver({delivery({a}, 900)}, 1 << 20)->at(0).refusal == Refusal::kQuota);
  EmailLogEntry old;
  old.created_at = 10;
  old.outcome = "rejected";
  // A copy of the old entry with only the time changed, so the time alone decides that one of the
  // two rejections is counted.
  EmailLogEntry recent = old;
  recent.created_at = nowMicros();
  ASSERT_FALSE(store().appendEmailLog({old, recent}));

  // The caller chooses the start of the window, here one minute ago. The totals take in everything
  // stored: 100 + 200 + 5 = 305 bytes in three messages, one of them read.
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

}  // namespace
}  // namespace yav::server
