// `messages links`, `messages code`, `--extract` on get and wait, and
// `messages wait --retry` riding out a service that falters.

#include "e2e.h"

namespace yav::test {
namespace {

// Each test scripts answers on the fake server, runs the executable against it and checks exit
// status, output and the number of requests. That number shows whether the command stopped,
// retried or fetched the message when it should. SetUp serves the message detail to all tests;
// those that wait also script the list, whose answers are used up one per poll. kMessage is built
// from kList and must stay below it.
const std::string kList = "/api/v1/mailboxes/box@example.com/messages";
const std::string kMessage = kList + "/m-1";
const std::string kEmpty = R"({"data":[],"total":0})";
const std::string kFound = R"({"data":[{"id":"m-1"}],"total":1})";
// The code is written with a space and occurs in both bodies. The two links differ by the u=1
// parameter, and the HTML one carries an escaped ampersand, so the source of each result can be
// told apart.
const std::string kDetail = R"({"id":"m-1","subject":"Sign in to Acme",
  "text":"Your verification code is 482 913.\nOr open https://acme.test/login?c=482913.",
  "html":"<p>Your code: <b>482 913</b></p><p><a href=\"https://acme.test/login?c=482913&amp;u=1\">Sign in</a></p>",
  "headers":{},"attachments":[]})";

class Extract : public E2E {
 protected:
  void SetUp() override { server.on("GET", kMessage, ScriptedResponse::json(200, kDetail)); }
};

TEST_F(Extract, LinksAndCodeOfOneMessage) {
  // The HTML link comes first, with its ampersand decoded. The link from the plain text has no
  // label and loses the full stop that ends the sentence.
  const std::string links =
      "{\n  \"links\": [\n    {\n      \"url\": \"https://acme.test/login?c=482913&u=1\",\n"
      "      \"text\": \"Sign in\",\n      \"source\": \"html\"\n    },\n"
      "    {\n      \"url\": \"https://acme.test/login?c=482913\",\n      \"text\": \"\",\n"
      "      \"source\": \"text\"\n    }\n  ]\n}\n";
  const std::string code = "{\n  \"code\": \"482913\"\n}\n";
  // A pattern with a group yields the group, so c=(\d+) gives 482913; one without a group yields
  // the whole match, here acme.test.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"messages", "links", "box@example.com", "m-1"}, links},
      {{"messages", "get", "box@example.com", "m-1", "--extract", "links"}, links},
      {{"messages", "code", "box@example.com", "m-1"}, code},
      {{"messages", "get", "box@example.com", "m-1", "--extract", "code"}, code},
      {{"messages", "code", "box@example.com", "m-1", "--pattern", R"(c=(\d+))"}, code},
      {{"messages", "get", "box@example.com", "m-1", "--extract=code", "--pattern", "[a-z]+\\.test"},
       "{\n  \"code\": \"acme.test\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    // Requests add up over the runs, so they are cleared for the count of one below to concern
    // this case alone.
    server.clearRequests();
    const RunResult r = yav(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, kMessage);  // the same request as `messages get`
  }
}

TEST_F(Extract, NoCodeIsAnErrorWithStatus1) {
  const RunResult r = yav({"messages", "code", "box@example.com", "m-1", "--pattern", "PIN-(\\d+)"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "no code found in the message\n");
  // Standard output stays empty, so a script that captures it cannot mistake the error text for a
  // code.
  EXPECT_EQ(r.out, "");
}

TEST_F(Extract, BadOptionsAreRefusedBeforeAnyRequest) {
  const struct {
    std::vector<std::string> args;
    std::string err;  ///< "" when only the start matters
  } cases[] = {
      {{"messages", "get", "box@example.com", "m-1", "--extract", "all"},
       "--extract must be links or code\n"},
      {{"messages", "get", "box@example.com", "m-1", "--pattern", "x"},
       "--pattern applies only to --extract code\n"},
      {{"messages", "wait", "box@example.com", "--extract", "links", "--pattern", "x"},
       "--pattern applies only to --extract code\n"},
      {{"messages", "code", "box@example.com", "m-1", "--pattern", "(unclosed"}, ""},
      {{"messages", "wait", "box@example.com", "--extract", "code", "--pattern", "a**"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = yav(c.args);
    EXPECT_EQ(r.exit_code, 1);
    if (c.err.empty()) {
      // Only the prefix is compared, as the rest describes the fault in the expression.
      EXPECT_EQ(r.err.rfind("invalid --pattern: ", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // Nothing clears the requests between the cases, so this zero covers all five runs.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(Extract, WaitPrintsTheCodeOfTheMessageItFound) {
  server.on("GET", kList, {ScriptedResponse::json(200, kEmpty), ScriptedResponse::json(200, kFound)});
  const RunResult r = yav({"messages", "wait", "box@example.com", "--interval", "100ms", "--extract", "code"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"code\": \"482913\"\n}\n");
  // Two polls of the list and one fetch of the message: the list entry holds only an id, and the
  // code has to come from the detail.
  EXPECT_EQ(server.requests().size(), 3u);
}

// --- messages wait --retry ---------------------------------------------------

ScriptedResponse status(int code, std::vector<Header> headers = {}) {
  // The command prints the message field after the status, which gives lines such as "HTTP 503:
  // busy".
  ScriptedResponse r = ScriptedResponse::json(code, R"({"error":{"code":"x","message":"busy"}})");
  r.headers = std::move(headers);
  return r;
}

/// An answer cut off mid-body: the connection drops under the client.
ScriptedResponse dropped() {
  ScriptedResponse r = ScriptedResponse::json(200, "{\"data\":");
  // The body is 8 bytes long but 500 are announced, so the client sees a broken transfer and not a
  // short, complete answer.
  r.content_length = 500;
  return r;
}

TEST_F(Extract, RetryRidesOutTransientFailures) {
  // Three failures in a row let the delay grow, the empty list is a success that resets it, and
  // the 502 then shows the reset.
  server.on("GET", kList,
            {status(503), status(429, {{"Retry-After", "1"}}), dropped(), ScriptedResponse::json(200, kEmpty),
             status(502), ScriptedResponse::json(200, kFound)});
  const RunResult r = yav({"messages", "wait", "box@example.com", "--retry", "--interval", "100ms",
                           "--timeout", "60s", "--extract", "code"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"code\": \"482913\"\n}\n");
  // One line per retried failure, each naming it; the token never appears.
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r.err.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[0], "retrying in 100ms: HTTP 503: busy");
  EXPECT_EQ(lines[1], "retrying in 1s: HTTP 429: busy");  // Retry-After
  // The delay doubles with each failure, 100, 200, 400 ms. The 429 took the second step although
  // Retry-After replaced its 200 ms, so the third failure waits 400. No HTTP status is named
  // because the transfer itself failed.
  EXPECT_EQ(lines[2].rfind("retrying in 400ms: GET " + server.origin() + kList, 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "retrying in 100ms: HTTP 502: busy");  // a success starts the backoff over
  EXPECT_EQ(r.err.find(kToken), std::string::npos);
  // Six polls of the list and one fetch of the message.
  EXPECT_EQ(server.requests().size(), 7u);
  // The one second asked for by Retry-After is the lower bound; ignoring that header would leave
  // the delays well below it.
  EXPECT_GE(r.elapsed, std::chrono::milliseconds(1000));
}

TEST_F(Extract, RetryEndsAtOnceOnAFinalStatus) {
  // The last answer would be a success, so a command that went on after the 404 would exit with 0
  // and make a third request.
  server.on("GET", kList,
            {status(503), ScriptedResponse::json(404, R"({"error":{"code":"nf","message":"mailbox not found"}})"),
             ScriptedResponse::json(200, kFound)});
  const RunResult r = yav({"messages", "wait", "box@example.com", "--retry", "--interval", "100ms"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.err, "retrying in 100ms: HTTP 503: busy\nHTTP 404: mailbox not found\n");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Extract, RetryAfterIsCappedByTheRemainingTime) {
  // Retry-After may also be a date. This one lies decades ahead, so without the cap the command
  // would far outlast its one-second timeout.
  server.on("GET", kList, status(503, {{"Retry-After", "Wed, 21 Oct 2099 07:28:00 GMT"}}));
  const RunResult r = yav({"messages", "wait", "box@example.com", "--retry", "--timeout", "1s"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("timed out waiting for a matching message\n"), std::string::npos) << r.err;
  // The capped delay uses up all the time left, so no second poll follows.
  EXPECT_EQ(server.requests().size(), 1u);
  // A loose bound that leaves room for a slow machine.
  EXPECT_LT(r.elapsed, std::chrono::milliseconds(20000));
}

TEST_F(Extract, WithoutRetryATransientFailureStillEndsTheWait) {
  // The second answer would succeed, so the single request counted below proves that the command
  // gave up at the first failure.
  server.on("GET", kList, {status(503), ScriptedResponse::json(200, kFound)});
  const RunResult r = yav({"messages", "wait", "box@example.com", "--interval", "100ms"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "HTTP 503: busy\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace yav::test
