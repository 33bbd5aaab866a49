/*
 * Runs parseInvocation on argument lists, environment maps and TOML files written to a temporary
 * directory, then compares the settings or the exact error text. The environment is passed in as a
 * map, so the variables of the process running the tests are not what is being parsed. The
 * exposure check is also run on settings filled in by hand, and the help text is searched for the
 * names it must contain. Error texts are compared whole, so a change of wording in the parser has
 * to be made here too.
 */
#include "server/settings.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace yav::server {
namespace {

using Env = std::map<std::string, std::string>;

// The data directory is derived from HOME, and the database path from the data directory: /home/u
// gives /home/u/.yav-server, which gives /home/u/.yav-server/yav.db.
TEST(Settings, DefaultsNeedNothingButHome) {
  auto inv = parseInvocation({}, Env{{"HOME", "/home/u"}});
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->settings.http, "127.0.0.1:8025");
  EXPECT_EQ(inv->settings.smtp, "127.0.0.1:2525");
  EXPECT_EQ(inv->settings.data, "/home/u/.yav-server");
  EXPECT_EQ(*sqlitePath(inv->settings), "/home/u/.yav-server/yav.db");
  EXPECT_EQ(inv->settings.max_message_size, 10485760);
  // An Error converts to true when it holds an error, so false here means the default loopback
  // addresses are accepted.
  EXPECT_FALSE(checkExposure(inv->settings));
}

// The settings are given by differing numbers of sources: http by all three, smtp by the
// environment and the file, data by the file alone. Each therefore shows a different step of the
// precedence.
TEST(Settings, OptionsWinOverTheEnvironmentWhichWinsOverTheFile) {
  yav::test::TempDir dir;
  const std::string file = dir / "server.toml";
  // The ports tell the sources apart: 1 and 2 come from the file, 20 and 21 from the environment,
  // 10 from the command line.
  yav::test::writeFile(file, "http = \"127.0.0.1:1\"\nsmtp = \"127.0.0.1:2\"\ndata = \"/from/file\"\n"
                             "max_message_size = 3\ninsecure_http = true\nallotment_lease = \"7s\"\n");
  // Covers both spellings of an option's value, joined with "=" and as the next argument; neither
  // value may end up among the words.
  auto inv = parseInvocation({"serve", "--http=127.0.0.1:10", "--config", file},
                             Env{{"HOME", "/h"}, {"YAV_SERVER_HTTP", "127.0.0.1:20"}, {"YAV_SERVER_SMTP", "127.0.0.1:21"}});
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->words, std::vector<std::string>{"serve"});
  EXPECT_EQ(inv->settings.http, "127.0.0.1:10");
  EXPECT_EQ(inv->settings.smtp, "127.0.0.1:21");
  EXPECT_EQ(inv->settings.data, "/from/file");
  EXPECT_EQ(inv->settings.max_message_size, 3);
  EXPECT_TRUE(inv->settings.insecure_http);
  EXPECT_EQ(inv->settings.allotment_lease, std::chrono::seconds(7));
}

// A bad value is reported under the name it was given by, option or variable. The check of two
// settings against each other uses option names even for a value from the environment: 999 set by
// variable is reported as --max-data-in-flight.
TEST(Settings, BadInputIsRefusedWithItsName) {
  const struct {
    std::vector<std::string> args;
    Env env;
    const char* want;
  } cases[] = {
      {{"--bogus"}, {}, "unknown option --bogus; see yav-server --help"},
      {{"--http"}, {}, "option --http needs a value"},
      {{"--max-message-size", "0"}, {}, "--max-message-size: not a positive number of bytes: \"0\""},
      {{"--rate-limit=-1"}, {}, "--rate-limit: not a number of at least 0: \"-1\""},
      {{"--allotment-lease", "0"}, {}, "--allotment-lease: not a duration of at least 1s (such as 90m or 720h): \"0\""},
      {{}, {{"YAV_SERVER_ALLOTMENT_LEASE", "5"}},
       "YAV_SERVER_ALLOTMENT_LEASE: not a duration of at least 1s (such as 90m or 720h): \"5\""},
      {{}, {{"YAV_SERVER_INSECURE_HTTP", "maybe"}}, "YAV_SERVER_INSECURE_HTTP: not true or false: \"maybe\""},
      {{"--tls-cert", "c.pem"}, {}, "--tls-cert and --tls-key go together"},
      {{"--max-message-size", "1000"}, {{"YAV_SERVER_MAX_DATA_IN_FLIGHT", "999"}},
       "--max-data-in-flight 999 is below --max-message-size 1000: no message of the largest size could be "
       "received"},
      {{"--message-retention=-1h"}, {}, "--message-retention: not a duration of at least 1s (such as 90m or 720h): \"-1h\""},
      {{"--message-retention", "0"}, {}, "--message-retention: not a duration of at least 1s (such as 90m or 720h): \"0\""},
      {{}, {{"YAV_SERVER_MESSAGE_RETENTION", "7d"}},
       "YAV_SERVER_MESSAGE_RETENTION: not a duration of at least 1s (such as 90m or 720h): \"7d\""},
      {{"--mailbox-max-messages", "0"}, {}, "--mailbox-max-messages: not a positive number of messages: \"0\""},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    // With HOME present in each case, the bad input is the only thing left to refuse.
    env["HOME"] = "/h";
    auto inv = parseInvocation(c.args, env);
    ASSERT_FALSE(inv) << c.want;
    EXPECT_EQ(inv.error().text(), c.want);
  }
}

// Zero stands for "off" in the settings but cannot be asked for: both options refuse "0" in the
// table above, so it comes only from leaving them out.
TEST(Settings, RetentionIsOffUnlessGiven) {
  auto off = parseInvocation({}, Env{{"HOME", "/h"}});
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(off->settings.message_retention.count(), 0);
  EXPECT_EQ(off->settings.mailbox_max_messages, 0);

  yav::test::TempDir dir;
  const std::string file = dir / "server.toml";
  yav::test::writeFile(file, "message_retention = \"1h30m\"\nmailbox_max_messages = 500\n");
  auto on = parseInvocation({"--config", file}, Env{{"HOME", "/h"}});
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->settings.message_retention, std::chrono::minutes(90));
  EXPECT_EQ(on->settings.mailbox_max_messages, 500);

  // A bare number carries no unit, so it is refused even though 3600 could be read as an hour in
  // seconds. The error starts with the file's path and the key.
  yav::test::writeFile(file, "message_retention = 3600\n");
  auto number = parseInvocation({"--config", file}, Env{{"HOME", "/h"}});
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().text(),
            file + ": message_retention: expected a duration of at least 1s as a string (such as \"720h\")");
}

// Unlike the retention settings, this one accepts "0", since its default is a real limit that
// needs a way to be lifted. In TOML the zero must still be a string.
TEST(Settings, NamespaceLifetimeHasAMaximumUnlessZero) {
  auto fallback = parseInvocation({}, Env{{"HOME", "/h"}});
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(fallback->settings.namespace_max_lifetime, std::chrono::hours(168));

  yav::test::TempDir dir;
  // Built before the table because the cases use the path in their arguments and in an expected
  // error.
  const std::string file = dir / "server.toml";
  const struct {
    std::vector<std::string> args;
    Env env;
    std::string toml;
    std::chrono::microseconds want;
    // Empty when the case must succeed; otherwise the lifetime above is not looked at.
    std::string error;
  } cases[] = {
      {{"--namespace-max-lifetime", "0"}, {}, "", std::chrono::microseconds(0), ""},
      {{}, {{"YAV_SERVER_NAMESPACE_MAX_LIFETIME", "2h"}}, "", std::chrono::hours(2), ""},
      {{"--config", file}, {}, "namespace_max_lifetime = \"0\"\n", std::chrono::microseconds(0), ""},
      {{"--config", file}, {}, "namespace_max_lifetime = \"30m\"\n", std::chrono::minutes(30), ""},
      {{"--namespace-max-lifetime=-1h"}, {}, "", {},
       "--namespace-max-lifetime: not 0 or a duration of at least 1s (such as 90m or 720h): \"-1h\""},
      {{"--namespace-max-lifetime", "500ms"}, {}, "", {},
       "--namespace-max-lifetime: not 0 or a duration of at least 1s (such as 90m or 720h): \"500ms\""},
      {{"--config", file}, {}, "namespace_max_lifetime = 0\n", {},
       file + ": namespace_max_lifetime: expected \"0\" or a duration of at least 1s as a string (such as \"720h\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml + (c.args.empty() ? "" : c.args.back()));
    // Rewritten for each case, so no content is left over from the one before; cases without
    // --config never name the file.
    yav::test::writeFile(file, c.toml);
    Env env = c.env;
    env["HOME"] = "/h";
    auto inv = parseInvocation(c.args, env);
    if (!c.error.empty()) {
      ASSERT_FALSE(inv);
      EXPECT_EQ(inv.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(inv->settings.namespace_max_lifetime, c.want);
  }
  // The list in the last test lacks this variable, so it is looked for here.
  EXPECT_NE(helpText().find("YAV_SERVER_NAMESPACE_MAX_LIFETIME"), std::string::npos);
}

TEST(Settings, PlainHTTPOffLoopbackNeedsTLSOrConsent) {
  Settings s;
  s.http = "0.0.0.0:8025";
  EXPECT_EQ(checkExposure(s).text(),
            "refusing plain HTTP on 0.0.0.0:8025: bearer tokens would travel in the clear; give --tls-cert and "
            "--tls-key, or --insecure-http");
  s.insecure_http = true;
  EXPECT_FALSE(checkExposure(s));
  // Starting afresh drops insecure_http, so the IPv6 loopback address has to pass on its own.
  s = Settings{};
  s.http = "[::1]:0";
  EXPECT_FALSE(checkExposure(s));
  // HTTP is still on loopback, so the refusal comes from the SMTP address alone.
  s.smtp = "example.com:25";
  EXPECT_TRUE(checkExposure(s));
}

TEST(Settings, HelpNamesEverySettingsVariable) {
  const std::string help = helpText();
  for (const char* name : {"YAV_SERVER_HTTP", "YAV_SERVER_SMTP", "YAV_SERVER_DATA", "YAV_SERVER_DATABASE",
                           "YAV_SERVER_TLS_CERT", "YAV_SERVER_TLS_KEY", "YAV_SERVER_MAX_MESSAGE_SIZE",
                           "YAV_SERVER_INSECURE_HTTP", "YAV_SERVER_ALLOTMENT_LEASE", "YAV_SERVER_CONFIG", "--role agent|operator"}) {
    // EXPECT rather than ASSERT lets one run report every name that is absent.
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace yav::server
