// The fault plan commands against the fake service: the exact body each
// step form becomes, every step the client refuses before sending anything,
// and how a service without fault plans is told apart from a missing mailbox.

#include "e2e.h"

namespace yav::test {
namespace {

// Target path for the commands that name kUUID. The cases that use an address or an odd name spell
// out their own target, since there the escaping is part of what is checked.
const std::string F = std::string("/api/v1/mailboxes/") + kUUID + "/faults";

// Joins the arguments for failure messages only. Nothing is quoted, so an argument with spaces
// reads as several words, and a trailing space is left to part the list from the output that may
// follow it.
std::string words(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

// Builds a `mailboxes faults set` command line for kUUID with one --step flag for each entry, in
// the order given. That order matters, since the expected body lists the steps in the same order.
// The vector is taken by value so that its strings can be moved out.
std::vector<std::string> set(std::vector<std::string> steps) {
  std::vector<std::string> args = {"mailboxes", "faults", "set", kUUID};
  for (auto& s : steps) {
    args.push_back("--step");
    args.push_back(std::move(s));
  }
  return args;
}

TEST_F(E2E, FaultCommandsSendTheirExactRequests) {
  const struct {
    std::vector<std::string> args;
    std::string method, target, body;
  } cases[] = {
      {set({"end:reply=451*2"}), "PUT", F, R"({"steps":[{"at":"end","reply":451,"times":2}]})"},
      {set({"rcpt:reply=550,5.1.1 no such user <x>", "rcpt:delay=1m30s", "end:disconnect"}), "PUT", F,
       R"({"steps":[{"at":"rcpt","reply":550,"text":"5.1.1 no such user \u003cx\u003e","times":1},)"
       R"({"at":"rcpt","delay":"1m30s","times":1},{"at":"end","disconnect":true,"times":1}]})"},
      // Only a final *N counts; a comma or star in the text is kept.
      {set({"end:reply=452,4.2.2 full, try *later*1000"}), "PUT", F,
       R"({"steps":[{"at":"end","reply":452,"text":"4.2.2 full, try *later","times":1000}]})"},
      {set({"data:disconnect-after=0", "data:delay=5m*3", "data:reply=554,"}), "PUT", F,
       R"({"steps":[{"at":"data","disconnect_after_bytes":0,"times":1},{"at":"data","delay":"5m0s","times":3},)"
       R"({"at":"data","reply":554,"times":1}]})"},
      {{"mailboxes", "faults", "set", "box@example.com", "--step=end:reply=421"}, "PUT",
       "/api/v1/mailboxes/box@example.com/faults", R"({"steps":[{"at":"end","reply":421,"times":1}]})"},
      {{"mailboxes", "faults", "get", "a/b c"}, "GET", "/api/v1/mailboxes/a%2Fb%20c/faults", ""},
      {{"mailboxes", "faults", "clear", kUUID, "--yes"}, "DELETE", F, ""},
  };
  // One answer serves PUT, GET and DELETE alike, so a single expected output fits every case: the
  // compact reply printed again with two-space indentation.
  server.setFallback([](const RecordedRequest&) { return ScriptedResponse::json(200, R"({"steps":[]})"); });
  for (const auto& c : cases) {
    // Without this the requests of earlier cases would still be recorded, and the check for
    // exactly one request would fail from the second case on.
    server.clearRequests();
    const RunResult r = yav(c.args);
    EXPECT_EQ(r.exit_code, 0) << words(c.args) << r.err;
    EXPECT_EQ(r.out, "{\n  \"steps\": []\n}\n") << words(c.args);
    const auto reqs = server.requests();
    // Must stop the test on failure, because reqs[0] is read right after it.
    ASSERT_EQ(reqs.size(), 1u) << words(c.args);
    EXPECT_EQ(reqs[0].method, c.method) << words(c.args);
    EXPECT_EQ(reqs[0].target, c.target) << words(c.args);
    EXPECT_EQ(reqs[0].body, c.body) << words(c.args);
    // GET and DELETE carry no body here, and then no content type may be announced either.
    EXPECT_EQ(reqs[0].header("Content-Type"), c.body.empty() ? "" : "application/json") << words(c.args);
  }
}

// A plan file takes the API's own form, so that what `get` printed can be
// set again: `remaining` is dropped, the steps are checked and re-encoded.
TEST_F(E2E, FaultPlanFromAFileOrStandardInput) {
  server.setFallback([](const RecordedRequest&) { return ScriptedResponse::json(200, R"({"steps":[]})"); });
  // The second step has its members in another order, no `times` and a delay of 90s. It must be
  // sent as `at` first, "1m30s" and times 1, just as a --step flag would give it.
  const std::string plan =
      R"({"steps": [{"at": "end", "reply": 451, "times": 2, "remaining": 1},)"
      R"( {"delay": "90s", "at": "rcpt"}]})";
  const std::string sent =
      R"({"steps":[{"at":"end","reply":451,"times":2},{"at":"rcpt","delay":"1m30s","times":1}]})";
  writeFile(home.path() + "/plan.json", plan);
  RunResult r = yav({"mailboxes", "faults", "set", kUUID, "--json", home.path() + "/plan.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // A file name of "-" makes the client read the plan from standard input, which these options
  // feed through a pipe.
  RunOptions piped = options();
  piped.pipe_stdin = true;
  piped.stdin_data = R"({"steps":[]})";
  r = yav({"mailboxes", "faults", "set", kUUID, "--json", "-"}, piped);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // The record is not cleared between the two runs, so index 0 is the plan from the file and index
  // 1 the piped one.
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, sent);
  EXPECT_EQ(reqs[1].body, R"({"steps":[]})");  // an empty plan clears, as the API says
}

// The first table tries the text form of a step through --step. The second runs whole command
// lines, among them plan files, whose errors begin with the file's path and number the steps from
// 1.
TEST_F(E2E, FaultStepsAreRefusedBeforeSending) {
  const std::string kActions =
      "use reply=CODE[,TEXT], delay=DURATION, disconnect or disconnect-after=BYTES";
  const std::string kCode = "reply code must be 400 to 599";
  // Several entries sit just past a limit whose last good value is accepted elsewhere in these
  // tests: 1001 times against 1000, a delay of 5m1s against 5m, 201 bytes of text against 200.
  // Others pair a valid action with a stage that does not take it, or give `disconnect` a value.
  const struct {
    std::string step, why;
  } steps[] = {
      {"reply=451", "write STAGE:ACTION[*TIMES], e.g. end:reply=451*2"},
      {"helo:reply=451", "unknown stage \"helo\"; use rcpt, data or end"},
      {"END:reply=451", "unknown stage \"END\"; use rcpt, data or end"},
      {"end:reply=250", kCode},
      {"end:reply=354", kCode},
      {"end:reply=600", kCode},
      {"end:reply=45", kCode},
      {"end:reply=4510", kCode},
      {"end:reply=", kCode},
      {"end:reply=x51", kCode},
      {"end:reply=451*0", "times must be 1 to 1000"},
      {"end:reply=451*1001", "times must be 1 to 1000"},
      {"end:reply=451,a\r\n250 ok", "reply text may not hold control characters (CR, LF, tab...)"},
      {"end:reply=451,a\tb", "reply text may not hold control characters (CR, LF, tab...)"},
      {"end:reply=451," + std::string(201, 'x'), "reply text is longer than 200 bytes"},
      {"rcpt:delay=0s", "delay must be more than 0 and at most 5m"},
      {"rcpt:delay=-1s", "delay must be more than 0 and at most 5m"},
      {"rcpt:delay=5m1s", "delay must be more than 0 and at most 5m"},
      {"rcpt:delay=10", "delay: missing unit in duration \"10\""},
      {"rcpt:disconnect", "disconnect is for stage end only"},
      {"end:disconnect-after=10", "disconnect-after is for stage data only"},
      {"data:disconnect-after=-1", "disconnect-after must be a whole number"},
      {"end:disconnect=true", "unknown action \"disconnect\"; " + kActions},
      {"end:drop", "unknown action \"drop\"; " + kActions},
      {"end:", "unknown action \"\"; " + kActions},
  };
  for (const auto& s : steps) {
    // The bad step follows a good one, so the test also shows that one bad step refuses the whole
    // command and that the error quotes the step at fault, not the first.
    const RunResult r = yav(set({"end:reply=451", s.step}));
    EXPECT_EQ(r.exit_code, 1) << s.step;
    // The step is quoted back exactly as given, so the cases with CR, LF or tab expect those raw
    // bytes in the error output.
    EXPECT_EQ(r.err, "invalid step " + std::string("\"") + s.step + "\": " + s.why + "\n") << s.step;
    EXPECT_EQ(r.out, "") << s.step;
  }
  // The 200-byte text and 32 steps are the limits themselves.
  server.setFallback([](const RecordedRequest&) { return ScriptedResponse::json(200, "{}"); });
  EXPECT_EQ(yav(set({"end:reply=451," + std::string(200, 'x')})).exit_code, 0);
  EXPECT_EQ(yav(set(std::vector<std::string>(32, "rcpt:reply=450"))).exit_code, 0);
  // Nothing has cleared the record since the test began, so a count of 2 also proves that none of
  // the refused steps above reached the server.
  EXPECT_EQ(server.requests().size(), 2u);
  server.clearRequests();

  const std::string plan = home.path() + "/plan.json";
  // Only `clear` insists on a UUID; the first test has `set` accept an address and `get` a
  // free-form name.
  const std::string kIDs =
      "deletion requires UUIDs from list/get/create; names and addresses are not accepted";
  // Order of checks shows in some cases. With both --json and --step the file holds just {}, yet
  // the error is about the flags. A reply of 0 in a file gets the range error, so zero is not
  // mistaken for an absent member.
  const struct {
    std::vector<std::string> args;
    std::string file;  // written to plan.json first, when not empty
    std::string error;
  } commands[] = {
      {set(std::vector<std::string>(33, "rcpt:reply=450")), "", "a plan has at most 32 steps"},
      {{"mailboxes", "faults", "set", kUUID}, "", "provide --step or --json"},
      {{"mailboxes", "faults", "set", kUUID, "--json", plan, "--step", "end:disconnect"}, "{}",
       "use either --step or --json, not both"},
      {{"mailboxes", "faults", "set", kUUID, "--json", plan}, "[{\"at\":", plan + ": not JSON"},
      {{"mailboxes", "faults", "set", kUUID, "--json", plan}, R"({"plan":[]})",
       plan + ": a plan is {\"steps\": [...]}"},
      {{"mailboxes", "faults", "set", kUUID, "--json", plan}, R"({"steps":[{"at":"end","reply":"451"}]})",
       plan + ": invalid step 1: \"reply\" must be an integer"},
      {{"mailboxes", "faults", "set", kUUID, "--json", plan},
       R"({"steps":[{"at":"end","reply":451},{"at":"end","reply":451,"delay":"1s"}]})",
       plan + ": invalid step 2: give one action per step"},
      {{"mailboxes", "faults", "set", kUUID, "--json", plan}, R"({"steps":[{"at":"end"}]})",
       plan + ": invalid step 1: no action; " + kActions},
      {{"mailboxes", "faults", "set", kUUID, "--json", plan}, R"({"steps":[{"reply":451}]})",
       plan + ": invalid step 1: \"at\" is required"},
      {{"mailboxes", "faults", "set", kUUID, "--json", plan}, R"({"steps":[{"at":"end","reply":0}]})",
       plan + ": invalid step 1: " + kCode},
      {{"mailboxes", "faults", "set", kUUID, "--json", plan},
       R"({"steps":[{"at":"end","disconnect":true,"when":"now"}]})",
       plan + ": invalid step 1: unknown member \"when\""},
      {{"mailboxes", "faults", "set", kUUID, "--json", home.path() + "/none.json"}, "",
       "open " + home.path() + "/none.json: No such file or directory"},
      {{"mailboxes", "faults", "clear", kUUID}, "", "deletion requires --yes"},
      {{"mailboxes", "faults", "clear", "box@example.com", "--yes"}, "", kIDs},
      {{"mailboxes", "faults", "get"}, "", "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : commands) {
    // A case with no file text leaves plan.json as the case before it wrote it. This does no harm,
    // because those cases either do not name that file or name one that does not exist.
    if (!c.file.empty()) writeFile(plan, c.file);
    const RunResult r = yav(c.args);
    EXPECT_EQ(r.exit_code, 1) << words(c.args);
    EXPECT_EQ(r.err, c.error + "\n") << words(c.args);
    EXPECT_EQ(r.out, "") << words(c.args);
  }
  // Checked once for the whole table: a request from any of these commands would still be on
  // record here.
  EXPECT_TRUE(server.requests().empty());
}

// A service from before fault plans answers their path as unknown; one that
// has them answers a missing mailbox with its own message, which comes
// through unchanged. Both exit with the not-found status.
TEST_F(E2E, ServiceWithoutFaultPlansIsNamed) {
  const std::vector<std::vector<std::string>> commands = {
      set({"end:reply=451*2"}),
      {"mailboxes", "faults", "get", kUUID},
      {"mailboxes", "faults", "clear", kUUID, "--yes"},
  };
  // Status and error code are the same for both services, so the message text is all the client
  // has to tell them apart.
  const struct {
    std::string message, error;
  } services[] = {
      {"no such API path", "HTTP 404: this service does not offer fault plans"},
      {"mailbox not found", "HTTP 404: mailbox not found"},
  };
  for (const auto& s : services) {
    // Captures `s` by reference, which holds because `services` outlives the loop and the fallback
    // is replaced before the test ends.
    server.setFallback([&](const RecordedRequest&) {
      // The message is spliced into the JSON unescaped, so entries in `services` must not contain
      // quotes or backslashes.
      return ScriptedResponse::json(404, R"({"error":{"code":"not_found","message":")" + s.message + "\"}}");
    });
    for (const auto& args : commands) {
      const RunResult r = yav(args);
      EXPECT_EQ(r.exit_code, 5) << words(args) << s.message;
      EXPECT_EQ(r.err, s.error + "\n") << words(args);
      EXPECT_EQ(r.out, "") << words(args);
    }
  }
  // Other refusals must not be reported as missing fault plans: a 403 keeps the service's own
  // message and exits with 4, not 5.
  server.setFallback([](const RecordedRequest&) {
    return ScriptedResponse::json(403, R"({"error":{"code":"forbidden","message":"read-only token"}})");
  });
  const RunResult r = yav(set({"end:disconnect"}));
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "HTTP 403: read-only token\n");
}

}  // namespace
}  // namespace yav::test
