// The agent guide's examples, run as an agent would run them, against the
// fake service: every command shown must work with this client.

#include "e2e.h"
#include "guide.h"

namespace yav::test {
namespace {

TEST_F(E2E, GuideExamplesRunAgainstTheService) {
  const GuideScript guide = guideScript();
  ASSERT_GE(guide.blocks, 5);

  server.setFallback([](const RecordedRequest& r) {
    const std::string path = r.path();
    if (r.method == "DELETE" && !path.ends_with("/messages")) return ScriptedResponse{.status = 204};
    if (path.ends_with("/raw") || path.find("/attachments/") != std::string::npos) {
      return ScriptedResponse{.status = 200, .body = "From: a@b\r\n\r\nhello\r\n"};
    }
    if (r.method == "POST" && path == "/api/v1/namespaces") {
      return ScriptedResponse::json(201, std::string(R"({"namespace":{"id":")") + kUUID + R"("},"token":"tok-run"})");
    }
    if (r.method == "GET" && path.ends_with("/messages")) {
      return ScriptedResponse::json(200, std::string(R"({"data":[{"id":")") + kUUID2 +
                                             R"("}],"total":1,"limit":1,"offset":0,"has_more":false})");
    }
    return ScriptedResponse::json(200, R"({"ok":"yes"})");
  });

  TempDir work;
  RunOptions o = options();
  o.binary = "/bin/bash";
  o.cwd = work.path();
  o.env.push_back("PATH=" + std::filesystem::path(YAV_BINARY).parent_path().string() + ":/usr/bin:/bin");
  std::string script = guide.text;
  // Identifiers an agent takes from earlier output.
  for (const char* id : {"MESSAGE_ID", "MESSAGE_UUID", "MAILBOX_UUID", "DOMAIN_UUID"}) {
    script = replaceAll(script, id, kUUID);
  }
  writeFile(work / "guide.sh", script);
  const RunResult r = yav({work / "guide.sh"}, o);
  EXPECT_EQ(r.exit_code, 0) << script << r.err;
  EXPECT_EQ(r.err, "") << script;
  EXPECT_GE(guide.yav_commands, 20);  // the guide teaches most commands by example
  EXPECT_FALSE(server.requests().empty());
  // The namespace example runs its commands with the namespace's own token.
  int scoped = 0;
  for (const auto& q : server.requests()) scoped += q.header("Authorization") == "Bearer tok-run";
  EXPECT_EQ(scoped, 3);
}

}  // namespace
}  // namespace yav::test
