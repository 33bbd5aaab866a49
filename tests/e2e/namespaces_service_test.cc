// A namespace's life in the real service, on each engine: its token makes a
// mailbox that gets mail over SMTP; once the namespace is deleted, its
// address is unknown to SMTP, its token is refused, and its rows are gone
// soon after, with the installation's usage exact again.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "support/eventually.h"
#include "support/service.h"

namespace yav::test {
namespace {

using nlohmann::json;

class NamespacesE2E : public ::testing::TestWithParam<Engine> {
 protected:
  NamespacesE2E() : service({"--rate-limit", "0"}, GetParam()) {}
  void SetUp() override {
    if (!service.unavailable().empty()) GTEST_SKIP() << service.unavailable();
  }

  /// One number the database holds now, read beside the running service.
  long long count(const std::string& sql) const {
    if (!service.database().empty()) return std::stoll(postgresQuery(service.database(), sql));
    sqlite3* db = nullptr;
    long long n = -1;
    const std::string path = service.dataDir() + "/yav.db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        n = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
  }

  Service service;
};

std::string message(const std::string& to) {
  return "From: app@sender.test\r\nTo: " + to + "\r\nSubject: Your code\r\n\r\nIt is 428913.\r\n";
}

TEST_P(NamespacesE2E, AnEndedNamespaceIsUnknownToSmtpAndItsRowsGo) {
  Api op(service.origin(), service.operatorToken());
  Api agent(service.origin(), service.agentToken());
  op.expect(201, "POST", "/api/v1/domains", json{{"name", "ns.test"}});
  const json made = agent.expect(201, "POST", "/api/v1/namespaces", json{{"name", "e2e"}, {"expires_in", "1h"}});
  ASSERT_TRUE(made.contains("token")) << made.dump();
  const std::string ns = made["namespace"]["id"];
  Api scoped(service.origin(), made["token"]);
  const json box = scoped.expect(201, "POST", "/api/v1/mailboxes", json{{"domain", "ns.test"}, {"local_part", "run"}});
  ASSERT_EQ(box.value("namespace_id", ""), ns);
  const std::string box_id = box["id"];
  agent.expect(201, "POST", "/api/v1/mailboxes", json{{"domain", "ns.test"}, {"local_part", "keep"}});

  const auto sent = sendMail(service.smtpPort(), "app@sender.test", {"run@ns.test", "keep@ns.test"},
                             message("run@ns.test"));
  ASSERT_EQ(sent.rcpt, (std::vector<int>{250, 250}));
  ASSERT_EQ(sent.data, 250);
  EXPECT_EQ(scoped.get("/api/v1/mailboxes/" + box_id + "/messages")["total"], 1);
  const auto size = static_cast<long long>(message("run@ns.test").size());
  EXPECT_EQ(scoped.get("/api/v1/namespaces/" + ns)["used_bytes"], size);
  const json before = op.get("/api/v1/operator/overview");

  // The run cleans up after itself.
  scoped.expect(204, "DELETE", "/api/v1/namespaces/" + ns);
  {
    SmtpClient smtp(service.smtpPort());
    ASSERT_TRUE(smtp.connected());
    EXPECT_EQ(smtp.command("MAIL FROM:<app@sender.test>"), 250);
    EXPECT_EQ(smtp.command("RCPT TO:<run@ns.test>"), 550);
    EXPECT_EQ(smtp.lastReply().rfind("550 5.1.1 ", 0), 0u) << smtp.lastReply();
    EXPECT_EQ(smtp.command("RCPT TO:<keep@ns.test>"), 250);
  }
  EXPECT_EQ(scoped.call("GET", "/api/v1/me").first, 401);
  agent.expect(404, "GET", "/api/v1/mailboxes/" + box_id);

  // The deletion asked for its rows to go between the next commits.
  const std::string rows = "SELECT (SELECT count(*) FROM messages WHERE mailbox_id = '" + box_id +
                           "') + (SELECT count(*) FROM mailboxes WHERE namespace_id = '" + ns +
                           "') + (SELECT count(*) FROM tokens WHERE namespace_id = '" + ns +
                           "') + (SELECT count(*) FROM namespaces WHERE id = '" + ns + "')";
  EXPECT_TRUE(eventually([&] { return count(rows) == 0; }, std::chrono::seconds(30), std::chrono::milliseconds(50)))
      << "rows left: " << count(rows) << "\n" << service.log();
  const json after = op.get("/api/v1/operator/overview");
  EXPECT_EQ(after["used_bytes"], before["used_bytes"].get<long long>() - size);
  EXPECT_EQ(after["messages"], before["messages"].get<long long>() - 1);
  EXPECT_EQ(after["mailboxes"], before["mailboxes"].get<long long>() - 1);
  // One message, one mailbox, one token and the namespace itself.
  const auto [status, metrics] = op.call("GET", "/metrics");
  EXPECT_EQ(status, 200);
  EXPECT_NE(metrics.find("\nyav_namespace_rows_reaped_total 4\n"), std::string::npos) << metrics;
  // What was not the namespace's stays.
  EXPECT_EQ(count("SELECT count(*) FROM tokens WHERE namespace_id IS NULL"), 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, NamespacesE2E, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>& info) { return engineName(info.param); });

}  // namespace
}  // namespace yav::test
