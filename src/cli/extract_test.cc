/*
 * Runs the link and code extractors over a table of sample mails and over awkward inputs,
 * comparing exact results. The two corpus tests walk the same table, so each sample states both
 * its links and its code and is checked from both sides. The remaining tests call the extractors
 * directly with custom patterns, refused patterns, very long text and very deep markup, then check
 * the JSON writers. No test keeps state for another.
 */
#include "cli/extract.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace yav::cli {
namespace {

/// A small corpus of verification and notification mails as the service
/// returns them (GET …/messages/{id}), each with what must come out of it.
struct Mail {
  // Passed to SCOPED_TRACE, so a failure tells which sample it came from although one test loops
  // over them all.
  const char* name;
  const char* detail;  ///< the message's JSON
  // In exact output order, because the test compares index by index; an empty list means that no
  // link may be found.
  std::vector<Link> links;
  const char* code;  ///< nullptr: no code may be found
};

// The raw strings hold JSON text, so a \n or \" in them is an escape for the JSON parser, not for
// the compiler. In the digest sample &amp; and &#38; both decode to &, which makes the first and
// third anchors one URL: a single link remains, with the first text, "Read more". Spaces inside a
// code are dropped, so "55 21 90" is expected as 552190.
const Mail kCorpus[] = {
    {"sign-up button among tracking, mailto and relative links",
     R"json({"subject":"Confirm your Acme account","from":"Acme <hi@acme.test>",
       "text":"Welcome to Acme!\n\nConfirm your address:\nhttps://app.acme.test/signup/confirm?t=Zx9&utm=mail\n\nAcme Inc, 1200 Main St",
       "html":"<!doctype html><html><head><title>Confirm</title><style>a{color:red}</style></head><body><table><tr><td><a href=\"https://acme.test/\"><img src=\"https://cdn.acme.test/logo.png\" alt=\"Acme\"></a></td></tr><tr><td><p>Hi there,</p><p>Please confirm your e-mail address.</p><a class=\"btn\" href=\"  https://app.acme.test/signup/confirm?t=Zx9&amp;utm=mail \">\n  Confirm&nbsp;my   <b>address</b>\n</a><p>Questions? <a href=\"mailto:help@acme.test\">Write to us</a> or see <a href=\"/help\">help</a> <a href=\"javascript:void(0)\">x</a>.</p><a href=\"https://acme.test/\">Acme</a><img src=\"https://track.acme.test/open.gif\" width=1 height=1></td></tr></table></body></html>"})json",
     {{"https://acme.test/", "Acme", "html"},
      {"https://app.acme.test/signup/confirm?t=Zx9&utm=mail", "Confirm my address", "html"}},
     // 1200 is an address, not a code, and no word announces one
     nullptr},
    {"tracking redirects keep their order; the same target twice counts once",
     R"json({"subject":"Your weekly digest","text":"",
       "html":"<p><a href=\"https://click.mail.test/ls/click?upn=A1b2&amp;id=7\">Read more</a></p><p><a href=\"HTTPS://click.mail.test/ls/click?upn=C3d4\">Top story</a></p><p><a href=\"https://click.mail.test/ls/click?upn=A1b2&#38;id=7\">again</a></p><p><a href=\"https://click.mail.test/unsub?u=9\">Unsubscribe</a></p>"})json",
     {{"https://click.mail.test/ls/click?upn=A1b2&id=7", "Read more", "html"},
      {"HTTPS://click.mail.test/ls/click?upn=C3d4", "Top story", "html"},
      {"https://click.mail.test/unsub?u=9", "Unsubscribe", "html"}},
     nullptr},
    {"links only in the text part, punctuation of the sentence left out",
     R"json({"subject":"Reset your password","html":"",
       "text":"Someone asked to reset your password.\nReset it here: https://id.example.test/reset/XyZ123.\n(Or read https://example.test/wiki/Foo_(bar)), or <https://example.test/a?b=c>, \"http://example.test/q\"; not ftp://example.test/ nor https://\nhttps://id.example.test/reset/XyZ123 again."})json",
     {{"https://id.example.test/reset/XyZ123", "", "text"},
      {"https://example.test/wiki/Foo_(bar)", "", "text"},
      {"https://example.test/a?b=c", "", "text"},
      {"http://example.test/q", "", "text"}},
     // "XyZ123" sits in a link, never read as a code
     nullptr},
    {"entity-encoded URLs are decoded; text-part duplicates of HTML links are dropped",
     R"json({"subject":"Verify","text":"Verify: https://v.example.test/v?a=1&b=2\nhttps://v.example.test/other",
       "html":"<a href=\"https://v.example.test/v?a=1&amp;b=2\">Verify &amp; continue</a> <a href=\"https:&#x2F;&#x2F;v.example.test&#47;caf&eacute;\">caf&eacute;</a>"})json",
     {{"https://v.example.test/v?a=1&b=2", "Verify & continue", "html"},
      {"https://v.example.test/caf\u00e9", "caf\u00e9", "html"},
      {"https://v.example.test/other", "", "text"}},
     nullptr},
    {"a code split by spaces",
     R"json({"subject":"Sign in to Acme","html":"",
       "text":"Your verification code is 482 913\nIt expires in 10 minutes."})json",
     {}, "482913"},
    {"dates, prices, phone numbers and an order number around the code",
     R"json({"subject":"Order #10023 \u2013 confirm your purchase",
       "text":"Thanks for your order #10023 placed 12/16/2026 at 10:42, total $1,249.00 (\u20ac1150).\nCall 555-123-4567 with questions.\nTo confirm the purchase, enter the security code 7310 in the app.\nYour card ending 4242 will be charged on 2026-12-20.",
       "html":""})json",
     {}, "7310"},
    {"the subject is read first",
     R"json({"subject":"831205 is your Acme code","text":"Your code is 111111? No: see the subject.","html":""})json",
     {}, "831205"},
    {"a letters-and-digits code only in the HTML, shown after its label",
     R"json({"subject":"Your sign-in","text":"",
       "html":"<html><head><style>.c{font:20px}</style></head><body><p>Use this one-time passcode to sign in:</p><div class=\"c\"><strong>K7Q2ZP</strong></div><p>Valid until 2026. Acme, PO Box 4412</p><script>var x = 123456;</script></body></html>"})json",
     {}, "K7Q2ZP"},
    {"a code with no word announcing it",
     R"json({"subject":"Acme","text":"Use 55 21 90 to finish signing in.","html":""})json",
     {}, "552190"},
    {"a year is no code",
     R"json({"subject":"Happy new year","text":"See you in 2027!","html":"<p>Happy 2027</p>"})json",
     {}, nullptr},
};

// Owns its strings, because the parsed document they come from is gone once parts() returns, while
// the extractors take only views.
struct Parts {
  std::string subject, text, html;
};

// A member absent from the JSON becomes an empty string. Malformed JSON makes the parser throw,
// which fails the running test.
Parts parts(const char* detail) {
  const auto doc = nlohmann::json::parse(detail);
  return {doc.value("subject", ""), doc.value("text", ""), doc.value("html", "")};
}

TEST(ExtractLinks, Corpus) {
  for (const Mail& m : kCorpus) {
    SCOPED_TRACE(m.name);
    const Parts p = parts(m.detail);
    const auto links = extractLinks(p.html, p.text);
    // Has to be fatal, since the loop below uses positions in links to index m.links. It ends the
    // whole test, so samples after a wrong count are not tried.
    ASSERT_EQ(links.size(), m.links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
      EXPECT_EQ(links[i].url, m.links[i].url) << i;
      EXPECT_EQ(links[i].text, m.links[i].text) << i;
      EXPECT_EQ(links[i].source, m.links[i].source) << i;
    }
  }
}

TEST(ExtractCode, Corpus) {
  for (const Mail& m : kCorpus) {
    SCOPED_TRACE(m.name);
    const Parts p = parts(m.detail);
    // In the order sample the search has to pass over 10023, the dates, the prices and the phone
    // number before it settles on 7310.
    const auto code = extractCode(p.subject, p.text, p.html, "");
    if (m.code == nullptr) {
      // The streamed value is evaluated only if the assertion fails, that is when a code exists,
      // so *code is not read from an error. The other branch relies on the same for error().
      ASSERT_FALSE(code) << *code;
      EXPECT_EQ(code.error().text(), "no code found in the message");
    } else {
      ASSERT_TRUE(code) << code.error().text();
      EXPECT_EQ(*code, m.code);
    }
  }
}

TEST(ExtractCode, Pattern) {
  // In the first row the subject has no match and the text has two; \w+ stops at the hyphen of
  // "TK-1", so group 1 of the first match gives TK. The second row has no group and yields the
  // whole match. The token row matches in the visible text of the HTML.
  const struct {
    const char* pattern;
    const char* subject;
    const char* text;
    const char* html;
    const char* code;  ///< nullptr: no match
  } cases[] = {
      {R"(ref: (\w+))", "Ticket", "Your ref: TK-1 and ref: AB12CD", "", "TK"},
      {R"([A-Z]{3}-\d{3})", "", "codes ABC-123 and DEF-456", "", "ABC-123"},
      {R"(\d{6})", "Login 123456", "654321", "", "123456"},  // subject before text
      {R"(token=([a-f0-9]+))", "", "", "<a href=x>see</a> <p>token=deadbeef</p>", "deadbeef"},
      {R"((x)?y)", "", "y", "", nullptr},  // an empty group is no code
      {R"(\d{12})", "", "123", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto code = extractCode(c.subject, c.text, c.html, c.pattern);
    if (c.code == nullptr) {
      ASSERT_FALSE(code);
      EXPECT_EQ(code.error().text(), "no code found in the message");
    } else {
      ASSERT_TRUE(code) << code.error().text();
      EXPECT_EQ(*code, c.code);
    }
  }
}

TEST(ExtractCode, BadPatternIsRefusedWithTheEnginesMessage) {
  // In turn: a group left open, a range whose minimum exceeds its maximum, a star applied to a
  // star, and nested counts that would expand to 1,000,000 copies.
  for (const char* pattern : {"(", "a{2,1}", "a**", "a{1000}{1000}"}) {
    SCOPED_TRACE(pattern);
    const auto code = extractCode("", "a", "", pattern);
    ASSERT_FALSE(code);
    // With position 0, rfind can match only at the start, so this tests for a prefix without
    // searching the rest.
    EXPECT_EQ(code.error().text().rfind("invalid --pattern: ", 0), 0u) << code.error().text();
    EXPECT_GT(code.error().text().size(), std::string("invalid --pattern: ").size());
    // Both entry points must word the refusal alike, whether the pattern is checked early or
    // during extraction.
    EXPECT_EQ(checkPattern(pattern).text(), code.error().text());
  }
  // An Error converts to true when it holds an error, so false means the pattern is accepted.
  EXPECT_FALSE(checkPattern(R"(code: (\d+))"));
}

// Patterns that take exponential time in a backtracking engine, over a
// megabyte of mail that nearly matches: they end, with no match.
TEST(ExtractCode, PathologicalPatternsEnd) {
  // 1,048,576 letters a and nothing else. Each pattern below also needs a b, c or x, so no match
  // can exist.
  const std::string text(1 << 20, 'a');
  for (const char* pattern : {"(a+)+$b", "(a|aa)+c", "(a*)*b", "(.*a){20}x"}) {
    SCOPED_TRACE(pattern);
    const auto code = extractCode("", text, "", pattern);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text(), "no code found in the message");
  }
}

// Hostile HTML. Nesting deeper than any real mail is read (a few thousand
// levels, among them re-opened formatting elements and stray end tags), and
// far deeper nesting, which the parser would need minutes for, is not parsed
// at all: the text part still counts.
TEST(ExtractLinks, DeepNestingAndBrokenMarkup) {
  std::string deep;
  // Each round leaves its div and b open, and </span> has no open span to close. The anchor added
  // afterwards is not closed either; the end of input does that.
  for (int i = 0; i < 1000; ++i) deep += "<div><b></span><p><p>";
  deep += "<a href='https://deep.test/x'>deep";
  EXPECT_EQ(linksJSON(extractLinks(deep, "")),
            R"({"links":[{"url":"https://deep.test/x","text":"deep","source":"html"}]})");
  // The appended words land inside the still open anchor and must count as visible text all the
  // same.
  auto code = extractCode("", "", deep + " code 1234", "");
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "1234");

  // Each unit deepens the tree when repeated: 200,000 rounds of "<div>" ask for 200,000 levels. In
  // "<span></div>" the end tag closes nothing, so the spans pile up.
  for (const char* unit : {"<div>", "<b id=1><div></b>", "<table><tr><td>", "<span></div>"}) {
    SCOPED_TRACE(unit);
    std::string hostile;
    for (int i = 0; i < 200000; ++i) hostile += unit;
    hostile += "<a href='https://deep.test/x'>deep</a> code 1234";
    // The HTML holds a proper link too, so its absence here shows that the markup was skipped
    // whole.
    EXPECT_EQ(linksJSON(extractLinks(hostile, "see https://text.test/")),
              R"({"links":[{"url":"https://text.test/","text":"","source":"text"}]})");
    // Subject and text are empty, so with the HTML skipped nothing is left to search, although it
    // contains "code 1234".
    code = extractCode("", "", hostile, "");
    EXPECT_FALSE(code);
  }
}

TEST(ExtractJSON, ShapesAndInvalidBytes) {
  EXPECT_EQ(linksJSON({}), R"({"links":[]})");
  // The byte FF is never valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD. The expected
  // text is in pieces because a raw string does not interpret \x escapes.
  EXPECT_EQ(linksJSON({{"https://a.test/\"q\"", "A \xff", "text"}}),
            R"({"links":[{"url":"https://a.test/\"q\"","text":"A )" "\xEF\xBF\xBD" R"(","source":"text"}]})");
  EXPECT_EQ(codeJSON("482913"), R"({"code":"482913"})");
}

}  // namespace
}  // namespace yav::cli
