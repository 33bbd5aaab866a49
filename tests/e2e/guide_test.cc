// The agent guide's examples, run as an agent would run them, against the
// fake service: every command shown must work with this client.

#include <sstream>

#include "e2e.h"

namespace yav::test {
namespace {

/// The shell blocks of the guide, in order.
std::vector<std::string> shellBlocks(const std::string& guide) {
  std::vector<std::string> blocks;
  std::istringstream in(guide);
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "```sh") {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      blocks.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  return blocks;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST_F(E2E, GuideExamplesRunAgainstTheService) {
  const std::string guide = readFile(std::string(YAV_SOURCE_DIR) + "/public/skill.md");
  const auto blocks = shellBlocks(guide);
  ASSERT_GE(blocks.size(), 5u);

  server.setFallback([](const RecordedRequest& r) {
    const std::string path = r.path();
    if (r.method == "DELETE" && !path.ends_with("/messages")) return ScriptedResponse{.status = 204};
    if (path.ends_with("/raw") || path.find("/attachments/") != std::string::npos) {
      return ScriptedResponse{.status = 200, .body = "From: a@b\r\n\r\nhello\r\n"};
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
  // The blocks build on each other (a mailbox made in one is used in the
  // next), so they run as one session.
  int ran = 0;
  std::string script = "set -euo pipefail\n";
  for (const std::string& block : blocks) {
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);) {
      // The installer has its own tests, and the hidden prompt needs a
      // terminal (tested on one elsewhere).
      if (line.starts_with("curl ") || line.find("# hidden prompt") != std::string::npos) continue;
      if (line.starts_with("yav ") || line.find("| yav ") != std::string::npos) ++ran;
      script += line + "\n";
    }
  }
  // Identifiers an agent takes from earlier output.
  for (const char* id : {"MESSAGE_ID", "MESSAGE_UUID", "MAILBOX_UUID", "DOMAIN_UUID"}) {
    script = replaceAll(script, id, kUUID);
  }
  writeFile(work / "guide.sh", script);
  const RunResult r = yav({work / "guide.sh"}, o);
  EXPECT_EQ(r.exit_code, 0) << script << r.err;
  EXPECT_EQ(r.err, "") << script;
  EXPECT_GE(ran, 20);  // the guide teaches most commands by example
  EXPECT_FALSE(server.requests().empty());
}

}  // namespace
}  // namespace yav::test
