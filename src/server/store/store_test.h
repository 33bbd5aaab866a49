#pragma once
// The store's suites run every case against each engine: SQLite always,
// PostgreSQL when YAV_TEST_POSTGRES_URL is set, each test in a database of
// its own. This is their fixture.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "server/store/postgres/db.h"
#include "server/store/store.h"
#include "support/process.h"

namespace yav::server {

/// The PostgreSQL the tests may use, e.g. postgres://user@127.0.0.1:PORT/postgres;
/// "" runs the SQLite engine only.
inline std::string postgresUrl() {
  const char* url = std::getenv("YAV_TEST_POSTGRES_URL");
  return url ? url : "";
}

/// The engines a parameterised suite runs on: SQLite, and PostgreSQL when
/// the tests have one.
inline std::vector<std::string> testEngines() {
  std::vector<std::string> names{"sqlite"};
  if (!postgresUrl().empty()) names.push_back("postgres");
  return names;
}

/// `url` with extra query parameters.
inline std::string withParams(const std::string& url, const std::string& params) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + params;
}

/// A name no other test uses, fit to be an SQL identifier as it is.
inline std::string uniqueName() {
  std::string name = "yav_test_" + newUUID();
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

/// Runs SQL on the test cluster as its administrator; the names in it are
/// the tests' own, any other value is bound.
inline void admin(const std::string& sql, const pg::Params& params = {}) {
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
    auto m = store().createMailbox(d.id, local_part, "", quota, "");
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

  test::TempDir dir_;
  std::string target_;  ///< the SQLite file or the PostgreSQL URL
  std::vector<std::string> schemas_;
  std::unique_ptr<Store> store_;
};

/// A failure of the store: its kind and its exact text.
inline void expectFailure(const Error& e, ErrorKind kind, const std::string& text) {
  ASSERT_TRUE(e) << "expected " << text;
  EXPECT_EQ(e.kind(), kind) << e.text();
  EXPECT_EQ(e.text(), text);
}

/// Names a refusal in a failed expectation.
inline void PrintTo(Refusal r, std::ostream* os) {
  static const char* const kNames[] = {"kNone", "kQuota", "kNamespaceQuota", "kStorage", "kGone", "kBusy"};
  *os << "Refusal::" << kNames[static_cast<int>(r)];
}

}  // namespace yav::server
