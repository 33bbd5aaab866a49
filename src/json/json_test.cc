#include "json/json.h"

#include <algorithm>
#include <sstream>
#include <streambuf>
#include <string>

#include <gtest/gtest.h>

namespace yav {
namespace {

struct ReindentCase {
  std::string in;
  std::string want;
};

TEST(ReindentJSON, Layout) {
  const ReindentCase cases[] = {
      {R"({"ok":true})", "{\n  \"ok\": true\n}"},
      {R"({"a":[]   ,"b":{ }})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {R"([1,[2,{"k":[null,false]}],"x"])",
       "[\n  1,\n  [\n    2,\n    {\n      \"k\": [\n        null,\n        false\n      ]\n"
       "    }\n  ],\n  \"x\"\n]"},
      // Keys keep their order, duplicates included.
      {R"({"z":1,"a":2,"z":3})", "{\n  \"z\": 1,\n  \"a\": 2,\n  \"z\": 3\n}"},
      // Scalars at the top level, and white space around tokens dropped.
      {"  \n\t\"s\"", "\"s\""},
      {"[ 1 , 2 ]", "[\n  1,\n  2\n]"},
      {"{ \"a\" : 1 }", "{\n  \"a\": 1\n}"},
      {"[]", "[]"},
      // White space after the value is kept as it is.
      {"{}\n", "{}\n"},
      {"[1] \r\n\t ", "[\n  1\n] \r\n\t "},
      // Strings and numbers are copied byte for byte: escapes stay escapes,
      // raw UTF-8 and bytes that are not UTF-8 stay raw, numbers keep form.
      {R"(["\u00e9\n\"\\\/\b\f\r\t\uD83D\uDE00","é😀<&>",-0,1.50,2E+10,3e-0,0.0e1])",
       "[\n  \"\\u00e9\\n\\\"\\\\\\/\\b\\f\\r\\t\\uD83D\\uDE00\",\n  \"é😀<&>\",\n  -0,\n"
       "  1.50,\n  2E+10,\n  3e-0,\n  0.0e1\n]"},
      {"\"\xff\xfe\x7f\"", "\"\xff\xfe\x7f\""},
  };
  for (const auto& c : cases) {
    auto got = reindentJSON(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ReindentJSON, RefusesWhatIsNotOneValue) {
  const ReindentCase cases[] = {
      {"", "unexpected end of JSON input at offset 0"},
      {" \n", "unexpected end of JSON input at offset 2"},
      {"{} x", "invalid character 'x' after top-level value at offset 3"},
      {"{}{}", "invalid character '{' after top-level value at offset 2"},
      {"1 2", "invalid character '2' after top-level value at offset 2"},
      {"[01]", "invalid character '1' after array element at offset 2"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"-", "unexpected end of JSON input at offset 1"},
      {"[-]", "invalid character ']' in numeric literal at offset 2"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal at offset 3"},
      {"1e+", "unexpected end of JSON input at offset 3"},
      {"[1ex]", "invalid character 'x' in exponent of numeric literal at offset 3"},
      {"[.5]", "invalid character '.' looking for beginning of value at offset 1"},
      {"+1", "invalid character '+' looking for beginning of value at offset 0"},
      {R"("a\x")", "invalid character 'x' in string escape code at offset 3"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"\"a\nb\"", "invalid character '\\n' in string literal at offset 2"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal at offset 2"},
      {"\"a\tb\"", "invalid character '\\t' in string literal at offset 2"},
      {R"({"a":"b)", "unexpected end of JSON input at offset 7"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 7"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string at offset 7"},
      {R"({'a':1})", "invalid character '\\'' looking for beginning of object key string at offset 1"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1}", "invalid character '}' after array element at offset 2"},
      {"[", "unexpected end of JSON input at offset 1"},
      {"tru", "unexpected end of JSON input at offset 3"},
      {"nul1", "invalid character '1' in literal null (expecting 'l') at offset 3"},
      {"True", "invalid character 'T' looking for beginning of value at offset 0"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value at offset 0"},
  };
  for (const auto& c : cases) {
    auto got = reindentJSON(c.in);
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().text(), c.want) << c.in;
  }
}

TEST(ReindentJSON, DeepNestingIsBoundedNotRecursive) {
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  auto got = reindentJSON(ok);
  ASSERT_TRUE(got) << got.error().text();
  // 999 opening lines, the innermost "[]" line and 999 closing lines.
  EXPECT_EQ(std::count(got->begin(), got->end(), '\n'), 2 * 999);
  EXPECT_EQ(got->substr(got->size() - 5), "  ]\n]");

  std::string deep = std::string(1 << 20, '[');
  auto refused = reindentJSON(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "exceeded max depth at offset 1001");
}

// 999 open arrays around `n` zeros: each zero is printed on its own line
// after 1998 spaces, so a small body asks for a large output.
std::string wideAndDeep(size_t n) {
  std::string body(999, '[');
  for (size_t i = 0; i < n; ++i) body += i ? ",0" : "0";
  return body + std::string(999, ']');
}

TEST(PrintJSON, BeyondTheBoundsNothingIsPrinted) {
  // The hostile answer: 10,000 brackets and zeros inside.
  std::string hostile = std::string(10000, '[') + "0";
  for (int i = 0; i < 30000; ++i) hostile += ",0";
  std::ostringstream out;
  Error err = printJSON(out, hostile);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "exceeded max depth at offset 1001");
  EXPECT_EQ(out.str(), "");

  // Within the depth limit but over 1 GiB once indented: about 1 MB of input.
  const size_t perZero = 1 + 2 * 999 + 1 + 1;  // newline, indentation, digit, comma
  const std::string big = wideAndDeep(kMaxJSONOutput / perZero + 1);
  err = printJSON(out, big);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "JSON too large to print: indented, it would exceed 1073741824 bytes");
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(reindentJSON(big));
}

// Counts what it is given and remembers the largest single write, keeping
// nothing.
class CountingBuf : public std::streambuf {
 public:
  size_t total = 0, largest = 0, newlines = 0;

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) note(1, c == '\n');
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    note(static_cast<size_t>(n), 0);
    newlines += static_cast<size_t>(std::count(s, s + n, '\n'));
    return n;
  }

 private:
  void note(size_t n, size_t lines) {
    total += n, newlines += lines;
    largest = std::max(largest, n);
  }
};

TEST(PrintJSON, LargeOutputIsWrittenInChunks) {
  // About 100 MB of output from 100 KB of input, never held whole.
  const size_t zeros = 50000;
  CountingBuf buf;
  std::ostream out(&buf);
  ASSERT_FALSE(printJSON(out, wideAndDeep(zeros)));
  // Opening lines "[" at depths 0 to 998, closing lines "]" at the same
  // depths, each line but the first after a newline and two spaces a level;
  // then the zeros with their commas, and printJSON's newline.
  size_t frame = 1 + 2;  // the first "[", the last "\n]"
  for (size_t d = 1; d <= 998; ++d) frame += 2 * (1 + 2 * d + 1);
  EXPECT_EQ(buf.total, frame + zeros * (1 + 2 * 999 + 1) + (zeros - 1) + 1);
  EXPECT_EQ(buf.newlines, 2 * 998 + 1 + zeros + 1);
  EXPECT_LE(buf.largest, size_t{1} << 20);
}

TEST(PrintJSON, ChunkedOutputMatchesTheWholeText) {
  // Tokens longer than a chunk and many short lines across chunk borders.
  std::string body = "{\"s\":\"" + std::string(200000, 'x') + "\",\"a\":[";
  for (int i = 0; i < 30000; ++i) body += (i ? ",[\"" : "[\"") + std::to_string(i) + "\",{}]";
  body += "],\"n\":" + std::string(70000, '7') + "} \n";
  auto whole = reindentJSON(body);
  ASSERT_TRUE(whole) << whole.error().text();
  std::ostringstream out;
  ASSERT_FALSE(printJSON(out, body));
  EXPECT_EQ(out.str(), *whole + "\n");
}

// Text that appends what it is given and remembers the largest single write.
class RecordingBuf : public std::streambuf {
 public:
  std::string text;
  size_t largest = 0;

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text.append(s, static_cast<size_t>(n));
    largest = std::max(largest, static_cast<size_t>(n));
    return n;
  }
};

TEST(PrintJSON, KeptUpToTwiceTheBodyAndStreamedBeyond) {
  // "[0,...,0]" with n zeros is 2n + 1 bytes and prints as 5n + 3 with the
  // final newline, so the text is kept up to 2 * (2n + 1) + 64 KiB: exactly
  // at n = 65535, one byte over at n = 65536.
  for (size_t n : {size_t{65535}, size_t{65536}}) {
    std::string body = "[0";
    for (size_t i = 1; i < n; ++i) body += ",0";
    body += "]";
    auto whole = reindentJSON(body);
    ASSERT_TRUE(whole);
    RecordingBuf buf;
    std::ostream out(&buf);
    ASSERT_FALSE(printJSON(out, body));
    EXPECT_TRUE(buf.text == *whole + "\n") << n;  // no diff of 300 KB texts
    EXPECT_EQ(buf.text.size(), 5 * n + 3);
    if (n == 65535) {
      EXPECT_EQ(buf.largest, buf.text.size()) << "kept and written at once";
    } else {
      EXPECT_LE(buf.largest, size_t{64} * 1024) << "written in chunks";
    }
  }
}

TEST(PrintJSON, EmptyBodyPrintsOk) {
  std::ostringstream out;
  ASSERT_FALSE(printJSON(out, ""));
  EXPECT_EQ(out.str(), "{\n  \"ok\": true\n}\n");
}

TEST(PrintJSON, AddsOneNewlineAfterKeptWhiteSpace) {
  std::ostringstream out;
  ASSERT_FALSE(printJSON(out, "{\"a\":[],\"b\":{}}\n"));
  EXPECT_EQ(out.str(), "{\n  \"a\": [],\n  \"b\": {}\n}\n\n");
}

TEST(PrintJSON, InvalidBodyWritesNothing) {
  std::ostringstream out;
  Error err = printJSON(out, "{\"a\":1,\"b\":<html>}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "invalid character '<' looking for beginning of value at offset 11");
  EXPECT_EQ(out.str(), "");
}

// A stream whose device refuses every byte, as a closed pipe or full disk.
class FailingBuf : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(PrintJSON, WriteFailureIsReturned) {
  FailingBuf buf;
  std::ostream out(&buf);
  Error err = printJSON(out, "[1]");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("write output: ", 0), 0u) << err.text();
}

TEST(QuoteJSON, Escapes) {
  const ReindentCase cases[] = {
      {"plain ascii ~", R"("plain ascii ~")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"é 😀 \xef\xbf\xbd", "\"é 😀 \xef\xbf\xbd\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", R"("a\u2028b\u2029c")"},
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},          // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteJSON(c.in), c.want) << c.in;
}

TEST(EncodeJSON, CompactWithKeysInByteOrder) {
  EXPECT_EQ(encodeJSON({}), "{}");
  JsonObject o{{"quota_bytes", std::int64_t{-9223372036854775807 - 1}},
               {"b", true},
               {"a", false},
               {"Z", "x<y"},
               {"_", 0},
               {"\xc3\xa9", "é"},
               {"a\x7f", "literal"}};
  EXPECT_EQ(encodeJSON(o),
            R"({"Z":"x\u003cy","_":0,"a":false,"a)"
            "\x7f"
            R"(":"literal","b":true,"quota_bytes":-9223372036854775808,"é":"é"})");

  // What the program prints of its own objects: encoded, then re-indented.
  std::ostringstream out;
  ASSERT_FALSE(printJSON(out, encodeJSON({{"release_notes", "fixes & more"}, {"installed", "0.2.5"}})));
  EXPECT_EQ(out.str(), "{\n  \"installed\": \"0.2.5\",\n  \"release_notes\": \"fixes \\u0026 more\"\n}\n");
}

}  // namespace
}  // namespace yav
