// yav-server facing the open Internet: a supervisor stopping it at any
// moment, clients that try to crowd others out or to exhaust its memory and
// descriptors, a damaged database, and network values that try to pass for
// log fields.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/service.h"
#include "support/socket_util.h"

namespace yav::test {
namespace {

// The listening lines are what a supervisor takes for "ready": SIGTERM from
// that moment on is a clean stop, never death by the signal.
TEST(ServiceExposure, SigtermRightAfterTheListeningLinesStopsCleanly) {
  Service service;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(service.stop(), 0) << "start " << i << ":\n" << service.log();
    service.restart();
  }
  EXPECT_EQ(service.stop(), 0) << service.log();
}

/// The lines of `log` that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    if (log.compare(at, prefix.size(), prefix) == 0) out.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// 8-bit envelope addresses only as UTF-8 in a transaction that declared
// SMTPUTF8, and nothing that hides or reorders text; whatever is accepted
// reaches the log quoted, as one field of one line.
TEST(ServiceExposure, EnvelopeTricksAreRefusedOrLoggedQuoted) {
  Service service;
  struct Case {
    std::string mail;
    int mail_code;
    std::string rcpt;  // sent when MAIL was accepted
    int rcpt_code;
  };
  const std::string forged = R"("a> to=<admin@example.test> size=1 peer=203.0.113.9 tls id=forged"@origin.test)";
  const Case cases[] = {
      {"<j\xc3\xb6rg@b.test>", 553, "", 0},
      {"<a@b\xc3\xbc.test> BODY=8BITMIME", 553, "", 0},
      {"<a\x85@c.test> SMTPUTF8", 501, "", 0},
      {"<a\x9b[2J@c.test>", 501, "", 0},
      {"<a\xc2\x85@c.test> SMTPUTF8", 501, "", 0},
      {"<a\xe2\x80\xa8@c.test> SMTPUTF8", 501, "", 0},
      {"<moc.\xe2\x80\xae@c.test> SMTPUTF8", 501, "", 0},
      {"<a@c.test>", 250, "<n\xc3\xb6@example.test>", 553},
      {"<a@c.test> SMTPUTF8", 250, "<n\xff@example.test>", 501},
      {"<a@c.test> SMTPUTF8", 250, "<n\xe2\x81\xa6@example.test>", 501},
      {"<" + forged + ">", 250, "<nobody@example.test>", 550},
      {"<j\xc3\xb6rg@b.test> SMTPUTF8", 250, "<nobody@example.test>", 550},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mail + " " + c.rcpt);
    SmtpClient client(service.smtpPort());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.command("MAIL FROM:" + c.mail), c.mail_code) << client.lastReply();
    if (!c.rcpt.empty()) {
      EXPECT_EQ(client.command("RCPT TO:" + c.rcpt), c.rcpt_code) << client.lastReply();
    }
  }
  const std::vector<std::string> lines = linesStartingWith(service.log(), "smtp rejected ");
  const std::vector<std::string> want = {
      R"(smtp rejected 550 stage=rcpt from="\"a> to=<admin@example.test> size=1 peer=203.0.113.9 tls id=forged\"@origin.test" to="nobody@example.test" size=0 peer=127.0.0.1)",
      "smtp rejected 550 stage=rcpt from=\"j\xc3\xb6rg@b.test\" to=\"nobody@example.test\" size=0 peer=127.0.0.1",
  };
  EXPECT_EQ(lines, want) << service.log();
}

}  // namespace
}  // namespace yav::test
