// Fault plans against a real sender that queues and retries: Debian's
// postfix, in a private configuration and queue of its own, relays every
// message to the service's SMTP port on loopback and retries every second.
// A plan is set with the client, as a user would; the verdicts come from
// the stored messages, the service's email log and postfix's own log, each
// waited for by polling with generous bounds.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "e2e.h"
#include "support/eventually.h"
#include "support/service.h"

namespace yav::test {
namespace {

using namespace std::chrono_literals;

constexpr char kPostfix[] = "/usr/sbin/postfix";
constexpr char kSender[] = "sender@example.com";
/// A message goes from postfix's queue to the service within a few
/// seconds; the bound leaves room for a loaded machine.
constexpr auto kBound = 120s;

/// Only what a relaying postfix needs: no listener of its own, no local
/// delivery, no DNS, and every deferred message retried after a second.
const char kMaster[] =
    "pickup    unix  n - n 60 1 pickup\n"
    "cleanup   unix  n - n -  0 cleanup\n"
    "qmgr      unix  n - n 300 1 qmgr\n"
    "rewrite   unix  - - n -  - trivial-rewrite\n"
    "bounce    unix  - - n -  0 bounce\n"
    "defer     unix  - - n -  0 bounce\n"
    "trace     unix  - - n -  0 bounce\n"
    "verify    unix  - - n -  1 verify\n"
    "proxymap  unix  - - n -  - proxymap\n"
    "smtp      unix  - - n -  - smtp\n"
    "relay     unix  - - n -  - smtp\n"
    "showq     unix  n - n -  - showq\n"
    "error     unix  - - n -  - error\n"
    "retry     unix  - - n -  - error\n"
    "discard   unix  - - n -  - discard\n"
    "anvil     unix  - - n -  1 anvil\n"
    "scache    unix  - - n -  1 scache\n"
    "postlog   unix-dgram n - n - 1 postlogd\n";

std::string mainCf(const std::string& dir, uint16_t smtpPort) {
  return "compatibility_level = 3.6\n"
         "queue_directory = " + dir + "/queue\n"
         "data_directory = " + dir + "/data\n"
         "maillog_file_prefixes = " + dir + "\n"
         "maillog_file = " + dir + "/maillog\n"
         "myhostname = sender.test\n"
         "mydomain = sender.test\n"
         "myorigin = sender.test\n"
         "mydestination =\n"
         "inet_interfaces = loopback-only\n"
         "inet_protocols = ipv4\n"
         "relayhost = [127.0.0.1]:" + std::to_string(smtpPort) + "\n"
         "smtp_dns_support_level = disabled\n"
         "smtp_tls_security_level = none\n"
         "queue_run_delay = 1s\n"
         "minimal_backoff_time = 1s\n"
         "maximal_backoff_time = 1s\n"
         "alias_maps =\n"
         "alias_database =\n"
         "local_recipient_maps =\n"
         "biff = no\n";
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RealSender : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the real-sender tests run postfix, which needs root (as CI runs them)";
    if (access(kPostfix, X_OK) != 0) GTEST_SKIP() << "postfix is not installed (scripts/deps test installs it)";
    const passwd* owner = getpwnam("postfix");
    ASSERT_NE(owner, nullptr) << "postfix's user is missing";

    service = std::make_unique<Service>();
    api = std::make_unique<Api>(service->origin(), service->operatorToken());
    api->expect(201, "POST", "/api/v1/domains", {{"name", "example.com"}});
    mailbox("sender");

    // postfix's daemons run as its own user, which must reach the queue.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    for (const char* sub : {"conf", "queue", "data"}) ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / "data").c_str(), owner->pw_uid, owner->pw_gid), 0);
    writeFile(dir / "conf/main.cf", mainCf(dir.path(), service->smtpPort()));
    writeFile(dir / "conf/master.cf", kMaster);
    const RunResult started = postfix({"start"});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err << readFile(dir / "maillog");
    running = true;
  }

  void TearDown() override {
    if (running) postfix({"stop"});
  }

  RunResult postfix(std::vector<std::string> args) const {
    RunOptions o;
    o.binary = kPostfix;
    args.insert(args.begin(), {"-c", dir / "conf"});
    return run(args, o);
  }

  /// A mailbox on example.com; returns its ID.
  std::string mailbox(const std::string& localPart) {
    return api->expect(201, "POST", "/api/v1/mailboxes",
                       {{"domain", "example.com"}, {"local_part", localPart}, {"name", ""},
                        {"quota_bytes", 1 << 20}})
        .value("id", "");
  }

  /// Hands one message to postfix, as an application hands it its mail.
  void send(const std::string& to, const std::string& subject) const {
    RunOptions o;
    o.binary = "/usr/sbin/sendmail";
    o.pipe_stdin = true;
    o.stdin_data = "From: " + std::string(kSender) + "\nTo: " + to + "\nSubject: " + subject + "\n\nhello\n";
    const RunResult r = run({"-C", dir / "conf", "-f", kSender, to}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  nlohmann::json messages(const std::string& address) {
    return api->get("/api/v1/mailboxes/" + address + "/messages?limit=200").value("data", nlohmann::json::array());
  }

  nlohmann::json emailLog(const std::string& address) {
    return api->get("/api/v1/email-logs?limit=200&search=" + address).value("data", nlohmann::json::array());
  }

  bool queueEmpty() const {
    RunOptions o;
    o.binary = "/usr/sbin/postqueue";
    return run({"-c", dir / "conf", "-p"}, o).out.find("Mail queue is empty") != std::string::npos;
  }

  std::string maillog() const { return readFile(dir / "maillog"); }

  /// Sets the plan with the client, as a test of an application would.
  void plan(const std::string& address, const std::string& step) const {
    RunOptions o;
    o.home = home.path();
    o.env = {"YAV_URL=" + service->origin(), "YAV_TOKEN=" + service->operatorToken()};
    const RunResult r = run({"mailboxes", "faults", "set", address, "--step", step}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  TempDir dir, home;
  std::unique_ptr<Service> service;
  std::unique_ptr<Api> api;
  bool running = false;
};

// Each row is one mailbox with its plan: the deferrals postfix must log for
// it, whether the message ends up stored (once) or bounced back to the
// sender, and the email log entries the service must have written.
TEST_F(RealSender, RetriesBouncesAndDisconnectsAsAQueueingSenderSeesThem) {
  const struct {
    std::string local, step;
    std::size_t deferrals;  // "status=deferred" lines for the recipient
    bool stored;            // else bounced
    int code;               // of the injected entries in the email log; 0: a dropped line
    std::size_t injected;
  } cases[] = {
      // Without a plan, as a baseline: straight through.
      {"plain", "", 0, true, 0, 0},
      {"retry", "end:reply=451*2", 2, true, 451, 2},
      {"refuse", "end:reply=550", 0, false, 550, 1},
      {"drop", "end:disconnect", 1, true, 0, 1},
  };
  for (const auto& c : cases) mailbox(c.local);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string to = c.local + "@example.com";
    if (!c.step.empty()) {
      ASSERT_NO_FATAL_FAILURE(plan(to, c.step));
    }
    ASSERT_NO_FATAL_FAILURE(send(to, "mail for " + c.local));
    if (c.stored) {
      ASSERT_TRUE(eventually([&] { return !messages(to).empty(); }, kBound, 100ms)) << maillog();
    } else {
      ASSERT_TRUE(eventually([&] { return count(maillog(), "to=<" + to + ">") > 0 &&
                                          count(maillog(), "status=bounced") > 0; },
                             kBound, 100ms))
          << maillog();
    }
    ASSERT_TRUE(eventually([&] { return queueEmpty(); }, kBound, 100ms)) << maillog();
    EXPECT_EQ(messages(to).size(), c.stored ? 1u : 0u) << maillog();

    // postfix's view: one line per attempt for this recipient.
    const std::string log = maillog();
    std::size_t deferred = 0, sent = 0, bounced = 0;
    for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = log.substr(at, nl - at);
      if (line.find("to=<" + to + ">") == std::string::npos) continue;
      deferred += line.find("status=deferred") != std::string::npos;
      sent += line.find("status=sent") != std::string::npos;
      bounced += line.find("status=bounced") != std::string::npos;
    }
    EXPECT_EQ(deferred, c.deferrals) << log;
    EXPECT_EQ(sent, c.stored ? 1u : 0u) << log;
    EXPECT_EQ(bounced, c.stored ? 0u : 1u) << log;

    // The service's view: each injected answer, then the one delivery.
    std::size_t injected = 0, accepted = 0;
    for (const auto& e : emailLog(to)) {
      const std::string reason = e.value("reason", "");
      if (reason.find("fault plan: step 1 of 1") != std::string::npos) {
        ++injected;
        if (c.code != 0) {
          EXPECT_EQ(e.value("smtp_code", 0), c.code) << e.dump();
        }
      }
      accepted += e.value("outcome", "") == "accepted";
    }
    EXPECT_EQ(injected, c.injected) << emailLog(to).dump(1);
    EXPECT_EQ(accepted, c.stored ? 1u : 0u) << emailLog(to).dump(1);
  }
  // postfix's bounce reached the sender, as a real one would.
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : messages(kSender)) {
      if (m.value("subject", "").find("Undelivered Mail") != std::string::npos) return true;
    }
    return false;
  }, kBound, 100ms));
}

}  // namespace
}  // namespace yav::test
