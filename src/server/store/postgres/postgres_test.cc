#include "server/store/store_test.h"

#include <chrono>

namespace yav::server {
namespace {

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

TEST(PostgresStore, FailsAsUnavailableWhileUnreachableAndRecoversByItself) {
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
  auto box = store.createMailbox(domain->id, "a", "", 1 << 20, "");
  ASSERT_TRUE(box.ok());
  Delivery d;
  d.to.push_back({box->id, box->address});
  d.raw = std::make_shared<const std::string>("Subject: x\r\n\r\nbody\r\n");

  // Connections the server ended while idle are replaced unnoticed.
  terminateBackends(db);
  EXPECT_FALSE(store.ping());
  EXPECT_TRUE(store.findDomain("up.test").ok());

  // While no connection can be made, every call fails as unavailable (the
  // API answers 503).
  admin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
  terminateBackends(db);
  const auto start = std::chrono::steady_clock::now();
  expectFailure(store.ping(), ErrorKind::kUnavailable, "database unavailable");
  expectFailure(store.deliver({d}, 1 << 20).error(), ErrorKind::kUnavailable, "database unavailable");
  expectFailure(store.listMessages(box->id, MessageFilter{}).error(), ErrorKind::kUnavailable, "database unavailable");
  expectFailure(store.findDomain("up.test").error(), ErrorKind::kUnavailable, "database unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // Once it accepts connections again, everything works without a restart.
  admin("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
  EXPECT_FALSE(store.ping());
  auto r = store.deliver({d}, 1 << 20);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE((*r)[0].stored);
  EXPECT_EQ(store.listMessages(box->id, MessageFilter{})->total, 1);
}

}  // namespace
}  // namespace yav::server
