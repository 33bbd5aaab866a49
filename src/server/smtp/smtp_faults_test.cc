// What the session does with a backend's answers that a fault plan made:
// replies in place of the normal ones, delays before them, and closes
// without them (also in the middle of the data).

#include <chrono>

#include "server/smtp/smtp_server_test.h"

namespace yav::server {
namespace {

using namespace smtp_test;
using std::chrono::steady_clock;

/// A delay before the normal answer (at DATA the backend's answer is the
/// 354 itself).
SmtpReply after(std::chrono::milliseconds delay) {
  SmtpReply r{354, ""};
  r.delay = delay;
  return r;
}

SmtpReply closing() {
  SmtpReply r{0, ""};
  r.disconnect = true;
  return r;
}

SmtpReply cutAfter(std::int64_t bytes) {
  SmtpReply r{354, ""};
  r.disconnect_after_bytes = bytes;
  return r;
}

const std::string kHello = "EHLO c.test\r\nMAIL FROM:<a@b.test>\r\n";
const std::string kMessage = "Subject: t\r\n\r\n" + std::string(200, 'm') + "\r\n.\r\n";

class SmtpFaultsTest : public SmtpServerTest {
 protected:
  void plan(std::deque<SmtpReply> rcpt, std::deque<SmtpReply> data, std::deque<SmtpReply> end) {
    backend_.change([&] {
      backend_.planned = {"x@y.test"};
      backend_.rcpt_plays = std::move(rcpt);
      backend_.data_plays = std::move(data);
      backend_.end_plays = std::move(end);
    });
  }
};

// Each stage's answers, byte for byte on the wire; what is refused or cut
// stores nothing, and a recipient without a plan in the same transaction
// is taken as ever.
TEST_F(SmtpFaultsTest, AnswersInPlaceOfTheNormalOnes) {
  startServer();
  struct Case {
    std::string name;
    std::deque<SmtpReply> rcpt, data, end;
    std::vector<std::pair<std::string, std::string>> dialogue;  // sent, then exactly the replies
    bool closed;       // by the server, without another word
    std::size_t stored;
  };
  const std::vector<Case> cases = {
      {"rcpt reply",
       {{451, "4.7.1 try again later"}},
       {},
       {},
       {{"RCPT TO:<x@y.test>\r\nRCPT TO:<z@y.test>\r\nDATA\r\n",
         "451 4.7.1 try again later\r\n250 2.1.5 Recipient OK\r\n354 End data with <CR><LF>.<CR><LF>\r\n"},
        {kMessage, "250 2.0.0 Ok: stored\r\n"}},
       false,
       1},
      {"data reply",
       {},
       {{554, "5.0.0 not now"}},
       {},
       {{"RCPT TO:<x@y.test>\r\nDATA\r\n", "250 2.1.5 Recipient OK\r\n554 5.0.0 not now\r\n"},
        {"DATA\r\n", "503 5.5.1 Need MAIL command\r\n"}},
       false,
       0},
      {"end reply",
       {},
       {},
       {{550, "5.7.1 refused by plan"}},
       {{"RCPT TO:<x@y.test>\r\nDATA\r\n", "250 2.1.5 Recipient OK\r\n354 End data with <CR><LF>.<CR><LF>\r\n"},
        {kMessage, "550 5.7.1 refused by plan\r\n"},
        {"MAIL FROM:<a@b.test>\r\n", "250 2.1.0 Sender OK\r\n"}},
       false,
       0},
      {"end disconnect",
       {},
       {},
       {closing()},
       {{"RCPT TO:<x@y.test>\r\nDATA\r\n", "250 2.1.5 Recipient OK\r\n354 End data with <CR><LF>.<CR><LF>\r\n"},
        {kMessage, ""}},
       true,
       0},
      {"cut after 10 bytes",
       {},
       {cutAfter(10)},
       {},
       {{"RCPT TO:<x@y.test>\r\nDATA\r\n", "250 2.1.5 Recipient OK\r\n354 End data with <CR><LF>.<CR><LF>\r\n"},
        {kMessage, ""}},
       true,
       0},
      {"cut at once",
       {},
       {cutAfter(0)},
       {},
       {{"RCPT TO:<x@y.test>\r\nDATA\r\n", "250 2.1.5 Recipient OK\r\n354 End data with <CR><LF>.<CR><LF>\r\n"}},
       true,
       0},
      {"cut beyond the message's end",
       {},
       {cutAfter(100000)},
       {},
       {{"RCPT TO:<x@y.test>\r\nDATA\r\n", "250 2.1.5 Recipient OK\r\n354 End data with <CR><LF>.<CR><LF>\r\n"},
        {kMessage, ""}},
       true,
       0},
  };
  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan(c.rcpt, c.data, c.end);
    Client client(port_);
    ASSERT_EQ(client.reply().substr(0, 3), "220");
    ASSERT_TRUE(client.send(kHello));
    ASSERT_EQ(client.reply().substr(0, 4), "250-");
    ASSERT_EQ(client.reply(), "250 2.1.0 Sender OK\r\n");
    for (const auto& [sent, replies] : c.dialogue) {
      ASSERT_TRUE(client.send(sent));
      std::string got;
      while (got.size() < replies.size()) {
        const std::string r = client.reply();
        if (r.empty()) break;
        got += r;
      }
      EXPECT_EQ(got, replies);
    }
    if (c.closed) {
      EXPECT_TRUE(client.closedByServer());
    }
    stored += c.stored;
    EXPECT_EQ(backend_.deliveries().size(), stored);
  }
  // A session is counted once it is gone, a moment after its connection.
  std::uint64_t by_plan = 0;
  for (int i = 0; i < 1000 && by_plan < 4; ++i) {
    for (const auto& [how, n] : server_->endedSessions()) {
      if (how == "fault_plan") by_plan = n;
    }
    if (by_plan < 4) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(by_plan, 4u);
}

// A delay holds the answer back at every stage, and the replies of a
// pipelined batch still come in order; at the end the message is stored.
TEST_F(SmtpFaultsTest, DelaysHoldTheNormalAnswerBack) {
  startServer();
  constexpr auto kDelay = 300ms;
  struct Case {
    std::string name;
    std::deque<SmtpReply> rcpt, data, end;
  };
  const std::vector<Case> cases = {
      {"rcpt", {after(kDelay)}, {}, {}},
      {"data", {}, {after(kDelay)}, {}},
      {"end", {}, {}, {after(kDelay)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan(c.rcpt, c.data, c.end);
    Client client(port_);
    ASSERT_EQ(client.reply().substr(0, 3), "220");
    ASSERT_TRUE(client.send(kHello));
    client.reply();
    ASSERT_EQ(client.reply(), "250 2.1.0 Sender OK\r\n");
    const auto started = steady_clock::now();
    ASSERT_TRUE(client.send("RCPT TO:<x@y.test>\r\nRCPT TO:<z@y.test>\r\nDATA\r\n"));
    std::string replies;
    for (int i = 0; i < 3; ++i) replies += client.reply();
    EXPECT_EQ(replies,
              "250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n354 End data with <CR><LF>.<CR><LF>\r\n");
    ASSERT_TRUE(client.send(kMessage));
    EXPECT_EQ(client.reply(), "250 2.0.0 Ok: stored\r\n");
    // A timer never fires early; how much later it fires is the machine's.
    EXPECT_GE(steady_clock::now() - started, kDelay);
  }
  EXPECT_EQ(backend_.deliveries().size(), 3u);
}

// A client that leaves while an answer is held back ends its session then,
// not when the delay is over.
TEST_F(SmtpFaultsTest, AClientThatLeavesDuringADelayEndsItsSession) {
  startServer();
  for (const char* stage : {"rcpt", "data"}) {
    SCOPED_TRACE(stage);
    const bool at_rcpt = std::string(stage) == "rcpt";
    plan(at_rcpt ? std::deque<SmtpReply>{after(5min)} : std::deque<SmtpReply>{},
         at_rcpt ? std::deque<SmtpReply>{} : std::deque<SmtpReply>{after(5min)}, {});
    {
      Client client(port_);
      ASSERT_EQ(client.reply().substr(0, 3), "220");
      ASSERT_TRUE(client.send(kHello + "RCPT TO:<x@y.test>\r\n" + (at_rcpt ? "" : "DATA\r\n")));
      client.reply();
      ASSERT_EQ(client.reply(), "250 2.1.0 Sender OK\r\n");
      if (!at_rcpt) {
        ASSERT_EQ(client.reply(), "250 2.1.5 Recipient OK\r\n");
      }
      ASSERT_TRUE(client.nothingArrived());
    }
    EXPECT_TRUE(waitSessions(0));
  }
  EXPECT_TRUE(backend_.deliveries().empty());
}

// DATA asks the backend only when an accepted recipient has a plan, with
// the planned mailboxes in recipient order, each once.
TEST_F(SmtpFaultsTest, DataAsksOnlyForPlannedRecipients) {
  startServer();
  backend_.change([&] { backend_.planned = {"x@y.test", "alias@y.test", "full@y.test"}; });
  converse({{kHello + "RCPT TO:<z@y.test>\r\nRCPT TO:<full@y.test>\r\nDATA\r\n", {"250", "250 2.1.0", "250", "452", "354"}},
            {kMessage, {"250 2.0.0"}},
            {"MAIL FROM:<a@b.test>\r\nRCPT TO:<z@y.test>\r\nRCPT TO:<alias@y.test>\r\nRCPT TO:<x@y.test>\r\nDATA\r\n",
             {"250 2.1.0", "250", "250", "250", "354"}},
            {kMessage, {"250 2.0.0"}}});
  const auto asked = backend_.askedAtData();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].faulted, (std::vector<std::string>{"mb-x"}));
  ASSERT_EQ(backend_.deliveries().size(), 2u);
  EXPECT_TRUE(backend_.deliveries()[0].envelope.faulted.empty());
  EXPECT_EQ(backend_.deliveries()[1].envelope.faulted, (std::vector<std::string>{"mb-x"}));
}

}  // namespace
}  // namespace yav::server
