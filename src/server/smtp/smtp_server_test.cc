#include "server/smtp/smtp_server.h"

#include <atomic>

#include "server/smtp/smtp_server_test.h"
#include "support/process.h"

namespace yav::server {
namespace {

using namespace smtp_test;

// Sent in one write, which also exercises pipelining. The EHLO line is 13 bytes long; the oversize
// test cuts it off by that number to begin a second transaction.
const std::string kEnvelope = "EHLO c.test\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<x@y.test>\r\nDATA\r\n";
const std::vector<std::string> kEnvelopeReplies = {"250", "250 2.1.0", "250 2.1.5", "354"};

// The memory of DATA is taken from one budget for all sessions before it is
// used: past it a message is deferred with 452 4.3.1, at DATA when its
// declared size does not fit, after its end when it outgrows what is left;
// what a stored message held is free again once its delivery is answered.
TEST_F(SmtpServerTest, DataInFlightStaysWithinItsBudget) {
  SmtpLimits limits = testLimits();  // messages up to 100,000 bytes
  // Room for one message at the 100,000 limit with 80,000 left over, so a second one of 90,000
  // cannot fit while the first is held.
  limits.max_data_in_flight = 180000;
  // Must stay below the client's 10-second read limit, because the first client waits this long
  // for its reply.
  backend_.deliver_delay = 5s;  // the first message holds its memory meanwhile
  startServer(limits);
  // 90,016 bytes once stored: 14 of header and blank line, 90,000 of text and the last line end.
  // The dot line is not part of the message.
  const std::string body = "Subject: b\r\n\r\n" + std::string(90000, 'b') + "\r\n.\r\n";
  const std::string envelope = "EHLO c.test\r\nMAIL FROM:<a@b.test>";
  const std::string rest = "\r\nRCPT TO:<x@y.test>\r\nDATA\r\n";
  // Takes a new connection up to the answer to DATA and returns it still open, so that its session
  // lives on. EXPECT is used because ASSERT returns without a value, which a function with a
  // result cannot do.
  auto open = [&](const std::string& mail_params, const std::string& data_reply) {
    auto c = std::make_unique<Client>(port_);
    EXPECT_EQ(c->reply().substr(0, 3), "220");
    EXPECT_TRUE(c->send(envelope + mail_params + rest));
    for (const std::string want : {"250", "250 2.1.0", "250 2.1.5"}) EXPECT_EQ(c->reply().substr(0, want.size()), want);
    const std::string got = c->reply();
    EXPECT_EQ(got.substr(0, data_reply.size()), data_reply) << mail_params;
    return c;
  };

  // Undeclared: a first piece at DATA, grown to the message limit as it
  // arrives (100,000 of 180,000).
  auto first = open("", "354");
  ASSERT_TRUE(first->send(body));
  ASSERT_TRUE(backend_.waitDeliveries(1));
  // The whole limit is held, not the 90,016 bytes received, and it is still held since the backend
  // has not answered yet.
  EXPECT_EQ(server_->dataInFlight(), 100000);
  // Declared 90,000: does not fit, refused before the client sends it.
  auto declared = open(" SIZE=90000", "452 4.3.1");
  // Undeclared: its first piece fits, the rest does not.
  auto grown = open("", "354");
  ASSERT_TRUE(grown->send(body));
  EXPECT_EQ(grown->reply().substr(0, 9), "452 4.3.1");
  EXPECT_LE(server_->dataInFlight(), limits.max_data_in_flight);

  // Once the first is stored its memory is free for the next.
  EXPECT_EQ(first->reply().substr(0, 3), "250");
  // The same session starts again without EHLO or RSET: the deferred message has ended its
  // transaction. Its declared 90,000 bytes now fit the 180,000.
  EXPECT_TRUE(grown->send("MAIL FROM:<a@b.test> SIZE=90000\r\nRCPT TO:<x@y.test>\r\nDATA\r\n"));
  for (const std::string want : {"250 2.1.0", "250 2.1.5", "354"}) EXPECT_EQ(grown->reply().substr(0, want.size()), want);
  ASSERT_TRUE(grown->send(body));
  EXPECT_EQ(grown->reply().substr(0, 3), "250");
  // Checked right after the reply, without polling, so the memory has to be given back before the
  // reply goes out.
  EXPECT_EQ(server_->dataInFlight(), 0);

  std::vector<int> refused;
  for (const auto& r : backend_.refusals()) refused.push_back(r.code);
  // The backend hears of both deferrals, the one at DATA and the one after the end of the message.
  EXPECT_EQ(refused, (std::vector<int>{452, 452}));
  EXPECT_EQ(backend_.deliveries().size(), 2u);
}

TEST_F(SmtpServerTest, Conversations) {
  startServer();
  // Each conversation keeps below the ten errors of testLimits, or a 421 would cut it short. In
  // the recipients' table two addresses are refused and three accepted, so the next is one too
  // many; x and alias count separately there although they share a mailbox. The text with a NUL
  // byte gives its length, 7, because a plain literal would end at the NUL.
  const std::vector<std::vector<Step>> cases = {
      // Order of commands.
      {{"MAIL FROM:<a@b.test>\r\n", {"503 5.5.1"}},
       {"RCPT TO:<x@y.test>\r\n", {"503 5.5.1"}},
       {"DATA\r\n", {"503 5.5.1"}},
       {"HELO c.test\r\n", {"250 mx.test"}},
       {"DATA\r\n", {"503 5.5.1"}},
       {"MAIL FROM:<a@b.test>\r\n", {"250 2.1.0"}},
       {"MAIL FROM:<a@b.test>\r\n", {"503 5.5.1"}},
       {"DATA\r\n", {"554 5.5.1"}},
       {"RSET\r\n", {"250 2.0.0"}},
       {"MAIL FROM:<> SIZE=10\r\n", {"250 2.1.0"}},
       {"QUIT\r\n", {"221 2.0.0"}}},
      // Recipients: the backend's answers pass through; a limit on their number.
      {{"EHLO c.test\r\n", {"250"}},
       {"MAIL FROM:<a@b.test>\r\n", {"250"}},
       {"RCPT TO:<nobody@y.test>\r\n", {"550 5.1.1"}},
       {"RCPT TO:<full@y.test>\r\n", {"452 4.2.2"}},
       {"RCPT TO:<x@y.test>\r\n", {"250 2.1.5"}},
       {"RCPT TO:<ALIAS@y.test>\r\n", {"250 2.1.5"}},
       {"RCPT TO:<z@y.test>\r\n", {"250 2.1.5"}},
       {"RCPT TO:<x@y.test>\r\n", {"452 4.5.3"}},
       {"RCPT TO:x@y.test\r\n", {"501 5.1.3"}},
       {"RCPT TO:<x@y.test> NOTIFY=NEVER\r\n", {"555 5.5.4"}}},
      // MAIL parameters and addresses.
      {{"EHLO c.test\r\n", {"250"}},
       {"MAIL FROM:<a@b.test> SIZE=100001\r\n", {"552 5.3.4"}},
       {"MAIL FROM:<a@b.test> X=1\r\n", {"555 5.5.4"}},
       {"MAIL FROM:<a b@b.test>\r\n", {"501 5.1.7"}},
       {"MAIL FROM a@b.test\r\n", {"501 5.5.4"}},
       {"MAIL FROM:<a@b.test> SIZE=100000 BODY=8BITMIME SMTPUTF8\r\n", {"250 2.1.0"}}},
      // Other commands.
      {{"NOOP\r\n", {"250 2.0.0"}},
       {"VRFY x@y.test\r\n", {"502 5.5.1"}},
       {"EXPN list\r\n", {"502 5.5.1"}},
       {"HELP\r\n", {"214"}},
       {"AUTH PLAIN AAAA\r\n", {"500 5.5.2"}},
       {"STARTTLS\r\n", {"502 5.5.1"}},
       {"EHLO\r\n", {"501"}},
       {"noop\n", {"250 2.0.0"}},  // a bare LF ends a command
       {std::string("NO\0OP\r\n", 7), {"500 5.5.2"}},
       {"QUIT\r\n", {"221 2.0.0"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("conversation " + std::to_string(i));
    // On a connection of its own, so nothing carries over; a failure in one conversation does not
    // keep the later ones from running.
    converse(cases[i]);
  }
  EXPECT_TRUE(backend_.deliveries().empty());
}

TEST_F(SmtpServerTest, EhloListsTheExtensions) {
  startServer();
  Client c(port_);
  c.reply();
  c.send("EHLO c.test\r\n");
  // Compared in full, order included. The size is max_message_bytes from testLimits, and STARTTLS
  // is absent because this server has no certificate.
  EXPECT_EQ(c.reply(),
            "250-mx.test\r\n250-SIZE 100000\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250-PIPELINING\r\n"
            "250 ENHANCEDSTATUSCODES\r\n");
}

TEST_F(SmtpServerTest, StoresExactlyTheUnstuffedBytes) {
  startServer();
  // One leading dot is removed from a line, whatever follows it: "..dot" becomes ".dot". The dot
  // followed by a bare LF is removed as well but does not end the message. Single CR and LF and
  // bytes that are not valid UTF-8 stay as sent.
  const std::string body =
      "Subject: t\r\n\r\n..dot\r\nbare\nLF and CR\r in line\r\n\xc3\xa9\xff 8-bit\r\n.\n smuggled\r\nlast\r\n";
  const std::string want =
      "Subject: t\r\n\r\n.dot\r\nbare\nLF and CR\r in line\r\n\xc3\xa9\xff 8-bit\r\n\n smuggled\r\nlast\r\n";
  converse({{"EHLO c.test\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<x@y.test>\r\nRCPT TO:<alias@y.test>\r\n"
             "RCPT TO:<z@y.test>\r\nDATA\r\n",
             {"250", "250", "250", "250", "250", "354"}},
            {body + ".\r\n", {"250 2.0.0"}}});
  auto d = backend_.deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].raw, want);
  EXPECT_EQ(d[0].envelope.from, "a@b.test");
  using To = std::vector<std::pair<std::string, std::string>>;
  // Three recipients were accepted but two mailboxes remain: alias leads to the same one as x, and
  // the address given first is kept.
  EXPECT_EQ(d[0].envelope.to, (To{{"x@y.test", "mb-x"}, {"z@y.test", "mb-z"}}));
  EXPECT_EQ(d[0].peer.remote_ip, "127.0.0.1");
  EXPECT_FALSE(d[0].peer.tls);
}

TEST_F(SmtpServerTest, BareLfDotNeverEndsTheMessage) {
  startServer();
  // If a dot between bare LFs ended the message, the reply after the first 250 would belong to the
  // MAIL line inside the text, not to QUIT, and a second message would be stored.
  converse({{kEnvelope, kEnvelopeReplies},
            {"one\n.\nMAIL FROM:<evil@b.test>\nRCPT TO:<z@y.test>\nDATA\nevil\n.\n", {}},
            {"\r\n.\r\nQUIT\r\n", {"250 2.0.0", "221"}}});
  auto d = backend_.deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].raw, "one\n.\nMAIL FROM:<evil@b.test>\nRCPT TO:<z@y.test>\nDATA\nevil\n.\n\r\n");
}

TEST_F(SmtpServerTest, PipelinedTransactionsAnswerInOrder) {
  backend_.deliver_delay = 200ms;  // replies must wait for the slow store
  startServer();
  // The whole session, QUIT included, goes out in one write. It draws 20 replies: one for EHLO,
  // six in each of three rounds and one for QUIT.
  std::string all = "EHLO c.test\r\n";
  for (int i = 0; i < 3; ++i) {
    all += "MAIL FROM:<a@b.test>\r\nRCPT TO:<nobody@y.test>\r\nRCPT TO:<x@y.test>\r\nDATA\r\nmsg " +
           std::to_string(i) + "\r\n.\r\nNOOP\r\n";
  }
  all += "QUIT\r\n";
  std::vector<std::string> want = {"250"};
  for (int i = 0; i < 3; ++i) {
    // The replies to the message and to NOOP differ in "Ok" and "OK", so the comparison also
    // catches the two being swapped.
    want.insert(want.end(), {"250 2.1.0", "550 5.1.1", "250 2.1.5", "354", "250 2.0.0 Ok: stored", "250 2.0.0 OK"});
  }
  want.push_back("221");
  converse({{all, want}});
  auto d = backend_.deliveries();
  ASSERT_EQ(d.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d[i].raw, "msg " + std::to_string(i) + "\r\n");
}

// A recipient is checked off the sockets' threads: until the backend
// answers, its session waits with what was pipelined after the RCPT still
// in the buffer and the replies before it unsent (they go out together),
// other sessions are served meanwhile, and the idle time-out spares the
// session, since its client waits for us.
TEST_F(SmtpServerTest, RecipientChecksWaitOffTheSocketThreads) {
  SmtpLimits limits = testLimits();
  limits.idle_timeout = 1s;
  backend_.hold_checks = true;
  startServer(limits);  // on two threads
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<Client>(port_));
    ASSERT_EQ(waiting.back()->reply().substr(0, 3), "220");
    ASSERT_TRUE(waiting.back()->send(
        "EHLO c.test\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<x@y.test>\r\nRCPT TO:<nobody@y.test>\r\nNOOP\r\n"));
  }
  ASSERT_TRUE(backend_.waitHeldChecks(3));
  // Served with more sessions waiting than there are threads; left idle,
  // it times out after the waiting sessions' own idle time has run out.
  Client idle(port_);
  ASSERT_EQ(idle.reply().substr(0, 3), "220");
  ASSERT_TRUE(idle.send("NOOP\r\n"));
  EXPECT_EQ(idle.reply().substr(0, 3), "250");
  EXPECT_EQ(idle.reply().substr(0, 9), "421 4.4.2");
  for (auto& c : waiting) EXPECT_TRUE(c->nothingArrived());
  backend_.releaseChecks();
  ASSERT_TRUE(backend_.waitHeldChecks(3));  // the second RCPT of each
  backend_.releaseChecks();
  for (auto& c : waiting) {
    for (const std::string want : {"250-mx.test", "250 2.1.0", "250 2.1.5", "550 5.1.1", "250 2.0.0"}) {
      const std::string got = c->reply();
      EXPECT_EQ(got.substr(0, want.size()), want) << got;
    }
  }
}

// A shutdown does not wait for a recipient being checked: the replies
// before it go out with the 421, and the late answer finds the session gone.
TEST_F(SmtpServerTest, ShutdownWhileARecipientIsChecked) {
  backend_.hold_checks = true;
  startServer();
  Client c(port_);
  ASSERT_EQ(c.reply().substr(0, 3), "220");
  ASSERT_TRUE(c.send("EHLO c.test\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<x@y.test>\r\n"));
  ASSERT_TRUE(backend_.waitHeldChecks(1));
  server_->stopAccepting();
  server_->closeAll();
  for (const std::string want : {"250-mx.test", "250 2.1.0", "421 4.3.2"}) {
    const std::string got = c.reply();
    EXPECT_EQ(got.substr(0, want.size()), want) << got;
  }
  EXPECT_TRUE(c.closedByServer());
  ASSERT_TRUE(waitSessions(0));
  backend_.releaseChecks();
}

// The per-session bounds: recipients refused and commands that move no
// mail each end a session at their limit with 421, counted as
// too_many_errors; a long honest session stays well within them.
TEST_F(SmtpServerTest, SessionBounds) {
  SmtpLimits limits = testLimits();
  limits.max_recipients = 100;  // the other bounds as they are by default
  startServer(limits);
  using Lines = std::vector<std::string>;
  auto times = [](std::size_t n, const Lines& lines, Lines& into) {
    for (std::size_t i = 0; i < n; ++i) into.insert(into.end(), lines.begin(), lines.end());
  };
  auto join = [](const Lines& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
  };
  auto closing = [](const std::string& what) { return "421 4.7.0 mx.test Too many " + what + ", closing connection"; };
  struct Case {
    std::string name;
    Lines send, expect;
  };
  std::vector<Case> cases(5);
  {
    Case& c = cases[0];
    c.name = "unknown recipients";
    c.send = {"EHLO c.test", "MAIL FROM:<a@b.test>"};
    times(20, {"RCPT TO:<nobody@y.test>"}, c.send);
    c.send.push_back("RCPT TO:<x@y.test>");  // never answered
    c.expect = {"250-mx.test", "250 2.1.0"};
    times(20, {"550 5.1.1"}, c.expect);
    c.expect.push_back(closing("recipients refused"));
  }
  {
    Case& c = cases[1];
    c.name = "refusals of any kind, over several transactions";
    c.send = {"EHLO c.test"};
    times(10, {"MAIL FROM:<a@b.test>", "RCPT TO:<full@y.test>", "RCPT TO:<nobody@y.test>", "RSET"}, c.send);
    c.expect = {"250-mx.test"};
    times(10, {"250 2.1.0", "452 4.2.2", "550 5.1.1", "250 2.0.0"}, c.expect);
    c.expect.back() = closing("recipients refused");  // the 20th refusal ends it before the RSET
  }
  {
    Case& c = cases[2];
    c.name = "junk";
    c.send = {"EHLO c.test"};
    times(24, {"NOOP", "RSET", "HELP", "VRFY x@y.test"}, c.send);
    times(1, {"EXPN list", "EHLO c.test", "HELO c.test", "STARTTLS", "NOOP"}, c.send);
    c.expect = {"250-mx.test"};
    times(24, {"250 2.0.0", "250 2.0.0", "214", "502 5.5.1"}, c.expect);
    times(1, {"502 5.5.1", "250-mx.test", "250 mx.test", "502 5.5.1", closing("commands without mail")}, c.expect);
  }
  {
    Case& c = cases[3];
    c.name = "recipients past the limit";
    c.send = {"EHLO c.test", "MAIL FROM:<a@b.test>"};
    times(1100, {"RCPT TO:<x@y.test>"}, c.send);
    c.expect = {"250-mx.test", "250 2.1.0"};
    times(100, {"250 2.1.5"}, c.expect);
    times(1000, {"452 4.5.3"}, c.expect);
    c.expect.push_back(closing("recipients past the limit"));
  }
  {
    // As many recipients as a message may have, then many messages with
    // RSET and NOOP between them, 19 recipients refused in all.
    Case& c = cases[4];
    c.name = "a long honest session";
    c.send = {"EHLO c.test", "MAIL FROM:<a@b.test>"};
    times(100, {"RCPT TO:<x@y.test>"}, c.send);
    times(1, {"DATA", "first", "."}, c.send);
    c.expect = {"250-mx.test", "250 2.1.0"};
    times(100, {"250 2.1.5"}, c.expect);
    times(1, {"354", "250 2.0.0"}, c.expect);
    for (int i = 0; i < 150; ++i) {
      times(1, {"RSET", "NOOP", "MAIL FROM:<a@b.test>", "RCPT TO:<x@y.test>"}, c.send);
      times(1, {"250 2.0.0", "250 2.0.0", "250 2.1.0", "250 2.1.5"}, c.expect);
      if (i < 19) {
        c.send.push_back("RCPT TO:<nobody@y.test>");
        c.expect.push_back("550 5.1.1");
      }
      times(1, {"DATA", "message " + std::to_string(i), "."}, c.send);
      times(1, {"354", "250 2.0.0"}, c.expect);
    }
    times(1, {"HELP", "NOOP", "QUIT"}, c.send);
    times(1, {"214", "250 2.0.0", "221"}, c.expect);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_EQ(client.reply().substr(0, 3), "220");
    ASSERT_TRUE(client.send(join(c.send)));
    for (std::size_t i = 0; i < c.expect.size(); ++i) {
      const std::string got = client.reply();
      ASSERT_EQ(got.substr(0, c.expect[i].size()), c.expect[i]) << "reply " << i << ": " << got;
    }
    EXPECT_TRUE(client.closedByServer());
  }
  EXPECT_EQ(backend_.deliveries().size(), 151u);
  // A session is counted once it is gone, which may be a moment after its
  // connection.
  std::map<std::string, std::uint64_t> ended;
  for (int i = 0; i < 1000 && ended["too_many_errors"] + ended["quit"] < 5; ++i) {
    std::this_thread::sleep_for(10ms);
    for (const auto& [how, n] : server_->endedSessions()) ended[how] = n;
  }
  EXPECT_EQ(ended["too_many_errors"], 4u);
  EXPECT_EQ(ended["quit"], 1u);
}

TEST_F(SmtpServerTest, BackendReplyToDataIsSentAsIs) {
  backend_.deliver_reply = {451, "4.3.0 try later"};
  // The delay makes the answer come from a backend thread instead of from inside deliver.
  backend_.deliver_delay = 50ms;
  startServer();
  converse({{kEnvelope, kEnvelopeReplies}, {"x\r\n.\r\n", {"451 4.3.0 try later"}},
            {"RCPT TO:<x@y.test>\r\n", {"503 5.5.1"}}});  // the transaction is over
}

TEST_F(SmtpServerTest, HostileCommandLines) {
  startServer();
  std::string huge(1024 * 1024, 'A');
  // The megabyte line must draw a single error, and the NOOP behind it must still be understood,
  // so the excess is dropped up to the line end and not read as commands. The MAIL line with a
  // NUL, 23 bytes long, opens no transaction: the clean one after it is accepted.
  converse({{"EHLO c.test\r\n", {"250"}},
            {"NOOP " + huge + "\r\nNOOP\r\n", {"500 5.5.6", "250 2.0.0"}},
            {std::string("MAIL FROM:<a@b.test>\0\r\n", 23), {"500 5.5.2"}},
            {"MAIL FROM:<a@b.test>\r\n", {"250 2.1.0"}}});
  // Pipelined garbage: replies until the error limit, then 421 and close.
  Client c(port_);
  c.reply();
  std::string garbage;
  for (int i = 0; i < 50; ++i) garbage += "\x01\x02 garbage " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(c.send(garbage));
  // Fifty bad lines draw ten errors, the limit in testLimits, then one 421 and nothing more.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c.reply().substr(0, 9), "500 5.5.2");
  EXPECT_EQ(c.reply().substr(0, 9), "421 4.7.0");
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(SmtpServerTest, DroppedDuringDataDeliversNothing) {
  startServer();
  {
    // The block ends the client's life, which closes the socket in the middle of the message.
    Client c(port_);
    c.reply();
    c.send(kEnvelope);
    for (std::size_t i = 0; i < kEnvelopeReplies.size(); ++i) c.reply();
    c.send("Subject: half\r\n\r\nhalf a message\r\n");
  }
  // Without waiting for the session to end, an empty list would prove nothing, as the server might
  // not have noticed the close yet.
  ASSERT_TRUE(waitSessions(0));
  EXPECT_TRUE(backend_.deliveries().empty());
}

TEST_F(SmtpServerTest, OversizeMessageIsRefusedAfterItsEnd) {
  SmtpLimits limits = testLimits();
  limits.max_message_bytes = 1000;
  startServer(limits);
  // With its line end each line is 100 bytes, so fifty make 5000, five times the limit set above.
  std::string line(98, 'x');
  std::string big;
  for (int i = 0; i < 50; ++i) big += line + "\r\n";  // 5000 bytes
  converse({{kEnvelope, kEnvelopeReplies},
            {big + ".\r\n", {"552 5.3.4"}},
            {"NOOP\r\n", {"250"}},
            {kEnvelope.substr(13), {"250 2.1.0", "250", "354"}},
            {"small\r\n.\r\n", {"250 2.0.0"}}});
  auto r = backend_.refusals();
  ASSERT_EQ(r.size(), 1u);
  // The full size is reported, so the server goes on counting after it has passed the limit of
  // 1000.
  EXPECT_EQ(r[0].size, 5000);
  EXPECT_EQ(r[0].code, 552);
  ASSERT_EQ(r[0].envelope.to.size(), 1u);
  auto d = backend_.deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].raw, "small\r\n");
}

TEST_F(SmtpServerTest, IdleSessionIsClosed) {
  SmtpLimits limits = testLimits();
  // Well below the client's 10-second read limit, so the 421 arrives before the client gives up.
  limits.idle_timeout = 1s;
  startServer(limits);
  Client c(port_);
  c.reply();
  EXPECT_EQ(c.reply().substr(0, 9), "421 4.4.2");
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(SmtpServerTest, ConnectionLimits) {
  SmtpLimits limits = testLimits();
  limits.max_connections_per_ip = 2;
  startServer(limits);
  // Each constructor connects before the next one runs, so the third connection is the one over
  // the limit. It gets 421 in place of the greeting.
  Client a(port_), b(port_), refused(port_);
  EXPECT_EQ(a.reply().substr(0, 3), "220");
  EXPECT_EQ(b.reply().substr(0, 3), "220");
  EXPECT_EQ(refused.reply().substr(0, 9), "421 4.7.0");
  EXPECT_TRUE(refused.closedByServer());
  EXPECT_EQ(server_->sessions(), 2u);
  a.send("QUIT\r\n");
  a.reply();
  // The session may outlive its QUIT reply for a moment; connecting at once could still meet the
  // limit.
  ASSERT_TRUE(waitSessions(1));
  Client again(port_);
  EXPECT_EQ(again.reply().substr(0, 3), "220");
}

TEST_F(SmtpServerTest, TotalConnectionLimit) {
  SmtpLimits limits = testLimits();
  limits.max_connections = 1;
  startServer(limits);
  // The first client stays open to the end of the test and so holds the only place.
  Client a(port_), refused(port_);
  EXPECT_EQ(a.reply().substr(0, 3), "220");
  EXPECT_EQ(refused.reply().substr(0, 9), "421 4.7.0");
}

// At the connection limit a newcomer takes the place of the session that has
// waited longest for a command or for its TLS handshake: told so in command
// mode, closed without a word mid-handshake. A session in DATA is never
// shed, however long it has waited; stalled connections cannot keep senders
// out.
TEST_F(SmtpServerTest, StalledSessionsMakeRoomOldestFirst) {
  SmtpLimits limits = testLimits();
  limits.max_connections = 4;
  limits.stressed_idle_timeout = 0s;  // any waiting session may go, so that nothing here waits for a clock
  startServer(limits, /*tls=*/true);
  auto greeted = [](Client& c) { return c.connected() && c.reply().substr(0, 4) == "220 "; };

  Client in_data(port_);  // the oldest
  ASSERT_TRUE(greeted(in_data));
  ASSERT_TRUE(in_data.send(kEnvelope));
  for (const std::string& want : kEnvelopeReplies) ASSERT_EQ(in_data.reply().substr(0, want.size()), want);
  Client silent(port_);
  ASSERT_TRUE(greeted(silent));
  Client handshake(port_);  // STARTTLS, and then no handshake
  ASSERT_TRUE(greeted(handshake));
  ASSERT_TRUE(handshake.send("STARTTLS\r\n"));
  ASSERT_EQ(handshake.reply().substr(0, 9), "220 2.0.0");
  Client later(port_);
  ASSERT_TRUE(greeted(later));

  // Each sender stays connected after its message (the newest in waiting),
  // so the server stays full and the next sender takes the next place.
  const std::vector<std::pair<Client*, std::string>> shed = {
      {&silent, "421 4.4.2 mx.test "}, {&handshake, ""}, {&later, "421 4.4.2 mx.test "}};
  std::vector<std::unique_ptr<Client>> senders;
  for (const auto& [gone, last_reply] : shed) {
    SCOPED_TRACE(last_reply);
    senders.push_back(std::make_unique<Client>(port_));
    Client& sender = *senders.back();
    ASSERT_TRUE(greeted(sender));
    ASSERT_TRUE(sender.send(kEnvelope));
    for (const std::string& want : kEnvelopeReplies) ASSERT_EQ(sender.reply().substr(0, want.size()), want);
    ASSERT_TRUE(sender.send("Subject: real\r\n\r\nmail\r\n.\r\n"));
    ASSERT_EQ(sender.reply().substr(0, 3), "250");
    if (!last_reply.empty()) {
      EXPECT_EQ(gone->reply().substr(0, last_reply.size()), last_reply);
    }
    EXPECT_TRUE(gone->closedByServer());
  }
  ASSERT_TRUE(in_data.send("Subject: slow\r\n\r\nmail\r\n.\r\n"));
  EXPECT_EQ(in_data.reply().substr(0, 3), "250");
  EXPECT_EQ(backend_.deliveries().size(), 4u);
  EXPECT_TRUE(waitSessions(4));  // the shed ones drain what their clients still send first
  auto ended = [&](const std::string& how) {
    for (const auto& [name, n] : server_->endedSessions()) {
      if (name == how) return n;
    }
    return std::uint64_t{0};
  };
  for (int i = 0; i < 1000 && ended("shed") < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended("shed"), 3u);
  EXPECT_EQ(ended("too_many_connections"), 0u);
}

TEST_F(SmtpServerTest, CloseAllTellsSessionsInData) {
  startServer();
  Client c(port_);
  c.reply();
  c.send(kEnvelope);
  for (std::size_t i = 0; i < kEnvelopeReplies.size(); ++i) c.reply();
  c.send("partial\r\n");
  ASSERT_TRUE(waitSessions(1));
  // TearDown makes these two calls again, so both must bear being repeated.
  server_->stopAccepting();
  server_->closeAll();
  EXPECT_EQ(c.reply().substr(0, 4), "421 ");
  ASSERT_TRUE(waitSessions(0));
  EXPECT_TRUE(backend_.deliveries().empty());
}

TEST_F(SmtpServerTest, StartTls) {
  startServer(testLimits(), true);
  Client c(port_);
  c.reply();
  c.send("EHLO c.test\r\n");
  // With a space after the code, STARTTLS is the last line of the list; it is offered because this
  // server has a certificate.
  EXPECT_NE(c.reply().find("250 STARTTLS\r\n"), std::string::npos);
  // What is pipelined after STARTTLS in clear text is dropped.
  c.send("STARTTLS\r\nMAIL FROM:<injected@b.test>\r\n");
  EXPECT_EQ(c.reply().substr(0, 9), "220 2.0.0");
  ASSERT_TRUE(c.startTls());
  converse({});  // a plain session on the side is unaffected
  c.send("MAIL FROM:<a@b.test>\r\n");
  // The EHLO given in clear text no longer counts once TLS is on.
  EXPECT_EQ(c.reply().substr(0, 9), "503 5.5.1");  // EHLO again first
  c.send("EHLO c.test\r\n");
  std::string ehlo = c.reply();
  EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos);
  c.send("STARTTLS\r\n");
  EXPECT_EQ(c.reply().substr(0, 9), "503 5.5.1");
  c.send("MAIL FROM:<a@b.test>\r\nRCPT TO:<x@y.test>\r\nDATA\r\n");
  EXPECT_EQ(c.reply().substr(0, 3), "250");
  EXPECT_EQ(c.reply().substr(0, 3), "250");
  EXPECT_EQ(c.reply().substr(0, 3), "354");
  c.send("secret\r\n.\r\n");
  EXPECT_EQ(c.reply().substr(0, 3), "250");
  auto d = backend_.deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].peer.tls);
  // The sender given under TLS, not the one pipelined in clear text.
  EXPECT_EQ(d[0].envelope.from, "a@b.test");
  EXPECT_EQ(d[0].raw, "secret\r\n");
}

TEST_F(SmtpServerTest, ConcurrentSendersLoseNothing) {
  startServer();
  constexpr int kSenders = 50;
  std::atomic<int> ok{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    // The loop variable is captured by value since the loop moves on. Failures are just left out
    // of the count and judged on the test thread after the join.
    senders.emplace_back([&, i] {
      Client c(port_);
      if (c.reply().substr(0, 3) != "220") return;
      c.send(kEnvelope);
      for (std::size_t k = 0; k < kEnvelopeReplies.size(); ++k) c.reply();
      // Number and letter belong together, as in 27 with 'b', so text that strayed between
      // sessions would show below.
      c.send("Subject: " + std::to_string(i) + "\r\n\r\n" + std::string(10000, 'a' + i % 26) + "\r\n.\r\nQUIT\r\n");
      if (c.reply().substr(0, 3) == "250") ++ok;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(ok.load(), kSenders);
  auto d = backend_.deliveries();
  ASSERT_EQ(d.size(), static_cast<std::size_t>(kSenders));
  std::set<std::string> subjects;
  for (const auto& m : d) {
    std::size_t nl = m.raw.find("\r\n");
    // "Subject: " takes 9 bytes; the sender's number runs from there to the line end.
    std::string subject = m.raw.substr(9, nl - 9);
    int i = std::stoi(subject);
    EXPECT_EQ(m.raw, "Subject: " + subject + "\r\n\r\n" + std::string(10000, 'a' + i % 26) + "\r\n");
    subjects.insert(subject);
  }
  // A set keeps equal subjects once, so 50 entries among 50 deliveries mean that none came twice.
  EXPECT_EQ(subjects.size(), static_cast<std::size_t>(kSenders));
}

// ---- Real clients.

bool haveTool(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

TEST_F(SmtpServerTest, SwaksWithAttachment) {
  if (!haveTool("/usr/bin/swaks")) GTEST_SKIP() << "swaks not installed";
  startServer(testLimits(), true);
  test::TempDir dir;
  std::string attachment;
  // 54,890 bytes, which base64 and its line breaks bring to about 75,000, still within the limit
  // of 100,000.
  for (int i = 0; i < 2000; ++i) attachment += "line " + std::to_string(i) + " of the attachment\n";
  test::writeFile(dir / "report.txt", attachment);
  test::RunOptions opts;
  opts.binary = "/usr/bin/swaks";
  opts.home = dir.path();
  opts.timeout = 60s;
  test::RunResult r = test::run({"--server", "127.0.0.1:" + std::to_string(port_), "--from", "a@b.test", "--to",
                                 "X@y.test", "--attach", dir / "report.txt", "--h-Subject", "swaks test"},
                                opts);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(backend_.waitDeliveries(1));
  auto d = backend_.deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].envelope.to[0].second, "mb-x");
  EXPECT_NE(d[0].raw.find("Subject: swaks test\r\n"), std::string::npos);
  // The attachment arrives base64-encoded; its first line must be there.
  EXPECT_NE(d[0].raw.find("bGluZSAwIG9mIHRoZSBhdHRhY2htZW50Cm"), std::string::npos) << d[0].raw.substr(0, 2000);
}

TEST_F(SmtpServerTest, CurlUploadArrivesUnchanged) {
  if (!haveTool("/usr/bin/curl")) GTEST_SKIP() << "curl not installed";
  startServer(testLimits(), true);
  test::TempDir dir;
  const std::string message =
      "From: a@b.test\r\nTo: x@y.test\r\nSubject: curl\r\n\r\n.starts with a dot\r\n..two dots\r\n"
      "caf\xc3\xa9\r\n.\r\nafter a lone dot\r\n";
  test::writeFile(dir / "mail.eml", message);
  test::RunOptions opts;
  opts.binary = "/usr/bin/curl";
  opts.home = dir.path();
  opts.timeout = 60s;
  const std::string url = "smtp://127.0.0.1:" + std::to_string(port_);
  // First in clear text, then over TLS. Each run ends before the next starts, so the deliveries
  // come in this order.
  for (bool tls : {false, true}) {
    std::vector<std::string> args = {"-sS", url, "--mail-from", "a@b.test", "--mail-rcpt", "x@y.test",
                                     "-T", dir / "mail.eml"};
    // With --ssl-reqd curl fails rather than go on in clear text, so exit code 0 means that TLS
    // was used.
    if (tls) args.insert(args.end(), {"--ssl-reqd", "--cacert", test::testCaFile()});
    test::RunResult r = test::run(args, opts);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  ASSERT_TRUE(backend_.waitDeliveries(2));
  auto d = backend_.deliveries();
  ASSERT_EQ(d.size(), 2u);
  // curl doubles leading dots when sending and the server removes them again, so the stored bytes
  // must equal the file.
  for (const auto& m : d) EXPECT_EQ(m.raw, message);
  EXPECT_FALSE(d[0].peer.tls);
  EXPECT_TRUE(d[1].peer.tls);
}

}  // namespace
}  // namespace yav::server
