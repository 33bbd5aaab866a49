// A run in a namespace of its own, through the yav executable against the
// real service on both engines: the namespace's token works every usual
// command inside it and sees nothing outside, mail arrives over SMTP, and
// the deletion ends its tokens, mailboxes and addresses at once.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "support/process.h"
#include "support/service.h"

namespace yav::test {
namespace {

using nlohmann::json;

class NamespaceRun : public ::testing::TestWithParam<Engine> {
 protected:
  NamespaceRun() : service({}, GetParam()) {}
  void SetUp() override {
    if (!service.unavailable().empty()) GTEST_SKIP() << service.unavailable();
  }

  TempDir home;
  Service service;

  RunResult yav(const std::string& token, const std::vector<std::string>& args) const {
    RunOptions o;
    o.home = home.path();
    o.env = {"YAV_URL=" + service.origin(), "YAV_TOKEN=" + token};
    return run(args, o);
  }
  /// The JSON a successful command printed.
  static json ok(const RunResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    if (j.is_discarded()) ADD_FAILURE() << "not JSON: " << r.out;
    return j.is_discarded() ? json::object() : j;
  }
  static std::vector<std::string> addresses(const json& list) {
    std::vector<std::string> out;
    for (const json& m : list["data"]) out.push_back(m["address"]);
    return out;
  }
};

TEST_P(NamespaceRun, IsolatedFromStartToDeletion) {
  const std::string agent = service.agentToken();
  ok(yav(service.operatorToken(), {"domains", "create", "example.com"}));
  ok(yav(agent, {"mailboxes", "create", "plain", "--domain", "example.com"}));

  const json created = ok(yav(agent, {"namespaces", "create", "--name", "ci run", "--expires-in", "1h", "--quota", "1MiB"}));
  ASSERT_TRUE(created.contains("namespace") && created.contains("token")) << created;
  const std::string id = created["namespace"]["id"];
  const std::string run = created["token"];
  EXPECT_EQ(created["namespace"]["name"], "ci run");
  EXPECT_EQ(created["namespace"]["quota_bytes"], 1048576);
  EXPECT_TRUE(created["namespace"].contains("expires_at")) << created;

  // The run's token: its mailbox belongs to the namespace, the plain one
  // does not exist for it; the unscoped token sees both.
  const json box = ok(yav(run, {"mailboxes", "create", "box", "--domain", "example.com"}));
  EXPECT_EQ(addresses(ok(yav(run, {"mailboxes", "list"}))), std::vector<std::string>{"box@example.com"});
  const json all = ok(yav(agent, {"mailboxes", "list"}));
  EXPECT_EQ(all["data"].size(), 2u) << all;
  for (const json& m : all["data"]) {
    EXPECT_EQ(m.value("namespace_id", ""), m["address"] == "box@example.com" ? id : "") << m;
  }
  for (const std::vector<std::string>& outside : std::vector<std::vector<std::string>>{
           {"mailboxes", "get", "plain@example.com"},
           {"messages", "list", "plain@example.com"},
           {"mailboxes", "update", "plain@example.com", "--name", "mine"}}) {
    const RunResult r = yav(run, outside);
    EXPECT_EQ(r.exit_code, 5) << outside[0] << " " << outside[1] << ": " << r.err;
    EXPECT_EQ(r.err, "HTTP 404: mailbox not found\n");
  }
  EXPECT_EQ(yav(run, {"namespaces", "create"}).exit_code, 4);
  const json mine = ok(yav(run, {"namespaces", "list"}));
  ASSERT_EQ(mine["data"].size(), 1u) << mine;
  EXPECT_EQ(mine["data"][0]["id"], id);

  // Mail arrives over SMTP as to any mailbox, and counts for the namespace.
  const std::string since = formatRFC3339(std::chrono::system_clock::now(), Fraction::kNone);
  const std::string message = "From: app@app.example\r\nTo: box@example.com\r\nSubject: Your code\r\n\r\n428913\r\n";
  EXPECT_EQ(sendMail(service.smtpPort(), "app@app.example", {"box@example.com"}, message).data, 250);
  const json got = ok(yav(run, {"messages", "wait", "box@example.com", "--since", since, "--timeout", "30s"}));
  EXPECT_EQ(got["subject"], "Your code");
  const json ns = ok(yav(agent, {"namespaces", "get", id}));
  EXPECT_EQ(ns["mailbox_count"], 1);
  EXPECT_EQ(ns["used_bytes"], got["size"]);

  // A read token reads and changes nothing; revoked, it is refused.
  const json reader = ok(yav(run, {"namespaces", "token", id, "--read-only"}));
  EXPECT_EQ(reader["access"], "read");
  const std::string read = reader["token"], readId = reader["id"];
  EXPECT_EQ(addresses(ok(yav(read, {"mailboxes", "list"}))), std::vector<std::string>{"box@example.com"});
  EXPECT_EQ(yav(read, {"mailboxes", "create", "more", "--domain", "example.com"}).exit_code, 4);
  const RunResult tokens = yav(agent, {"namespaces", "tokens", id});
  EXPECT_EQ(ok(tokens)["data"].size(), 2u) << tokens.out;
  EXPECT_EQ(tokens.out.find(run), std::string::npos);
  EXPECT_EQ(tokens.out.find(read), std::string::npos);
  ok(yav(agent, {"namespaces", "revoke", id, readId, "--yes"}));
  EXPECT_EQ(yav(read, {"mailboxes", "list"}).exit_code, 4);

  // The run deletes its own namespace: at once its token is refused, its
  // mailbox gone and its address unknown at SMTP; the plain mailbox stays.
  ok(yav(run, {"namespaces", "delete", id, "--yes"}));
  EXPECT_EQ(yav(run, {"whoami"}).exit_code, 4);
  EXPECT_EQ(yav(agent, {"mailboxes", "get", box["id"].get<std::string>()}).exit_code, 5);
  EXPECT_EQ(yav(agent, {"namespaces", "get", id}).exit_code, 5);
  EXPECT_EQ(sendMail(service.smtpPort(), "app@app.example", {"box@example.com"}, message).rcpt,
            std::vector<int>{550});
  EXPECT_EQ(addresses(ok(yav(agent, {"mailboxes", "list"}))), std::vector<std::string>{"plain@example.com"});
}

INSTANTIATE_TEST_SUITE_P(Engines, NamespaceRun, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>& info) { return engineName(info.param); });

}  // namespace
}  // namespace yav::test
