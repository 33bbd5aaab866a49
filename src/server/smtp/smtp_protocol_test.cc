/*
 * Checks the socket-free SMTP code by comparing literal wire input with the stored body, the
 * parsed address or the reply codes. The DATA tests feed a SmtpDataReader and follow how many
 * bytes it consumes, when it is done and what take() then hands over; take() moves the body out,
 * so each reader is asked for it once. MAIL and RCPT parsing return a variant, so each case first
 * settles which alternative came back and then compares its content. Most tests are tables, and
 * SCOPED_TRACE prints the input of the case that failed.
 */
#include "server/smtp/smtp_protocol.h"

#include <gtest/gtest.h>

namespace yav::server {
namespace {

// One message as sent and as kept. The end marker must be the last thing in `in`, because the test
// expects every byte to be consumed.
struct DataCase {
  std::string in;    // what follows DATA's 354, end marker included
  std::string body;  // what is stored
};

// Dots are special only directly after CRLF or at the very start. In "a\r\n.\nb" the dot opens a
// line and is dropped, but the LF after it is no CR, so the reader returns to plain data and keeps
// "a\r\n\nb". In "a\r\n.\rb" the CR was held back as a possible end marker and is put back once
// "b" follows.
TEST(SmtpDataReaderTest, UnstuffsAndEndsOnlyAtCrLfDotCrLf) {
  const DataCase cases[] = {
      {"Subject: x\r\n\r\nhello\r\n.\r\n", "Subject: x\r\n\r\nhello\r\n"},
      {".\r\n", ""},
      {"..leading dot\r\n...\r\n.\r\n", ".leading dot\r\n..\r\n"},
      {".x\r\n.\r\n", "x\r\n"},
      // A bare LF never starts a line: no second message can be smuggled in.
      {"a\n.\nMAIL FROM:<evil@x>\n\r\n.\r\n", "a\n.\nMAIL FROM:<evil@x>\n\r\n"},
      {"a\r\n.\nb\r\n.\r\n", "a\r\n\nb\r\n"},
      {"a\r\n.\rb\r\n.\r\n", "a\r\n\rb\r\n"},
      {"cr\r\r\n.\r\n", "cr\r\r\n"},
      {"8bit \xc3\xa9\xff\x80\r\nbare\rCR\r\n.\r\n", "8bit \xc3\xa9\xff\x80\r\nbare\rCR\r\n"},
      {"no final line end.\r\n.\r\n", "no final line end.\r\n"},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.in);
    // The limit is far above every case, so size plays no part here.
    SmtpDataReader whole(1000);
    EXPECT_EQ(whole.feed(c.in), c.in.size());
    ASSERT_TRUE(whole.done());
    EXPECT_EQ(whole.take(), c.body);
    // Byte by byte gives the same result: state survives every split.
    SmtpDataReader bytes(1000);
    for (char ch : c.in) {
      // The reader must not finish before the last byte, which catches an end recognized too
      // early.
      ASSERT_FALSE(bytes.done());
      // A byte that only changes the state is looked at again within the same call, so a single
      // byte is always used up.
      EXPECT_EQ(bytes.feed(std::string_view(&ch, 1)), 1u);
    }
    ASSERT_TRUE(bytes.done());
    EXPECT_EQ(bytes.take(), c.body);
  }
}

TEST(SmtpDataReaderTest, StopsAtTheEndMarkerAndLeavesPipelinedCommands) {
  SmtpDataReader r(1000);
  std::string in = "body\r\n.\r\nQUIT\r\n";
  // 15 bytes go in and the last 6, "QUIT\r\n", are left: the caller learns from the return value
  // where the next command starts.
  EXPECT_EQ(r.feed(in), in.size() - 6);
  EXPECT_TRUE(r.done());
  // A finished reader takes nothing more, so feeding it again by mistake cannot swallow a command.
  EXPECT_EQ(r.feed("QUIT\r\n"), 0u);
  EXPECT_EQ(r.take(), "body\r\n");
}

TEST(SmtpDataReaderTest, OversizeKeepsNothingButFollowsToTheEnd) {
  SmtpDataReader r(10);
  // Exactly 10 bytes with a limit of 10 still fit; only a size above the limit counts as too
  // large.
  EXPECT_EQ(r.feed("0123456789"), 10u);
  EXPECT_FALSE(r.tooLarge());
  std::string more = "ABCDEF\r\n.stuffed\r\n";
  EXPECT_EQ(r.feed(more), more.size());
  EXPECT_TRUE(r.tooLarge());
  // Too large is not the same as done: if reading stopped here, the rest of the message would be
  // taken for commands.
  EXPECT_FALSE(r.done());
  EXPECT_EQ(r.feed(".\r\nNOOP\r\n"), 3u);
  EXPECT_TRUE(r.done());
  // 10 bytes, then "ABCDEF\r\n" (8) and "stuffed\r\n" (9). The stuffed dot and the end marker are
  // not counted, while bytes that were dropped are.
  EXPECT_EQ(r.size(), 10 + 8 + 9);
  EXPECT_EQ(r.take(), "");
}

// Only the verb is upper-cased; the argument keeps its case, since it holds the address. A line
// without a space is all verb and leaves the argument empty.
TEST(SmtpCommandTest, SplitsVerbCaseInsensitively) {
  SmtpCommand c = splitSmtpCommand("mail FROM:<a@b>  ");
  EXPECT_EQ(c.verb, "MAIL");
  EXPECT_EQ(c.arg, "FROM:<a@b>");
  c = splitSmtpCommand("Quit");
  EXPECT_EQ(c.verb, "QUIT");
  EXPECT_EQ(c.arg, "");
}

// An empty `error` marks a case that must be accepted; `from` and `size` are compared only then.
struct MailCase {
  std::string arg;
  std::string from;  // expected sender when accepted
  std::int64_t size;
  std::string error;  // "code enhanced" when refused
};

// Keeps the reply code and the first five characters of the text, just enough for an enhanced code
// such as "5.5.4", so the wording after it can change without breaking the tables.
std::string describe(const SmtpReply& r) { return std::to_string(r.code) + " " + r.text.substr(0, 5); }

// The order of checks decides the code. "<@b.test>" starts like a source route but has no colon,
// so it fails as syntax (5.5.4) and not as an address (5.1.7). An address with a stray 0x9b byte
// is refused as malformed before the missing SMTPUTF8 is considered. A SIZE of more than 18 digits
// is refused before it is converted, so the number cannot overflow.
TEST(SmtpCommandTest, ParsesMailFrom) {
  const MailCase cases[] = {
      {"FROM:<a@b.test>", "a@b.test", 0, ""},
      {"from:<A.B+tag@Example.TEST>", "A.B+tag@Example.TEST", 0, ""},
      {"FROM:<>", "", 0, ""},
      {"FROM: <a@b.test>", "a@b.test", 0, ""},
      {"FROM:<a@b.test> SIZE=1000 BODY=8BITMIME SMTPUTF8", "a@b.test", 1000, ""},
      {"FROM:<a@b.test> body=7bit", "a@b.test", 0, ""},
      {"FROM:<\"odd > local\"@b.test>", "\"odd > local\"@b.test", 0, ""},
      {"FROM:<@relay.test:a@b.test>", "a@b.test", 0, ""},
      {"FROM:<j\xc3\xb6rg@b\xc3\xbc.test> SMTPUTF8", "j\xc3\xb6rg@b\xc3\xbc.test", 0, ""},
      {"FROM:<a@[127.0.0.1]>", "a@[127.0.0.1]", 0, ""},
      {"FROM:<a@b.test> SIZE=2001", "", 0, "552 5.3.4"},
      {"FROM:<a@b.test> SIZE=12x", "", 0, "501 5.5.4"},
      {"FROM:<a@b.test> SIZE=99999999999999999999999", "", 0, "501 5.5.4"},
      {"FROM:<a@b.test> BODY=BINARYMIME", "", 0, "501 5.5.4"},
      {"FROM:<a@b.test> SMTPUTF8=yes", "", 0, "501 5.5.4"},
      {"FROM:<a@b.test> AUTH=<>", "", 0, "555 5.5.4"},
      {"FROM:a@b.test", "", 0, "501 5.5.4"},
      {"FROM:<a@b.test", "", 0, "501 5.5.4"},
      {"TO:<a@b.test>", "", 0, "501 5.5.4"},
      {"FROM:<a@b.test>junk", "", 0, "501 5.5.4"},
      {"FROM:<nodomain>", "", 0, "501 5.1.7"},
      {"FROM:<a b@c.test>", "", 0, "501 5.1.7"},
      {"FROM:<a@b..test>", "", 0, "501 5.1.7"},
      {"FROM:<a@b_c.test>", "", 0, "501 5.1.7"},
      {"FROM:<@b.test>", "", 0, "501 5.5.4"},
      // 8-bit addresses: UTF-8 only, and only in a transaction that
      // declared SMTPUTF8; never controls, separators or direction changes
      // that would make a log line read as something else.
      {"FROM:<j\xc3\xb6rg@b.test>", "", 0, "553 5.6.7"},
      {"FROM:<a@b\xc3\xbc.test> BODY=8BITMIME", "", 0, "553 5.6.7"},
      {"FROM:<a\x85" "b@c.test> SMTPUTF8", "", 0, "501 5.1.7"},
      {"FROM:<a\x9b@c.test>", "", 0, "501 5.1.7"},
      {"FROM:<a\xc2\x85" "b@c.test> SMTPUTF8", "", 0, "501 5.1.7"},
      {"FROM:<a\xc2\x9b" "31m@c.test> SMTPUTF8", "", 0, "501 5.1.7"},
      {"FROM:<a\xe2\x80\xa8" "b@c.test> SMTPUTF8", "", 0, "501 5.1.7"},
      {"FROM:<a\xe2\x80\xae" "b@c.test> SMTPUTF8", "", 0, "501 5.1.7"},
      {"FROM:<a\xe2\x81\xa6" "b@c.test> SMTPUTF8", "", 0, "501 5.1.7"},
      {"FROM:<a@c\xff.test> SMTPUTF8", "", 0, "501 5.1.7"},
      {"FROM:<a\xc0\xaf@c.test> SMTPUTF8", "", 0, "501 5.1.7"},  // overlong
      {"FROM:<a\xed\xa0\x80@c.test> SMTPUTF8", "", 0, "501 5.1.7"},  // surrogate
      {"FROM:<\"q\xe2\x80\xa8\"@c.test> SMTPUTF8", "", 0, "501 5.1.7"},
      {"FROM:<\"\\\x85\"@c.test> SMTPUTF8", "", 0, "501 5.1.7"},
      // Spaces and brackets in a quoted local part are allowed; the log
      // quotes them (IngestTest).
      {"FROM:<\"a> to=<x@y.test> id=1\"@o.test>", "\"a> to=<x@y.test> id=1\"@o.test", 0, ""},
  };
  for (const MailCase& c : cases) {
    SCOPED_TRACE(c.arg);
    // With a limit of 2000, SIZE=1000 passes and SIZE=2001 is the first value above it.
    auto r = parseMailFrom(c.arg, 2000);
    if (c.error.empty()) {
      // The streamed std::get runs only when the assertion fails, that is, when the variant does
      // hold a reply.
      ASSERT_TRUE(std::holds_alternative<SmtpMailFrom>(r)) << describe(std::get<SmtpReply>(r));
      EXPECT_EQ(std::get<SmtpMailFrom>(r).from, c.from);
      EXPECT_EQ(std::get<SmtpMailFrom>(r).size, c.size);
    } else {
      ASSERT_TRUE(std::holds_alternative<SmtpReply>(r));
      EXPECT_EQ(describe(std::get<SmtpReply>(r)), c.error);
    }
  }
}

// Unlike MAIL, RCPT refuses the empty path, and it reports a parameter before looking at the
// address. "Postmaster" without a domain matches in any case and comes back as written. In
// "x@@y.test" the last '@' separates the domain, which leaves "x@" as an invalid local part.
TEST(SmtpCommandTest, ParsesRcptTo) {
  struct Case {
    std::string arg;
    bool smtputf8;  // declared by the transaction's MAIL
    // Either the accepted address or the codes of the refusal.
    std::string want;
  };
  const Case cases[] = {
      {"TO:<x@y.test>", false, "x@y.test"},
      {"to:<X@Y.test>", false, "X@Y.test"},
      {"TO:<Postmaster>", false, "Postmaster"},
      {"TO:<>", false, "501 5.1.3"},
      {"TO:x@y.test", false, "501 5.1.3"},
      {"FROM:<x@y.test>", false, "501 5.1.3"},
      {"TO:<x@y.test> NOTIFY=NEVER", false, "555 5.5.4"},
      {"TO:<x@@y.test>", false, "501 5.1.3"},
      {"TO:<x@-->", false, "x@--"},  // a syntactically valid label; the backend decides
      {"TO:<j\xc3\xb6rg@y.test>", true, "j\xc3\xb6rg@y.test"},
      {"TO:<j\xc3\xb6rg@y.test>", false, "553 5.6.7"},
      {"TO:<x\x85@y.test>", true, "501 5.1.3"},
      {"TO:<x\xc2\x85@y.test>", true, "501 5.1.3"},
      {"TO:<x\xe2\x80\xa9@y.test>", true, "501 5.1.3"},
      {"TO:<x@y\xe2\x80\xae.test>", true, "501 5.1.3"},
  };
  for (const auto& [arg, smtputf8, want] : cases) {
    SCOPED_TRACE(arg);
    auto r = parseRcptTo(arg, smtputf8);
    // One expected string serves both outcomes: a reply described as "501 5.1.3" never equals an
    // address from the table, so the wrong alternative fails the comparison.
    if (auto* err = std::get_if<SmtpReply>(&r)) {
      EXPECT_EQ(describe(*err), want);
    } else {
      EXPECT_EQ(std::get<std::string>(r), want);
    }
  }
}

}  // namespace
}  // namespace yav::server
