/*
 * Checks the mail decoder from outside, through parseMessage, summarizeMessage, foldCase and
 * MimeLogRoute. Some tests read stored .eml messages, compare them with the .json file of the same
 * stem, and use them again for line endings, summaries and threads; others build raw messages in
 * code, where exact bytes, NULs or sizes matter. toJson turns a result into one comparable value,
 * and expectAllUtf8 holds the rule that decoded text is valid UTF-8 whatever came in. A message
 * added to the fixture directory is picked up by fixtureMessages without a change here, but needs
 * its .json beside it.
 */
#include "server/mime/mime.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "base/utf8.h"

namespace yav::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const fs::path kFixtures = fs::path(YAV_SOURCE_DIR) / "tests" / "fixtures" / "mime";

/// A literal with its NUL bytes.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the terminating NUL the compiler adds, so N - 1 keeps just the written bytes.
  // Building the string from a plain pointer would stop at the first NUL: "nul\0inside" would
  // shrink to "nul".
  return std::string(literal, N - 1);
}

// Binary mode keeps CRLF as stored on every platform. A file that cannot be opened reads as "",
// which for an expected .json then makes Json::parse throw and the test fail.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The decoded message in the fixtures' JSON form, so a mismatch prints as a diff.
Json toJson(const ParsedMessage& m) {
  Json headers = Json::object();
  for (const auto& [name, values] : m.headers) headers[name] = values;
  Json attachments = Json::array();
  for (const auto& a : m.attachments) {
    attachments.push_back({{"filename", a.filename},
                           {"content_type", a.content_type},
                           {"size", a.bytes.size()},
                           {"sha256", sha256Hex(a.bytes)}});
  }
  return {{"subject", m.subject}, {"from", m.from},          {"text", m.text},
          {"html", m.html},       {"headers", headers},      {"attachments", attachments},
          {"parse_warning", !m.parse_warning.empty()}};
}

// Attachment bytes are left out on purpose: they are raw content and may hold anything.
void expectAllUtf8(const ParsedMessage& m) {
  EXPECT_TRUE(validUTF8(m.subject));
  EXPECT_TRUE(validUTF8(m.from));
  EXPECT_TRUE(validUTF8(m.text));
  EXPECT_TRUE(validUTF8(m.html));
  EXPECT_TRUE(validUTF8(m.parse_warning));
  for (const auto& [name, values] : m.headers) {
    EXPECT_TRUE(validUTF8(name));
    for (const auto& v : values) EXPECT_TRUE(validUTF8(v));
  }
  for (const auto& a : m.attachments) {
    EXPECT_TRUE(validUTF8(a.filename));
    EXPECT_TRUE(validUTF8(a.content_type));
  }
}

std::vector<fs::path> fixtureMessages() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    if (entry.path().extension() == ".eml") out.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes runs and their failure traces
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MimeTest, FixturesDecodeAsExpected) {
  initMime();
  auto messages = fixtureMessages();
  // Without a minimum, a directory holding no .eml files would let the loop below pass without
  // checking anything.
  ASSERT_GE(messages.size(), 10u);
  for (const auto& eml : messages) {
    SCOPED_TRACE(eml.filename().string());
    fs::path expected_path = eml;
    expected_path.replace_extension(".json");
    Json expected = Json::parse(readFile(expected_path));
    std::string raw = readFile(eml);
    ParsedMessage parsed = parseMessage(raw);
    EXPECT_EQ(toJson(parsed).dump(2), expected.dump(2));
    expectAllUtf8(parsed);
  }
}

TEST(MimeTest, BareLfAndCrlfDecodeAlike) {
  for (const char* name : {"nested_multipart", "rfc2231_filenames", "attached_message", "attachment_index_order",
                           "calendar_invitation"}) {
    SCOPED_TRACE(name);
    std::string crlf = readFile(kFixtures / (std::string(name) + ".eml"));
    // If the stored file had lost its carriage returns, both inputs would be identical and the
    // comparison would prove nothing.
    ASSERT_NE(crlf.find("\r\n"), std::string::npos);
    auto withoutCr = [](const std::string& s) {
      std::string out;
      for (char c : s) {
        if (c != '\r') out.push_back(c);
      }
      return out;
    };
    std::string lf = withoutCr(crlf);
    ParsedMessage a = parseMessage(crlf);
    ParsedMessage b = parseMessage(lf);
    EXPECT_EQ(a.subject, b.subject);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.html, b.html);
    EXPECT_EQ(a.headers, b.headers);
    // Must stop the test on a mismatch, since the loop indexes b by the size of a.
    ASSERT_EQ(a.attachments.size(), b.attachments.size());
    for (size_t i = 0; i < a.attachments.size(); ++i) {
      EXPECT_EQ(a.attachments[i].filename, b.attachments[i].filename);
      // Text and messages keep their line endings; base64 content is the same either way.
      const std::string& type = a.attachments[i].content_type;
      if (!type.starts_with("text/") && !type.starts_with("message/")) {
        EXPECT_EQ(a.attachments[i].bytes, b.attachments[i].bytes);
      } else {
        // Both sides are stripped, so "a\r\nb" from one and "a\nb" from the other meet as "a\nb".
        EXPECT_EQ(withoutCr(a.attachments[i].bytes), withoutCr(b.attachments[i].bytes));
      }
    }
    EXPECT_EQ(a.parse_warning, b.parse_warning);
  }
}

TEST(MimeTest, AttachedMessagesAreTheBytesReceived) {
  // Each message is `before + inner + after`; the attachment must be `inner`
  // byte for byte, however the parser would write the message out again.
  const std::string inner_crlf =
      "Subject:no space\r\nX-Folded: a\r\n\tb\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n"
      "preamble\r\n--in\r\n\r\nx\r\n--in--\r\nepilogue\r\n\r\n";
  struct Case {
    const char* name;
    std::string before, inner, after;
  };
  // The line end just before a delimiter belongs to the delimiter, which is why `after` starts
  // with one and `inner` keeps its own trailing blank line. A delimiter may carry trailing spaces
  // ("--b  "), but "--b junk" is content. In the outer case "--o--" ends the part although "--b--"
  // never came. In a digest a part without a Content-Type defaults to message/rfc822, so the
  // Content-Type line after the empty header block already belongs to the embedded message.
  const Case cases[] = {
      {"in a multipart",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n", inner_crlf,
       "\r\n--b--\r\n"},
      {"bare line feeds", "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n",
       "From: x@y.z\n\nline\n  \n", "\n--b  \n--b--\n"},
      {"boundary of an outer multipart",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: message/rfc822\r\n\r\n",
       "Subject: s\r\n\r\n--b junk is no boundary\r\n", "\r\n--o--\r\n"},
      {"digest part without a header block",
       "Content-Type: multipart/digest; boundary=b\r\n\r\n--b\r\n\r\n", "Content-Type: text/plain\r\nSubject: d\r\n\r\nin a digest",
       "\r\n--b--\r\n"},
      {"the whole message", "Subject: outer\r\nContent-Type: message/rfc822\r\n\r\n", inner_crlf, ""},
      {"unterminated multipart",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: message/rfc822\r\nX-Junk\r\n\r\n",
       "Subject: cut\r\n\r\nno end", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedMessage m = parseMessage(c.before + c.inner + c.after);
    // Exactly one: the parts inside the embedded message must not be listed as attachments of the
    // outer one.
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].content_type, "message/rfc822");
    EXPECT_EQ(m.attachments[0].bytes, c.inner);
  }
}

// The two functions must give the same subject and sender, or the list would filter on text that
// differs from what the opened message shows.
TEST(MimeTest, SummaryMatchesFullParse) {
  std::vector<std::string> cases;
  for (const auto& eml : fixtureMessages()) cases.push_back(readFile(eml));
  cases.push_back("Subject: no body at all");
  cases.push_back("Subject:   \r\n\t =?utf-8?q?folded?=\r\n  tail  \r\nFROM: <a@b.c>\r\n\r\nx");
  cases.push_back("From: not an address list ; ; =?utf-8?b?w6k=?=\n\nbody");
  cases.push_back("Subject: first\nSubject: second\nfrom: one@x.y\nFrom: two@x.y\n\n");
  cases.push_back("Subject: =?bogus-charset?Q?x=E9?= =?utf-8?B?!!!?=\n\n");
  cases.push_back(bytes("Subject: nul\0inside\xff\n\n"));
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw.substr(0, 60));
    MessageSummary summary = summarizeMessage(raw);
    ParsedMessage parsed = parseMessage(raw);
    EXPECT_EQ(summary.subject, parsed.subject);
    EXPECT_EQ(summary.from, parsed.from);
    EXPECT_TRUE(validUTF8(summary.subject));
    EXPECT_TRUE(validUTF8(summary.from));
  }
  // Positions count from the end because the number of fixtures in front varies; a case appended
  // above shifts all three. Of repeated fields the first wins, and "from" counts as the same field
  // as "From".
  EXPECT_EQ(summarizeMessage(cases[cases.size() - 3]).subject, "first");
  EXPECT_EQ(summarizeMessage(cases[cases.size() - 3]).from, "one@x.y");
  // Unfolding removes the line break but keeps the two spaces that begin the next line, hence two
  // spaces before "tail"; outer whitespace is trimmed.
  EXPECT_EQ(summarizeMessage(cases[cases.size() - 5]).subject, "folded  tail");
}

TEST(MimeTest, SummaryReadsOnlyTheHeaderBlock) {
  // Fields after the first empty line belong to the body, however they look.
  std::string raw = "From: a@example.com\r\n\r\nSubject: not a header\r\n";
  raw += std::string(1 << 20, 'x');
  MessageSummary summary = summarizeMessage(raw);
  EXPECT_EQ(summary.subject, "");
  EXPECT_EQ(summary.from, "a@example.com");
}

TEST(MimeTest, FoldCase) {
  struct Case {
    std::string in, out;
  };
  // Folding can change the number of letters: "ß" becomes "ss". A capital sigma becomes "σ" even
  // at the end of a word, where lower-casing would give "ς", and the stray byte 0xFF becomes the
  // three bytes of U+FFFD.
  const Case cases[] = {
      {"Hello World", "hello world"},
      {"Straße", "strasse"},
      {"STRASSE", "strasse"},
      {"ÄÖÜ ÉÈ", "äöü éè"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"ПРИВЕТ", "привет"},
      {"", ""},
      {"ok\xff", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foldCase(c.in), c.out) << c.in;
  }
  // Both sides have to be folded before searching: "grüsse" is then found at the start of "grüsse
  // aus köln".
  EXPECT_NE(foldCase("Grüße aus Köln").find(foldCase("GRÜSSE")), std::string::npos);
}

// Reaching the end is the main check, since a crash, an exception or a hang on an input would
// prevent it. Beyond that, only valid UTF-8 and a few warnings are required.
TEST(MimeTest, HostileInputsReturn) {
  std::vector<std::string> inputs;
  inputs.push_back("");
  inputs.push_back(bytes("\0\0\0\r\n\r\n\0"));
  std::string garbage;
  uint32_t x = 12345;
  for (int i = 0; i < 100000; ++i) {
    // A fixed seed and wrapping unsigned arithmetic give the same garbage in every run, so a
    // failure can be reproduced. The top byte is used because the low bits of such a generator
    // repeat after short cycles.
    x = x * 1103515245 + 12345;
    garbage.push_back(static_cast<char>(x >> 24));
  }
  inputs.push_back(garbage);
  inputs.push_back("Subject: " + garbage.substr(0, 5000) + "\r\n\r\n" + garbage);
  inputs.push_back(bytes("Content-Type: text/plain; charset=utf-16\r\nSubject: a\0b\r\n\r\nbo\0dy\xff"));
  inputs.push_back("Subject: " + std::string(2 << 20, 'h') + "\r\nX: " + std::string(100000, '=') + "\r\n\r\n");
  inputs.push_back("Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\n--x--");
  inputs.push_back("Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\n\r\n----");
  // The body switches to two-byte characters, back to ASCII and again to two-byte, then ends after
  // one byte, halfway through a character.
  inputs.push_back("Content-Type: text/plain; charset=iso-2022-jp\r\n\r\n\x1b$B\x1b(B\x1b$B%");
  // Ten thousand nested multiparts, and as many nested messages.
  std::string deep = "MIME-Version: 1.0\r\n";
  // Each level has its own boundary, b0 to b9999, and none is ever closed, so the nesting really
  // is ten thousand deep.
  for (int i = 0; i < 10000; ++i) {
    deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
            std::to_string(i) + "\r\n";
  }
  deep += "Content-Type: text/plain\r\n\r\ndeep\r\n";
  inputs.push_back(deep);
  std::string deep_messages;
  for (int i = 0; i < 10000; ++i) deep_messages += "Content-Type: message/rfc822\r\n\r\n";
  inputs.push_back(deep_messages + "Subject: inner\r\n\r\nhi\r\n");

  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    ParsedMessage m = parseMessage(inputs[i]);
    expectAllUtf8(m);
    MessageSummary s = summarizeMessage(inputs[i]);
    EXPECT_TRUE(validUTF8(s.subject));
    EXPECT_TRUE(validUTF8(s.from));
  }
  EXPECT_FALSE(parseMessage(garbage).parse_warning.empty());
  EXPECT_FALSE(parseMessage(deep).parse_warning.empty());
  // Index 6 is the multipart without a boundary parameter; an input inserted before it moves this
  // check to another message.
  EXPECT_FALSE(parseMessage(inputs[6]).parse_warning.empty());
}

TEST(MimeTest, ParsesOnManyThreadsAtOnce) {
  std::vector<std::string> raws;
  std::vector<Json> expected;
  for (const auto& eml : fixtureMessages()) {
    raws.push_back(readFile(eml));
    // Expected values are computed on this thread before any other starts, so the threads only
    // read `raws` and `expected`.
    expected.push_back(toJson(parseMessage(raws.back())));
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it. Each thread writes only its
    // own element of `mismatches`, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        for (size_t i = 0; i < raws.size(); ++i) {
          if (toJson(parseMessage(raws[i])) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  // Joining comes before the counts are read, and a std::thread destroyed while still joinable
  // would end the process.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// GLib's and GMime's own messages are lines of the service's log while a
// route lives, quoted (they may carry a piece of the mail); debug and info
// are dropped, as GLib's writer drops them by default.
TEST(MimeTest, GlibMessagesAreLogLinesWhileRouted) {
  std::mutex mu;
  std::vector<std::string> lines;
  Log log([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  {
    // The inner scope ends the route before the lines are compared.
    MimeLogRoute route(log);
    // The quote and the newline come out escaped in the expected text, so one message cannot
    // spread over two log lines.
    g_log("GMime", G_LOG_LEVEL_WARNING, "odd charset %s", "x-\"evil\"\nnext");
    g_log("GMime", G_LOG_LEVEL_CRITICAL, "assertion failed");
    g_log("GMime", G_LOG_LEVEL_DEBUG, "chatter");
    g_log("GMime", G_LOG_LEVEL_INFO, "chatter");
  }
  // Comparing the whole vector also proves that the debug and info messages left no line.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "yav-server: mime: GMime warning: \"odd charset x-\\\"evil\\\"\\nnext\"\n",
                       "yav-server: mime: GMime critical: \"assertion failed\"\n"}));
}

}  // namespace
}  // namespace yav::server
