/*
 * Checks the number, duration and command line parsing with GoogleTest, entirely in memory. The
 * parser tests run tables of texts against expected values or errors. The execute tests build a
 * Tree, run word lists through it and then look at the returned error, the captured output, the
 * option variables and the log of callbacks. That log shows both whether an action ran and whether
 * the pre-run step came before it.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace yav::cli {
namespace {

using std::chrono::nanoseconds;

TEST(ParseInteger, AcceptsEveryWrittenForm) {
  // Covers both sign forms, each base prefix, the bare octal zero, underscores after a prefix or
  // between digits, and both ends of the 64-bit range. "0_10" is octal 10, so 8.
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},       {"50", 50},     {"-5", -5},       {"+7", 7},         {"010", 8},
      {"0x20", 32},   {"0X1f", 31},   {"0o17", 15},     {"0b101", 5},      {"1_000", 1000},
      {"0x_ff", 255}, {"0_10", 8},    {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto got = parseInteger(c.text);
    // Stops the test on a failed parse, since the next line reads the value, and names the text
    // that caused it.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Spaces are not trimmed, a second sign is no digit, and "0x" has a prefix but no digits. The
// message is compared too, so that a malformed text is not reported as a range error.
TEST(ParseInteger, RefusesOtherTexts) {
  for (const char* text : {"", "ten", "1.5", "0x", "08", "0b2", "1__0", "_1", "1_", "--1", " 1",
                           "1 ", "0x1g"}) {
    auto got = parseInteger(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().text(), "not an integer") << text;
  }
  // The first two lie one step outside the signed range and fail the final limit check. The third
  // has more hex digits than 64 bits can hold, so it fails through the overflow flag instead.
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "0xffffffffffffffffff"}) {
    auto got = parseInteger(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().text(), "value out of range") << text;
  }
}

TEST(ParseDuration, AcceptsUnitsFractionsAndSigns) {
  // "1h2m3.25s" is 3600 + 120 + 3.25 seconds, or 3723.25 s. The micro sign is written as its two
  // UTF-8 bytes. The last rows add 2^62 to 2^62 - 1, or to 2^62 with a minus sign, and so land
  // exactly on the ends of the range.
  const struct {
    const char* text;
    std::int64_t ns;
  } cases[] = {
      {"0", 0},
      {"120s", 120'000'000'000},
      {"2m", 120'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5s", 1'500'000'000},
      {"500ms", 500'000'000},
      {"100ms", 100'000'000},
      {"-5s", -5'000'000'000},
      {"+1h", 3'600'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"3us", 3000},
      {"3\xC2\xB5s", 3000},
      {"7ns", 7},
      {"1h2m3.25s", 3'723'250'000'000},
      // Parts that sum to exactly the ends of the range.
      {"4611686018427387904ns4611686018427387903ns", 9'223'372'036'854'775'807},
      {"-4611686018427387904ns4611686018427387904ns", -9'223'372'036'854'775'807 - 1},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.ns) << c.text;
  }
}

TEST(ParseDuration, RefusesOtherTexts) {
  // A number needs a unit, although a bare "0" is accepted above. 64 bits of nanoseconds hold a
  // little over 2562047 hours, so "3000000h" is too long by itself, while "2562047h2562047h" fails
  // only when its parts are added.
  for (const char* text : {"", "1", "s", ".s", "1x", "1.5", "yesterday", "1 s", "-", "3000000h",
                           // Each part in range, the sum not: refused, never wrapped.
                           "9223372036854775.808us9223372036854775.808us", "2562047h2562047h",
                           "-9223372036854775808ns1ns"}) {
    EXPECT_FALSE(parseDuration(text).ok()) << text;
  }
}

// Once minutes or hours appear, the smaller units are written even when zero, as in "2m0s". Help
// shows the defaults of duration options in this form.
TEST(FormatDuration, WritesTheShortForm) {
  EXPECT_EQ(formatDuration(std::chrono::seconds(120)), "2m0s");
  EXPECT_EQ(formatDuration(std::chrono::seconds(2)), "2s");
  EXPECT_EQ(formatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatDuration(std::chrono::milliseconds(100)), "100ms");
  EXPECT_EQ(formatDuration(std::chrono::hours(1)), "1h0m0s");
}

/// A small tree: root with a global option, a group with one sub-command.
struct Tree {
  // These variables are the targets of the options below. root is declared last and so destroyed
  // first, before the variables it points to. The callbacks hold this, so a Tree must not be
  // moved.
  std::string server, domain, name;
  bool enabled = true, noUpdate = false;
  std::int64_t limit = 0;
  std::vector<std::string> calls;
  std::vector<std::string> got;
  std::unique_ptr<Command> root;

  Tree() {
    root = std::make_unique<Command>("yav", "root short");
    root->longHelp = "root long";
    root->setVersion("1.2.3");
    root->addText("server", &server, "", "Origin");
    root->makeGlobal("server");
    // Logs the name of the command found and returns an empty Error, which means success.
    root->preRun = [this](Command& c) {
      calls.push_back("prerun " + c.name());
      return Error();
    };
    // No action makes this a group, so execute prints its help when no sub-command is named.
    Command& group = root->add("mailboxes", "Mailbox things", -1, nullptr);
    Command& create = group.add("create LOCAL_PART", "Create", 1,
                                [this](Command&, const std::vector<std::string>& args) {
                                  calls.push_back("create");
                                  got = args;
                                  return Error();
                                });
    // required is set through the reference that the adder returns.
    create.addText("domain", &domain, "", "Domain").required = true;
    create.addBool("enabled", &enabled, true, "Enabled");
    create.addInt("limit", &limit, 50, "Limit");
    root->add("version", "Show version", 0, [this](Command&, const std::vector<std::string>&) {
      calls.push_back("version");
      return Error();
    });
  }

  // A returned Error converts to true on failure, so ASSERT_FALSE(t.run(...)) means the command
  // line succeeded. Option state stays in the tree between calls; tests that run several lines on
  // one Tree must allow for that.
  Error run(std::vector<std::string> args, std::string* out = nullptr) {
    std::ostringstream o;
    Error e = execute(*root, args, o);
    if (out) *out = o.str();
    return e;
  }
};

TEST(Execute, GroupsAreFilledOnceAndOnlyWhenReached) {
  Tree t;
  int fills = 0;
  Command& logs = t.root->add("logs", "Log things", -1, nullptr);
  logs.fill = [&](Command& self) {
    ++fills;
    self.add("audit", "Audit log", 0, [&t](Command&, const std::vector<std::string>&) {
      t.calls.push_back("audit");
      return Error();
    });
  };
  ASSERT_FALSE(t.run({"version"}));
  ASSERT_FALSE(t.run({"mailboxes", "create", "box", "--domain", "d"}));
  // Two commands have run by now, and finding them only compared the name of logs at the root
  // without asking for its children.
  EXPECT_EQ(fills, 0);
  std::string help;
  ASSERT_FALSE(t.run({"logs", "--help"}, &help));
  ASSERT_FALSE(t.run({"logs", "audit"}));
  // The root's help lists logs by name and short help, which does not need its sub-commands
  // either. The single fill therefore comes from the earlier logs --help.
  ASSERT_FALSE(t.run({"--help"}));
  EXPECT_EQ(fills, 1);
  EXPECT_NE(help.find("  audit "), std::string::npos) << help;
  EXPECT_EQ(logs.children().size(), 1u);
  EXPECT_EQ(t.calls.back(), "audit");
}

TEST(Execute, FindsTheCommandWithOptionsAnywhere) {
  Tree t;
  // At the root, --server takes the next word, so mailboxes is the first plain word. The group
  // does not know --domain, but the value is joined with "=", so create is still found. 0x10 is
  // 16.
  ASSERT_FALSE(t.run({"--server", "https://a.example", "mailboxes", "--domain=d.example", "create",
                      "box", "--limit", "0x10"}));
  EXPECT_EQ(t.got, std::vector<std::string>{"box"});
  EXPECT_EQ(t.server, "https://a.example");
  EXPECT_EQ(t.domain, "d.example");
  EXPECT_EQ(t.limit, 16);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"prerun create", "create"}));
}

TEST(Execute, UnknownWordAtTheRootFailsWithSuggestions) {
  Tree t;
  // One missing letter is an edit distance of 1, within the limit of 2. For "zzz" no name is that
  // close or starts with it, so the suggestion block is left out.
  Error e = t.run({"mailboxs"});
  EXPECT_EQ(e.text(), "unknown command \"mailboxs\" for \"yav\"\n\nDid you mean this?\n\tmailboxes");
  e = t.run({"zzz"});
  EXPECT_EQ(e.text(), "unknown command \"zzz\" for \"yav\"");
  // The word is shown exactly, escapes and all.
  e = t.run({"a\"b\tc\\\x01\xff\xc3\xa9"});
  // The control byte and the stray ff are escaped, while the two-byte character at the end passes
  // through unchanged.
  EXPECT_EQ(e.text(), "unknown command \"a\\\"b\\tc\\\\\\x01\\xff\xc3\xa9\" for \"yav\"");
  // Only well-formed UTF-8 is shown as it is: an overlong form and a
  // surrogate are bytes, not characters.
  e = t.run({"\xc0\xaf-\xed\xa0\x80"});
  EXPECT_EQ(e.text(), "unknown command \"\\xc0\\xaf-\\xed\\xa0\\x80\" for \"yav\"");
  EXPECT_TRUE(t.calls.empty());
}

TEST(Execute, GroupShowsItsHelpOnALeftoverWord) {
  Tree t;
  std::string out;
  // The run counts as a success: a group ignores leftover words and shows its help, without the
  // pre-run step.
  ASSERT_FALSE(t.run({"mailboxes", "nonsense"}, &out));
  EXPECT_NE(out.find("Mailbox things"), std::string::npos);
  EXPECT_NE(out.find("create"), std::string::npos);
  EXPECT_TRUE(t.calls.empty());
}

TEST(Execute, NoWordsPrintsRootHelpWithoutPreRun) {
  Tree t;
  std::string out;
  ASSERT_FALSE(t.run({}, &out));
  // Finding the text at position 0 means the output starts with it, and that the long help is
  // preferred to the short one.
  EXPECT_EQ(out.rfind("root long\n\nUsage:\n", 0), 0u) << out;
  EXPECT_TRUE(t.calls.empty());
}

TEST(Execute, SwitchTakesAValueOnlyWhenJoined) {
  Tree t;
  ASSERT_FALSE(t.run({"mailboxes", "create", "box", "--domain", "d", "--enabled=false"}));
  // The default is true, so false can only have come from the joined value.
  EXPECT_FALSE(t.enabled);
  // A separate word after a switch is an argument, which the count refuses.
  Error e = t.run({"mailboxes", "create", "box", "--domain", "d", "--enabled", "false"});
  EXPECT_EQ(e.text(), "accepts 1 arg(s), received 2");
}

TEST(Execute, ChecksInTheDocumentedOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool preRunRan;
  } cases[] = {
      // Option errors come before the argument count and the pre-run step.
      {{"mailboxes", "create", "--bogus"}, "unknown flag: --bogus", false},
      {{"mailboxes", "create", "box", "--domain"}, "flag needs an argument: --domain", false},
      {{"mailboxes", "create", "box", "--limit", "ten"},
       "invalid argument \"ten\" for \"--limit\" flag: not an integer", false},
      {{"mailboxes", "create", "box", "--enabled=maybe"},
       "invalid argument \"maybe\" for \"--enabled\" flag: not a truth value; use true or false",
       false},
      {{"version", "extra"}, "accepts 0 arg(s), received 1", false},
      {{"mailboxes", "create"}, "accepts 1 arg(s), received 0", false},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", false},
      // Required options are checked after the pre-run step.
      {{"mailboxes", "create", "box"}, "required flag(s) \"domain\" not set", true},
  };
  // A new Tree for each case, because values and given marks from one case would otherwise leak
  // into the next.
  for (const auto& c : cases) {
    Tree t;
    Error e = t.run(c.args);
    EXPECT_EQ(e.text(), c.error);
    // No case here gets as far as an action, so a non-empty log can only come from the pre-run
    // step.
    EXPECT_EQ(!t.calls.empty(), c.preRunRan) << c.error;
  }
}

TEST(Execute, HelpAndVersionSucceedWithoutPreRun) {
  Tree t;
  std::string out;
  ASSERT_FALSE(t.run({"--version"}, &out));
  EXPECT_EQ(out, "yav version 1.2.3\n");
  ASSERT_FALSE(t.run({"-v"}, &out));
  EXPECT_EQ(out, "yav version 1.2.3\n");
  // The root's version flag is still set from the runs above. Help is printed all the same,
  // because execute looks at that flag only when the root itself is the command found.
  ASSERT_FALSE(t.run({"mailboxes", "create", "-h"}, &out));
  EXPECT_NE(out.find("Usage:\n  yav mailboxes create LOCAL_PART [flags]\n"), std::string::npos) << out;
  // --domain string is the longest entry in its block, so exactly 3 spaces separate it from its
  // help text.
  EXPECT_NE(out.find("      --domain string   Domain\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(default 50)"), std::string::npos) << out;
  EXPECT_NE(out.find("Global Flags:\n      --server string   Origin\n"), std::string::npos) << out;
  // --version belongs to the root only.
  EXPECT_EQ(t.run({"version", "--version"}).text(), "unknown flag: --version");
  EXPECT_TRUE(t.calls.empty());
}

TEST(Execute, RecordsWhichOptionsWereGiven) {
  Tree t;
  // The empty value satisfies the required option, since the check asks whether it was given and
  // not what it holds.
  ASSERT_FALSE(t.run({"mailboxes", "create", "b", "--domain", ""}));
  Command* create = t.root->child("mailboxes")->child("create");
  EXPECT_TRUE(create->given("domain"));
  // enabled holds its default of true, yet a default does not count as given. server is looked up
  // through the root and was not typed either.
  EXPECT_FALSE(create->given("enabled"));
  EXPECT_FALSE(create->given("server"));
}

TEST(Execute, DoubleDashEndsOptions) {
  Tree t;
  // After "--" the word --odd is an argument and not an unknown flag, and the "--" itself does not
  // reach the action.
  ASSERT_FALSE(t.run({"mailboxes", "create", "--domain", "d", "--", "--odd"}));
  EXPECT_EQ(t.got, std::vector<std::string>{"--odd"});
}

// A repeatable option keeps every use in order, in either written form, and
// a word after it is always its value, never a command or an argument.
TEST(Execute, RepeatedOptionKeepsEveryValueInOrder) {
  Tree t;
  // The old entry must disappear when the option is added, as addTextList clears its target.
  std::vector<std::string> steps = {"stale"};
  Command* create = t.root->child("mailboxes")->child("create");
  create->addTextList("step", &steps, "A step");
  // Neither the root nor the group knows --step, so plainWords takes the word after it for a value
  // and still finds box as the argument. The values --c and -x show that leading dashes do not
  // matter once a value is expected.
  ASSERT_FALSE(t.run({"mailboxes", "create", "--step", "a:b", "box", "--domain", "d", "--step=--c", "--step", "-x"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"a:b", "--c", "-x"}));
  EXPECT_EQ(t.got, std::vector<std::string>{"box"});
  EXPECT_TRUE(create->given("step"));
  EXPECT_EQ(t.run({"mailboxes", "create", "box", "--domain", "d", "--step"}).text(),
            "flag needs an argument: --step");
}

}  // namespace
}  // namespace yav::cli
