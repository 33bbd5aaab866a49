// Every service command: the exact request it sends, what it refuses
// before sending anything, and how the service's refusals map to exit
// statuses.

#include "e2e.h"

namespace yav::test {
namespace {

// The keys are not in alphabetical order, so a client that sorted them while printing would fail
// against kPrinted.
const std::string kAnswer = R"({"id":"x","tags":["a"],"empty":{}})";
// Arrays that hold something are spread over lines with two spaces per level, while an empty
// object stays on one line.
const std::string kPrinted =
    "{\n  \"id\": \"x\",\n  \"tags\": [\n    \"a\"\n  ],\n  \"empty\": {}\n}\n";

// One command line and the request it must cause. The target is path and query as sent, compared
// as text, so escaping and parameter order both count.
struct RequestCase {
  std::vector<std::string> args;
  std::string method;
  std::string target;
  std::string body;  // "" when none is sent
};

// The address stays readable in the path: an at sign is not escaped there, though it becomes %40
// in a query. The quoted "M" in the rows below is an unrelated mailbox argument.
const std::string M = "/api/v1/mailboxes/box@example.com/messages";

// Some numbers are less obvious than they look. The default quota, 536870912, is 512 MiB. In
// "1,5GiB" the comma is dropped, not read as a decimal point, giving 15 x 1073741824 =
// 16106127360. Units ignore case and spaces, so "2 gib " is 2147483648. Integer flags accept
// prefixes: 010 is octal and sends 8, 0x20 sends 32. Negative offsets and a zero limit are passed
// on for the service to judge.
const RequestCase kRequests[] = {
    {{"health"}, "GET", "/healthz", ""},
    {{"whoami"}, "GET", "/api/v1/me", ""},
    {{"overview"}, "GET", "/api/v1/operator/overview", ""},
    // Domains.
    {{"domains", "list"}, "GET", "/api/v1/domains", ""},
    {{"domains", "get", "example.org"}, "GET", "/api/v1/domains/example.org", ""},
    {{"domains", "get", "a/b c"}, "GET", "/api/v1/domains/a%2Fb%20c", ""},
    {{"domains", "create", "example.org"}, "POST", "/api/v1/domains", R"({"name":"example.org"})"},
    {{"domains", "update", "example.org", "--enabled=false"}, "PATCH", "/api/v1/domains/example.org",
     R"({"enabled":false})"},
    {{"domains", "update", "example.org", "--enabled"}, "PATCH", "/api/v1/domains/example.org",
     R"({"enabled":true})"},
    {{"domains", "update", "example.org", "--name", "example.net", "--enabled=false"}, "PATCH",
     "/api/v1/domains/example.org", R"({"enabled":false,"name":"example.net"})"},
    {{"domains", "update", "example.org", "--name", ""}, "PATCH", "/api/v1/domains/example.org",
     R"({"name":""})"},
    {{"domains", "delete", kUUID, "--yes"}, "DELETE",
     std::string("/api/v1/domains/") + kUUID + "?cascade=false", ""},
    {{"domains", "delete", "--cascade", kUUID, "--yes"}, "DELETE",
     std::string("/api/v1/domains/") + kUUID + "?cascade=true", ""},
    // Mailboxes.
    {{"mailboxes", "list"}, "GET", "/api/v1/mailboxes?domain=", ""},
    {{"mailboxes", "list", "--domain", "a b&c"}, "GET", "/api/v1/mailboxes?domain=a+b%26c", ""},
    {{"mailboxes", "get", "user+tag@example.com"}, "GET", "/api/v1/mailboxes/user+tag@example.com", ""},
    {{"mailboxes", "get", "a b/c"}, "GET", "/api/v1/mailboxes/a%20b%2Fc", ""},
    {{"mailboxes", "create", "signup-1", "--domain", "example.com"}, "POST", "/api/v1/mailboxes",
     R"({"domain":"example.com","local_part":"signup-1","name":"","quota_bytes":536870912})"},
    {{"mailboxes", "create", "x", "--domain=", "--name", "<b>&", "--quota", "1,5GiB"}, "POST",
     "/api/v1/mailboxes",
     R"({"domain":"","local_part":"x","name":"\u003cb\u003e\u0026","quota_bytes":16106127360})"},
    {{"mailboxes", "update", "M", "--enabled=false"}, "PATCH", "/api/v1/mailboxes/M", R"({"enabled":false})"},
    {{"mailboxes", "update", "M", "--enabled"}, "PATCH", "/api/v1/mailboxes/M", R"({"enabled":true})"},
    {{"mailboxes", "update", "M", "--name", ""}, "PATCH", "/api/v1/mailboxes/M", R"({"name":""})"},
    {{"mailboxes", "update", "M", "--quota", "2 gib ", "--local-part", "new"}, "PATCH",
     "/api/v1/mailboxes/M", R"({"local_part":"new","quota_bytes":2147483648})"},
    {{"mailboxes", "delete", kUUID, "--yes"}, "DELETE", std::string("/api/v1/mailboxes/") + kUUID, ""},
    // Messages.
    {{"messages", "list", "box@example.com"}, "GET",
     M + "?from=&limit=50&offset=0&since=&subject=&unread=false", ""},
    {{"messages", "list", "box@example.com", "--unread", "--subject", "Your code", "--since",
      "2026-01-01T00:00:00Z"},
     "GET", M + "?from=&limit=50&offset=0&since=2026-01-01T00%3A00%3A00Z&subject=Your+code&unread=true", ""},
    {{"messages", "list", "box@example.com", "--limit", "0", "--offset", "-5", "--from", "a@b"}, "GET",
     M + "?from=a%40b&limit=0&offset=-5&since=&subject=&unread=false", ""},
    {{"messages", "list", "box@example.com", "--limit", "010"}, "GET",
     M + "?from=&limit=8&offset=0&since=&subject=&unread=false", ""},
    {{"messages", "list", "box@example.com", "--limit=0x20", "--unread=false"}, "GET",
     M + "?from=&limit=32&offset=0&since=&subject=&unread=false", ""},
    {{"messages", "get", "box@example.com", "42"}, "GET", M + "/42", ""},
    {{"messages", "get", "box@example.com", "a/b"}, "GET", M + "/a%2Fb", ""},
    {{"messages", "mark-read", "box@example.com", "X"}, "PATCH", M + "/X", R"({"read":true})"},
    {{"messages", "mark-unread", "box@example.com", "X"}, "PATCH", M + "/X", R"({"read":false})"},
    {{"messages", "delete", kUUID, kUUID2, "--yes"}, "DELETE",
     std::string("/api/v1/mailboxes/") + kUUID + "/messages/" + kUUID2, ""},
    {{"messages", "purge", kUUID, "--yes"}, "DELETE", std::string("/api/v1/mailboxes/") + kUUID + "/messages",
     ""},
    // Operator logs.
    {{"logs", "audit"}, "GET", "/api/v1/audit-logs?limit=50&offset=0&search=&since=", ""},
    {{"logs", "audit", "--role", "agent", "--limit", "50"}, "GET",
     "/api/v1/audit-logs?limit=50&offset=0&role=agent&search=&since=", ""},
    {{"logs", "audit", "--limit", "1000", "--role", ""}, "GET",
     "/api/v1/audit-logs?limit=1000&offset=0&search=&since=", ""},
    {{"logs", "email", "--outcome", "rejected", "--search", "@example.com"}, "GET",
     "/api/v1/email-logs?limit=50&offset=0&outcome=rejected&search=%40example.com&since=", ""},
    {{"logs", "email", "--since", "2026-10-11T00:00:00Z", "--offset", "50"}, "GET",
     "/api/v1/email-logs?limit=50&offset=50&search=&since=2026-10-11T00%3A00%3A00Z", ""},
};

TEST_F(E2E, EachCommandSendsItsExactRequest) {
  // The fallback answers any path, so a wrong target shows up below as a mismatch with the
  // recorded request rather than as a failed command.
  server.setFallback([](const RecordedRequest&) { return ScriptedResponse::json(200, kAnswer); });
  for (const auto& c : kRequests) {
    // Without this the count below would include the requests of earlier rows.
    server.clearRequests();
    const RunResult r = yav(c.args);
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    EXPECT_EQ(r.exit_code, 0) << name << r.err;
    EXPECT_EQ(r.out, kPrinted) << name;
    EXPECT_EQ(r.err, "") << name;
    const auto reqs = server.requests();
    // Fatal because reqs[0] is read next; one failure here also ends the loop, leaving later rows
    // unchecked.
    ASSERT_EQ(reqs.size(), 1u) << name;
    const auto& q = reqs[0];
    EXPECT_EQ(q.method, c.method) << name;
    // Paths and queries escape differently: a space is %20 in a path but + in a query, and a slash
    // within an argument becomes %2F so that it cannot add a path segment. Query parameters come
    // in alphabetical order. Message filters left empty are still sent, as in from=, while an
    // empty role or outcome is left out.
    EXPECT_EQ(q.target, c.target) << name;
    EXPECT_EQ(q.body, c.body) << name;
    EXPECT_EQ(q.header("Authorization"), std::string("Bearer ") + kToken) << name;
    EXPECT_EQ(q.header("Accept"), "application/json") << name;
    EXPECT_EQ(q.header("User-Agent"), "yav/0.2.5") << name;
    // The lookup above yields a single value and would not reveal a header sent twice.
    EXPECT_EQ(q.count("Authorization"), 1) << name;
    // A request without a body must not announce a content type.
    EXPECT_EQ(q.header("Content-Type"), c.body.empty() ? "" : "application/json") << name;
  }
}

TEST_F(E2E, LocalRefusalsSendNothing) {
  // Shared by the deletion rows. Both identifiers of a message must pass, and a UUID in capitals
  // is refused like a name.
  const std::string kIDs =
      "deletion requires UUIDs from list/get/create; names and addresses are not accepted";
  // The rows also fix the order of the checks: without --yes a bad identifier is not mentioned,
  // and only once --yes is given does the UUID rule speak. A boolean flag takes its value only
  // after an equals sign, so in "--enabled false" the word false becomes a second argument. One
  // bad field refuses the whole update, even beside a valid --name.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"domains", "update", "example.org"}, "provide --name or --enabled"},
      {{"domains", "delete", "example.org", "--cascade"}, "deletion requires --yes"},
      {{"domains", "delete", "example.org", "--cascade", "--yes"}, kIDs},
      {{"mailboxes", "update", "M"}, "provide a field to change"},
      {{"mailboxes", "update", "M", "--name", "x", "--quota", "nonsense"},
       "invalid quota; use e.g. 512MiB or 1GiB"},
      {{"mailboxes", "create", "box", "--domain", "d", "--quota", "0"}, "invalid quota; use e.g. 512MiB or 1GiB"},
      {{"mailboxes", "create", "box"}, "required flag(s) \"domain\" not set"},
      {{"mailboxes", "update", "M", "--enabled", "false"}, "accepts 1 arg(s), received 2"},
      {{"mailboxes", "delete", "signup@example.com"}, "deletion requires --yes"},
      {{"mailboxes", "delete", "signup@example.com", "--yes"}, kIDs},
      {{"mailboxes", "delete", "2F1C7B9E-4A3D-4E8F-9B21-7C6D5E4F3A2B", "--yes"}, kIDs},
      {{"messages", "delete", "M", "X"}, "deletion requires --yes"},
      {{"messages", "delete", "box@example.com", kUUID, "--yes"}, kIDs},
      {{"messages", "delete", kUUID, "42", "--yes"}, kIDs},
      {{"messages", "purge", "M"}, "purge requires --yes"},
      {{"messages", "purge", "box@example.com", "--yes"}, kIDs},
      {{"messages", "attachment", "M", "X", "0"}, "required flag(s) \"out\" not set"},
      {{"messages", "get", "M"}, "accepts 2 arg(s), received 1"},
      {{"messages", "list", "M", "--limit", "ten"}, "invalid argument \"ten\" for \"--limit\" flag: not an integer"},
      {{"logs", "audit", "--outcome", "accepted"}, "unknown flag: --outcome"},
      {{"logs", "email", "--role", "agent"}, "unknown flag: --role"},
  };
  for (const auto& c : cases) {
    const RunResult r = yav(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    // The whole of standard error is compared, so a usage text printed after the message would
    // fail.
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_EQ(r.out, "") << c.error;
  }
  // The requests are never cleared in the loop, so this single check covers all the rows.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(E2E, ServiceRefusalsMapToExitStatuses) {
  // Scripts can tell refusals apart by status: 401 and 403 exit with 4, 404 with 5, and the other
  // rows with 1. The text is the service's own message if there is one. An empty message or a body
  // that is not JSON falls back to the standard phrase for the status, and 599 has none, so its
  // line ends after the colon and space.
  const struct {
    int status;
    std::string body;
    std::string error;
    int exit;
  } cases[] = {
      {401, R"({"error":{"code":"unauthorized","message":"invalid token"}})", "HTTP 401: invalid token", 4},
      {403, R"({"error":{"code":"forbidden","message":"operator token required"}})",
       "HTTP 403: operator token required", 4},
      {404, R"({"error":{"code":"not_found","message":""}})", "HTTP 404: Not Found", 5},
      {409, R"({"error":{"code":"conflict","message":"domain has mailboxes"}})", "HTTP 409: domain has mailboxes", 1},
      {500, "oops", "HTTP 500: Internal Server Error", 1},
      {502, "<html>bad gateway</html>", "HTTP 502: Bad Gateway", 1},
      {599, "", "HTTP 599: ", 1},
  };
  for (const auto& c : cases) {
    // Each pass scripts the same path again, so the newest answer must replace the previous one.
    server.on("GET", "/api/v1/operator/overview", ScriptedResponse::json(c.status, c.body));
    const RunResult r = yav({"overview"});
    EXPECT_EQ(r.exit_code, c.exit) << c.status;
    EXPECT_EQ(r.err, c.error + "\n");
    // Error text never reaches standard output, where a caller expects JSON.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(E2E, EmptyAnswerPrintsOk) {
  // A 204 has no body to print, so the client supplies an object of its own and callers can still
  // parse the output.
  server.on("DELETE", std::string("/api/v1/mailboxes/") + kUUID, ScriptedResponse{.status = 204});
  const RunResult r = yav({"mailboxes", "delete", kUUID, "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
}

TEST_F(E2E, AnswerThatIsNotJSONIsRefusedUnprinted) {
  // The status is 200, so only the body can make the client refuse: success is not taken from the
  // status alone.
  server.on("GET", "/api/v1/domains", ScriptedResponse{.status = 200, .body = "<html>hi</html>"});
  const RunResult r = yav({"domains", "list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Only the presence of a message is required here; its wording is left open.
  EXPECT_NE(r.err, "");
}

}  // namespace
}  // namespace yav::test
