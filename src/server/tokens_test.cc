/*
 * Puts one token for the whole installation and two scoped to a namespace into a temporary SQLite
 * store, then checks the JSON that listTokensJSON makes of them: its keys, the fingerprint and the
 * access.
 */
#include "server/tokens.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "support/process.h"

namespace yav::server {
namespace {

// `token list` shows a token of the whole installation as it always did,
// and one scoped to a namespace with its namespace and access; never a
// token.
TEST(Tokens, ListShowsEachTokensNamespace) {
  test::TempDir dir;
  auto store = openSQLiteStore(dir / "yav.db");
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto agent = createToken(**store, "agent");
  ASSERT_TRUE(agent.ok()) << agent.error().text();
  EXPECT_TRUE(agent->starts_with("yav_"));
  // The four characters of the prefix leave 43 for the rest of the token.
  EXPECT_EQ(agent->size(), 47u);
  // Creating the namespace also stores a token, listed second with write access; the store is
  // given its hash, not its text.
  auto space = (*store)->createNamespace("run", std::nullopt, std::nullopt, sha256Hex("scoped-secret"));
  ASSERT_TRUE(space.ok()) << space.error().text();
  ASSERT_TRUE((*store)->addNamespaceToken(space->space.id, "read", sha256Hex("reader-secret")).ok());

  auto listed = listTokensJSON(**store);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_EQ(listed->find(*agent), std::string::npos);
  // The ordered parser keeps keys as written, so the comparisons below also pin their order.
  const auto data = nlohmann::ordered_json::parse(*listed)["data"];
  ASSERT_EQ(data.size(), 3u);
  std::vector<std::vector<std::string>> keys;
  for (const auto& t : data) {
    keys.emplace_back();
    for (auto it = t.begin(); it != t.end(); ++it) keys.back().push_back(it.key());
  }
  EXPECT_EQ(keys[0], (std::vector<std::string>{"id", "role", "fingerprint", "created_at"}));
  EXPECT_EQ(keys[1], (std::vector<std::string>{"id", "role", "fingerprint", "created_at", "namespace_id", "access"}));
  EXPECT_EQ(data[0]["fingerprint"], sha256Hex(*agent).substr(0, 12));
  EXPECT_EQ(data[1]["namespace_id"], space->space.id);
  EXPECT_EQ(data[1]["access"], "write");
  EXPECT_EQ(data[2]["access"], "read");
}

}  // namespace
}  // namespace yav::server
