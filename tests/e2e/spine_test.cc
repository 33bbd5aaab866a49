// The program as a whole: command lookup, help, version, the pre-run step
// (configuration, origin and token precedence) and health.

#include <sys/stat.h>

#include "e2e.h"

namespace yav::test {
namespace {

const std::string kDefault = yav::build::kDefaultOrigin;
const std::string kHttpsRule = "HTTPS is required (HTTP is allowed only on loopback for development)";

// The configuration here is broken TOML on purpose. Loading it would end the run with exit code 1,
// so a clean help text with exit 0 proves that bare `yav` never gets that far.
TEST_F(E2E, NoWordsPrintsRootHelpWithoutReadingConfig) {
  writeConfig("this is = = not toml");
  const RunResult r = yav({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // rfind with start position 0 can match at index 0 alone, so a result of 0 means "starts with".
  // The tests use this idiom wherever the rest of the text may vary.
  EXPECT_EQ(r.out.rfind("yav receives Internet email over SMTP and manages domains, mailboxes and messages "
                        "via API.\nJSON is written to stdout; diagnostics go to stderr. Run 'yav skill' for the "
                        "agent guide.\n\nUsage:\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("  mailboxes "), std::string::npos);
  EXPECT_NE(r.out.find("--server string"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(E2E, WordsBeforeThePreRunStep) {
  writeConfig("this is = = not toml");  // none of these reach the configuration
  // Each row gives the arguments, the exit code and the exact text of both streams. A near miss
  // such as "mailboxs" earns a suggestion, while "frobnicate" gets the bare error. Argument counts
  // are checked before the configuration too: `messages get M` has one of its two arguments and
  // fails on that, not on the broken file.
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"frobnicate"}, 1, "", "unknown command \"frobnicate\" for \"yav\"\n"},
      {{"mailboxs"}, 1, "", "unknown command \"mailboxs\" for \"yav\"\n\nDid you mean this?\n\tmailboxes\n"},
      {{"version", "extra"}, 1, "", "accepts 0 arg(s), received 1\n"},
      {{"skill", "extra"}, 1, "", "accepts 0 arg(s), received 1\n"},
      {{"messages", "get", "M"}, 1, "", "accepts 2 arg(s), received 1\n"},
      {{"--version"}, 0, "yav version 0.2.5\n", ""},
      {{"-v"}, 0, "yav version 0.2.5\n", ""},
      {{"health", "--bogus"}, 1, "", "unknown flag: --bogus\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = yav(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Group help on a left-over word, and --help anywhere.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"domains", "nonsense"}, {"domains"}, {"domains", "--help"}}) {
    // A left-over word below a group is not an error: `domains nonsense` prints the same help as
    // `domains` and exits 0, unlike an unknown word at the top level, which exits 1.
    const RunResult r = yav(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("List domains; domain changes require domains:write\n", 0), 0u) << r.out;
  }
}

TEST_F(E2E, VersionPrintsJSON) {
  const RunResult r = yav({"version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"version\": \"0.2.5\"\n}\n");
}

TEST_F(E2E, RefusedOriginFailsEveryCommandButVersionFlag) {
  RunOptions o = options();
  o.env.push_back("YAV_URL=http://example.com");
  // `version` and `skill` need no server, yet both pass through the pre-run step and so fail on a
  // bad origin. The --version flag is answered before that step and still works.
  RunResult r = yav({"version"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kHttpsRule + "\n");
  EXPECT_EQ(r.out, "");
  r = yav({"skill"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kHttpsRule + "\n");
  r = yav({"--version"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "yav version 0.2.5\n");
  // The environment now holds two YAV_URL entries. The expected message is the one for an origin
  // with a path, so the later entry has to win; the first would give the HTTPS rule again.
  o.env.push_back("YAV_URL=https://example.com/api");
  r = yav({"health"}, o);
  EXPECT_EQ(r.err, "server must be an HTTPS origin, e.g. " + kDefault + "\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(E2E, OriginAndTokenPrecedence) {
  FakeServer fromFile, fromEnv, fromFlag;
  // All three servers give the same answer, so the request counts alone tell which origin a run
  // chose.
  for (FakeServer* s : {&fromFile, &fromEnv, &fromFlag}) {
    s->on("GET", "/healthz", ScriptedResponse::json(200, R"({"status":"ok"})"));
  }
  writeConfig("server = \"" + fromFile.origin() + "\"\ntoken = \"saved\"\nauto_update = true\n");
  RunOptions o;
  o.home = home.path();
  // This run is given no YAV_URL, YAV_TOKEN or --server, so the server and token have to come from
  // the file.
  ASSERT_EQ(yav({"health"}, o).exit_code, 0);
  ASSERT_EQ(fromFile.requests().size(), 1u);
  EXPECT_EQ(fromFile.requests()[0].header("Authorization"), "Bearer saved");

  // The two leading spaces of the token stay, and with the one after "Bearer" they make the three
  // spaces expected below.
  o.env = {"YAV_URL=" + fromEnv.origin() + "/", "YAV_TOKEN=  spaced"};
  ASSERT_EQ(yav({"health", "--server", ""}, o).exit_code, 0);  // an empty --server counts as not given
  ASSERT_EQ(fromEnv.requests().size(), 1u);
  EXPECT_EQ(fromEnv.requests()[0].target, "/healthz");  // trailing slash removed
  EXPECT_EQ(fromEnv.requests()[0].header("Authorization"), "Bearer   spaced");  // sent verbatim

  // The flag also works in front of the command word. The environment server's count stays at 1,
  // left from the run before, which shows that --server beat YAV_URL.
  ASSERT_EQ(yav({"--server", fromFlag.origin(), "health"}, o).exit_code, 0);
  EXPECT_EQ(fromFlag.requests().size(), 1u);
  EXPECT_EQ(fromEnv.requests().size(), 1u);
}

TEST_F(E2E, EmptyQueryOrFragmentOfTheOriginIsDropped) {
  server.on("GET", "/healthz", ScriptedResponse::json(200, "{}"));
  // An empty query, an empty fragment and a single trailing slash are dropped, even combined as in
  // "/?#". With "//" a path remains after trimming, so the origin rule refuses it.
  for (const std::string suffix : {"?", "#", "/?#", "//"}) {
    server.clearRequests();
    RunOptions o = options();
    o.env.push_back("YAV_URL=" + server.origin() + suffix);
    const RunResult r = yav({"health"}, o);
    if (suffix == "//") {
      EXPECT_EQ(r.exit_code, 1);  // a path of its own: refused by the origin rule
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << suffix << r.err;
    ASSERT_EQ(server.requests().size(), 1u) << suffix;
    EXPECT_EQ(server.requests()[0].target, "/healthz") << suffix;
  }
}

TEST_F(E2E, EmptyTokenStillSendsBearer) {
  server.on("GET", "/healthz", ScriptedResponse::json(200, "{}"));
  RunOptions o = options();
  // Assigning the list, rather than appending to it, discards whatever options() put there, so the
  // run is given no YAV_TOKEN.
  o.env = {"YAV_URL=" + server.origin()};
  ASSERT_EQ(yav({"health"}, o).exit_code, 0);
  // The header is sent even without a token, and its recorded value has no trailing space. The
  // count rules out a second Authorization header.
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer");
  EXPECT_EQ(server.requests()[0].count("Authorization"), 1);
}

TEST_F(E2E, HealthAnswers) {
  // Exit codes follow the status: 401 gives 4, 404 gives 5, and 503 or an unreadable body gives 1.
  // The message comes from the error object in the body if there is one, as with "gone", or else
  // from the standard phrase of the status. The first body ends in a line end, which is kept in
  // front of the one that the output adds, hence the blank line.
  const struct {
    ScriptedResponse response;
    int exit;
    std::string out, err;
  } cases[] = {
      {ScriptedResponse::json(200, "{\"status\":\"ok\",\"version\":\"0.2.5\"}\n"), 0,
       "{\n  \"status\": \"ok\",\n  \"version\": \"0.2.5\"\n}\n\n", ""},
      {ScriptedResponse::json(404, R"({"error":{"code":"nf","message":"gone"}})"), 5, "", "HTTP 404: gone\n"},
      {ScriptedResponse::json(401, "{}"), 4, "", "HTTP 401: Unauthorized\n"},
      {ScriptedResponse{.status = 503}, 1, "", "HTTP 503: Service Unavailable\n"},
      {ScriptedResponse{.status = 200, .body = "not json"}, 1, "", ""},
  };
  for (const auto& c : cases) {
    server.on("GET", "/healthz", c.response);
    const RunResult r = yav({"health"});
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
    // An empty err in a failing row means that some message must appear but its wording is left
    // open. For a successful row stderr is not compared.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else if (c.exit != 0) {
      EXPECT_NE(r.err, "");
    }
  }
}

TEST_F(E2E, RedirectIsRefusedAndNotFollowed) {
  // The redirect points back to this same server, so following it would show up as a second
  // recorded request.
  server.on("GET", "/healthz",
            ScriptedResponse{.status = 302, .headers = {{"Location", server.origin() + "/elsewhere"}}});
  const RunResult r = yav({"health"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "GET " + server.origin() + "/healthz: redirect refused; configure the canonical HTTPS server URL\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(E2E, HttpsTrustsOnlyWhatTheTrustStoreHolds) {
  FakeServer tls(FakeServer::Mode::kHttps);
  tls.on("GET", "/healthz", ScriptedResponse::json(200, R"({"status":"ok"})"));
  RunOptions o = options();
  // SSL_CERT_FILE is read by OpenSSL and makes the test CA a trusted root for this run.
  o.env = {"YAV_URL=" + tls.origin(), "SSL_CERT_FILE=" + testCaFile()};
  RunResult r = yav({"health"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"status\": \"ok\"\n}\n");
  // Without the test CA the same server is refused before anything is sent.
  o.env = {"YAV_URL=" + tls.origin(), "SSL_CERT_FILE=/dev/null", "SSL_CERT_DIR=/nonexistent"};
  r = yav({"health"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
  // The count is still 1 from the first run: the failed handshake ended the second one before an
  // HTTP request was sent.
  EXPECT_EQ(tls.requests().size(), 1u);
}

TEST_F(E2E, TransportFailureNamesMethodAndURL) {
  RunOptions o = options();
  // Port 1 on loopback is expected to refuse the connection. The test compares the message up to
  // the URL and leaves the transport's own wording open.
  o.env = {"YAV_URL=http://127.0.0.1:1"};
  const RunResult r = yav({"health"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("GET http://127.0.0.1:1/healthz: ", 0), 0u) << r.err;
}

TEST_F(E2E, LegacyOriginIsMigratedOnLoad) {
  // Even `version` triggers the rewrite, because loading happens in the pre-run step. The token
  // contains an escaped quote, so decoding and encoding it again must give the same text, and
  // auto_update must keep its non-default value.
  writeConfig("server = \"https://old.test\"\ntoken = \"t\\\"x\"\nauto_update = false\n");
  RunOptions o;
  o.home = home.path();
  const RunResult r = yav({"version"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(readFile(configFile()),
            "server = \"" + kDefault + "\"\ntoken = \"t\\\"x\"\nauto_update = false\n");
}

TEST_F(E2E, MalformedConfigFailsAndStaysUntouched) {
  // The three texts fail in different ways: a missing value, a string where a boolean belongs, and
  // broken table syntax. The file is compared byte for byte afterwards, so a failed load must not
  // write defaults over it.
  for (const char* text : {"server = \n", "auto_update = \"yes\"\n", "[[[\n"}) {
    writeConfig(text);
    const RunResult r = yav({"version"});
    EXPECT_EQ(r.exit_code, 1) << text;
    EXPECT_NE(r.err, "") << text;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(configFile()), text);
  }
}

TEST_F(E2E, HomeUnsetFails) {
  RunOptions o = options();
  o.home = "";
  const RunResult r = yav({"version"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "$HOME is not defined\n");
}

TEST_F(E2E, ConfigShowsTheSavedStateOnly) {
  RunOptions o;
  o.home = home.path();
  RunResult r = yav({"config"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"auto_update\": true,\n  \"path\": \"" + configFile() + "\",\n  \"server\": \"" + kDefault +
                       "\",\n  \"token_saved\": false\n}\n");
  EXPECT_FALSE(std::filesystem::exists(configFile()));  // reading creates nothing

  // Neither the environment nor --server may show in the output, as both apply to a single run.
  // The token appears as a yes-or-no value, never as text.
  o.env = {"YAV_TOKEN=secret-env-token", "YAV_URL=https://other.example"};
  r = yav({"config", "--server", "https://third.example"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"token_saved\": false"), std::string::npos);
  EXPECT_NE(r.out.find("\"server\": \"" + kDefault + "\""), std::string::npos);
  EXPECT_EQ(r.out.find("secret-env-token"), std::string::npos);
}

TEST_F(E2E, SkillPrintsTheGuideUnchanged) {
  RunOptions o;
  o.home = home.path();
  o.env = {"YAV_NO_UPDATE=0"};
  const RunResult r = yav({"skill", "--no-update"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, readFile(std::string(YAV_SOURCE_DIR) + "/public/skill.md"));
  // Together these two checks demand exactly one line end after the guide.
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_NE(r.out.substr(r.out.size() - 2), "\n\n");
}

TEST_F(E2E, CompletionScriptsComplete) {
  // The last argument of __complete is the word being typed. An empty one, as after `logs`, lists
  // all subcommands.
  RunResult r = yav({"__complete", "mail"});
  EXPECT_EQ(r.out, "mailboxes\n");
  r = yav({"__complete", "mailboxes", "create", "--do"});
  EXPECT_EQ(r.out, "--domain\n");
  r = yav({"__complete", "logs", ""});
  EXPECT_EQ(r.out, "audit\nemail\n");
  for (const char* shell : {"bash", "zsh", "fish"}) {
    r = yav({"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << shell;
    // The script for each shell has to call back into the program through __complete, which keeps
    // the candidates in one place.
    EXPECT_NE(r.out.find("__complete"), std::string::npos) << shell;
  }
}

TEST_F(E2E, BashCompletionCompletesCommandsAndOptions) {
  const RunResult script = yav({"completion", "bash"});
  ASSERT_EQ(script.exit_code, 0);
  writeFile(home / "complete.bash", script.out);
  // Drive the completion function as bash would after a Tab press.
  const std::string probe =
      "source " + (home / "complete.bash") +
      "\nCOMP_WORDS=(yav mes); COMP_CWORD=1; _yav; echo \"${COMPREPLY[*]}\""
      "\nCOMP_WORDS=(yav messages wa); COMP_CWORD=2; _yav; echo \"${COMPREPLY[*]}\""
      "\nCOMP_WORDS=(yav messages wait box --time); COMP_CWORD=4; _yav; echo \"${COMPREPLY[*]}\"\n";
  // COMP_CWORD counts from 0 with the command itself as word 0, so 4 selects "--time" in `yav
  // messages wait box --time`. Each probe echoes one line, which gives the three lines expected at
  // the end.
  writeFile(home / "probe.bash", probe);
  RunOptions o = options();
  // yav() starts whatever binary the options name, so this run is bash with the probe script as
  // its argument. The directory of the built program comes first in PATH, so that the completion
  // function finds this `yav`.
  o.binary = "/bin/bash";
  o.env.push_back("PATH=" + std::filesystem::path(YAV_BINARY).parent_path().string() + ":/usr/bin:/bin");
  const RunResult r = yav({home / "probe.bash"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "messages\nwait\n--timeout\n");
}

}  // namespace
}  // namespace yav::test
