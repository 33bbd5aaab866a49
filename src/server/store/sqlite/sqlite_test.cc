#include "server/store/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/process.h"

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
  test::TempDir dir;
  const std::string path = dir / "yav.db";
  {
    auto opened = openSQLiteStore(path);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    Store& store = **opened;
    auto domain = store.createDomain("d.test");
    ASSERT_TRUE(domain.ok());
    auto box = store.createMailbox(domain->id, "a", "", 1 << 30, "");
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
  // The store still answers what it can (whatever a damaged page lets a
  // read find); it stays unhealthy.
  (void)store.listDomains();
  EXPECT_TRUE(store.ping());
}

// One process owns the file, so the reaping of an ended namespace counts
// every row against its bound, not its messages alone: no call ever holds
// the writer for more than `limit` rows.
TEST(SQLiteStore, ReapingCountsEveryRowAgainstItsBound) {
  test::TempDir dir;
  auto opened = openSQLiteStore(dir / "yav.db");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Store& store = **opened;
  auto domain = store.createDomain("d.test");
  auto space = store.createNamespace("", std::nullopt, std::nullopt, std::string(64, 'a'));
  ASSERT_TRUE(domain.ok() && space.ok());
  for (const char* local : {"a", "b"}) {
    auto box = store.createMailbox(domain->id, local, "", 1 << 20, space->space.id);
    ASSERT_TRUE(box.ok()) << box.error().text();
    Delivery d;
    d.to.push_back({box->id, box->address});
    d.raw = std::make_shared<const std::string>("x");
    ASSERT_TRUE(store.deliver({d, d}, 1LL << 40).ok());
  }
  ASSERT_TRUE(store.addNamespaceToken(space->space.id, "read", std::string(64, 'b')).ok());
  ASSERT_FALSE(store.endNamespace(space->space.id));
  // 4 messages, 2 mailboxes, 2 tokens and the namespace: 9 rows, 3 a call.
  std::vector<std::int64_t> deleted;
  for (int i = 0; i < 5; ++i) deleted.push_back(store.reapNamespaces(3)->deleted);
  EXPECT_EQ(deleted, (std::vector<std::int64_t>{3, 3, 3, 0, 0}));
  EXPECT_EQ(*store.usedBytes(), 0);
}

}  // namespace
}  // namespace yav::server
