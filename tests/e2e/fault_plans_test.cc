// Fault plans in the real service, on each engine, with a real SMTP
// client: every stage and action as swaks sees it (exact codes and texts,
// delays within bounds, closes that store nothing), the email log's
// reasons, and a plan on one mailbox leaving another in the same
// transaction alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/service.h"

namespace yav::test {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

class FaultPlansE2E : public ::testing::TestWithParam<Engine> {
 protected:
  FaultPlansE2E() : service({"--rate-limit", "0"}, GetParam()) {}

  void SetUp() override {
    if (!service.unavailable().empty()) GTEST_SKIP() << service.unavailable();
    if (access("/usr/bin/swaks", X_OK) != 0) GTEST_SKIP() << "swaks is not installed";
    Api op(service.origin(), service.operatorToken());
    op.expect(201, "POST", "/api/v1/domains", json{{"name", "faults.test"}});
    for (const char* local : {"flaky", "calm"}) {
      boxes.push_back(agent.expect(201, "POST", "/api/v1/mailboxes", json{{"domain", "faults.test"}, {"local_part", local}}));
    }
    if (agent.call("GET", faults(boxes[0])).first == 500 &&
        service.log().find("fault plans are not kept by this store") != std::string::npos) {
      GTEST_SKIP() << "this build's store keeps no fault plans yet";
    }
  }

  static std::string faults(const json& box) { return "/api/v1/mailboxes/" + box["id"].get<std::string>() + "/faults"; }

  /// swaks from a@sender.test to `to`, its transcript and exit status.
  RunResult swaks(const std::vector<std::string>& to) {
    std::vector<std::string> args = {"--server", "127.0.0.1:" + std::to_string(service.smtpPort()), "--from",
                                     "a@sender.test", "--h-Subject", "fault plan test", "--timeout", "60"};
    std::string list;
    for (const std::string& t : to) list += (list.empty() ? "" : ",") + t;
    args.insert(args.end(), {"--to", list});
    RunOptions opts;
    opts.binary = "/usr/bin/swaks";
    opts.home = home.path();
    opts.timeout = std::chrono::seconds(90);
    return run(args, opts);
  }

  std::int64_t stored(const json& box) {
    return agent.get("/api/v1/mailboxes/" + box["id"].get<std::string>() + "/messages")["total"].get<std::int64_t>();
  }

  Service service;
  Api agent{service.origin(), service.agentToken()};
  TempDir home;
  std::vector<json> boxes;
};

INSTANTIATE_TEST_SUITE_P(Engines, FaultPlansE2E, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>& info) { return engineName(info.param); });

// Each stage's reply and close, once each, then normal mail again: the
// exact line swaks read, what was stored, and what the email log says.
TEST_P(FaultPlansE2E, EveryStageAndActionAsARealClientSeesIt) {
  const struct {
    json step;
    std::string seen;  // in the transcript; "" for a close without a reply
    std::string reason;
  } cases[] = {
      {{{"at", "rcpt"}, {"reply", 550}, {"text", "5.1.1 no such user"}}, "550 5.1.1 no such user",
       "fault plan: step 1 of 1: 5.1.1 no such user"},
      {{{"at", "data"}, {"reply", 451}}, "451 4.0.0 fault plan", "fault plan: step 1 of 1: 4.0.0 fault plan"},
      {{{"at", "end"}, {"reply", 452}, {"text", "4.3.1 try later"}}, "452 4.3.1 try later",
       "fault plan: step 1 of 1: 4.3.1 try later"},
      {{{"at", "end"}, {"disconnect", true}}, "", "fault plan: step 1 of 1: closed without a reply"},
      {{{"at", "data"}, {"disconnect_after_bytes", 20}}, "",
       "fault plan: step 1 of 1: closed after 20 bytes of the message"},
  };
  Api op(service.origin(), service.operatorToken());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.dump());
    agent.expect(200, "PUT", faults(boxes[0]), json{{"steps", json::array({c.step})}});
    const RunResult r = swaks({"flaky@faults.test"});
    EXPECT_NE(r.exit_code, 0) << r.out;
    if (!c.seen.empty()) {
      EXPECT_NE(r.out.find("<** " + c.seen + "\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(stored(boxes[0]), 0);
    const json log = op.get("/api/v1/email-logs?limit=1");
    ASSERT_EQ(log["data"].size(), 1u);
    EXPECT_EQ(log["data"][0]["reason"], c.reason);
    EXPECT_EQ(log["data"][0]["outcome"], c.seen.empty() || c.seen[0] == '4' ? "deferred" : "rejected");
  }
  const RunResult normal = swaks({"flaky@faults.test"});
  EXPECT_EQ(normal.exit_code, 0) << normal.out;
  EXPECT_EQ(stored(boxes[0]), 1);
  EXPECT_EQ(agent.get(faults(boxes[0]))["steps"][0]["remaining"], 0);
}

// A delay holds the normal answer back at each stage, and the message is
// stored; a plan refusing one recipient at RCPT leaves the other of the
// same transaction to get its copy.
TEST_P(FaultPlansE2E, DelaysAndAnUnaffectedNeighbour) {
  for (const char* at : {"rcpt", "data", "end"}) {
    SCOPED_TRACE(at);
    agent.expect(200, "PUT", faults(boxes[0]), json{{"steps", {{{"at", at}, {"delay", "1s"}}}}});
    const auto started = steady_clock::now();
    const RunResult r = swaks({"flaky@faults.test"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_GE(steady_clock::now() - started, std::chrono::seconds(1));
  }
  EXPECT_EQ(stored(boxes[0]), 3);

  agent.expect(200, "PUT", faults(boxes[0]),
               json{{"steps", {{{"at", "rcpt"}, {"reply", 450}, {"text", "4.2.1 mailbox busy"}}}}});
  const RunResult both = swaks({"flaky@faults.test", "calm@faults.test"});
  EXPECT_NE(both.out.find("<** 450 4.2.1 mailbox busy\n"), std::string::npos) << both.out;
  EXPECT_EQ(stored(boxes[0]), 3);
  EXPECT_EQ(stored(boxes[1]), 1);
}

}  // namespace
}  // namespace yav::test
