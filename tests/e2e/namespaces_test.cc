// The namespace commands against the fake service: the exact request each
// sends, what each refuses before sending anything, and how a service that
// has no namespaces is told apart from a namespace that does not exist.

#include "e2e.h"

namespace yav::test {
namespace {

// Runs the namespace commands through the yav executable against the scripted server and compares
// requests, exit status and output exactly. One test walks a table of valid command lines under a
// fallback that gives every request the same answer, another walks invalid ones and requires that
// nothing was sent, and the last has the service refuse with 404 or 403. This constant must stay
// above kRequests, which reads it while being initialised.
const std::string N = std::string("/api/v1/namespaces/") + kUUID;

// One command line and the single request it must cause. Target and body are compared as text, so
// percent-encoding, key order and spacing all count.
struct RequestCase {
  std::vector<std::string> args;
  std::string method;
  std::string target;
  std::string body;  // "" when none is sent
};

const RequestCase kRequests[] = {
    {{"namespaces", "create"}, "POST", "/api/v1/namespaces", "{}"},
    {{"namespaces", "create", "--name", "ci run <7>", "--expires-in", "2h", "--quota", "1GiB"}, "POST",
     "/api/v1/namespaces",
     R"({"expires_in":"2h0m0s","name":"ci run \u003c7\u003e","quota_bytes":1073741824})"},
    {{"namespaces", "create", "--expires-in=1m30s"}, "POST", "/api/v1/namespaces", R"({"expires_in":"1m30s"})"},
    {{"namespaces", "create", "--name", ""}, "POST", "/api/v1/namespaces", R"({"name":""})"},
    {{"namespaces", "list"}, "GET", "/api/v1/namespaces", ""},
    {{"namespaces", "get", kUUID}, "GET", N, ""},
    {{"namespaces", "get", "a/b c"}, "GET", "/api/v1/namespaces/a%2Fb%20c", ""},
    {{"namespaces", "update", kUUID, "--expires-in", "30m"}, "PATCH", N, R"({"expires_in":"30m0s"})"},
    {{"namespaces", "update", kUUID, "--quota", "2 gib ", "--name", "x"}, "PATCH", N,
     R"({"name":"x","quota_bytes":2147483648})"},
    {{"namespaces", "delete", kUUID, "--yes"}, "DELETE", N, ""},
    {{"namespaces", "token", kUUID}, "POST", N + "/tokens", R"({"access":"write"})"},
    {{"namespaces", "token", kUUID, "--read-only"}, "POST", N + "/tokens", R"({"access":"read"})"},
    {{"namespaces", "tokens", kUUID}, "GET", N + "/tokens", ""},
    {{"namespaces", "revoke", kUUID, kUUID2, "--yes"}, "DELETE", N + "/tokens/" + kUUID2, ""},
};

// Labels a failure with its command line; the space after each argument also separates it from
// whatever the caller appends.
std::string words(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

TEST_F(E2E, NamespaceCommandsSendTheirExactRequests) {
  const std::string answer = R"({"namespace":{"id":"x","used_bytes":0},"token":"t"})";
  // The same JSON as the answer, indented by two spaces. Every command prints what the service
  // returned, the deletions included.
  const std::string printed = "{\n  \"namespace\": {\n    \"id\": \"x\",\n    \"used_bytes\": 0\n  },\n  \"token\": \"t\"\n}\n";
  server.setFallback([&](const RecordedRequest&) { return ScriptedResponse::json(200, answer); });
  for (const auto& c : kRequests) {
    // Makes the count of one below apply to this command alone.
    server.clearRequests();
    const RunResult r = yav(c.args);
    const std::string name = words(c.args);
    EXPECT_EQ(r.exit_code, 0) << name << r.err;
    EXPECT_EQ(r.out, printed) << name;
    EXPECT_EQ(r.err, "") << name;
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u) << name;
    EXPECT_EQ(reqs[0].method, c.method) << name;
    EXPECT_EQ(reqs[0].target, c.target) << name;
    EXPECT_EQ(reqs[0].body, c.body) << name;
    EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken) << name;
    // A request without a body must not carry a content type either.
    EXPECT_EQ(reqs[0].header("Content-Type"), c.body.empty() ? "" : "application/json") << name;
  }
}

TEST_F(E2E, NamespaceCommandsRefuseBeforeSending) {
  // Shared by delete and revoke, which take only UUIDs, and revoke checks both of its IDs. The
  // UUID in capitals is refused as well, whereas get accepts any text.
  const std::string kIDs =
      "deletion requires UUIDs from list/get/create; names and addresses are not accepted";
  const std::string kQuota = "invalid quota; use e.g. 512MiB or 1GiB";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"namespaces", "create", "--quota", "0"}, kQuota},
      {{"namespaces", "create", "--quota", "-1GiB", "--name", "x"}, kQuota},
      {{"namespaces", "create", "--expires-in", "2 hours"},
       "invalid argument \"2 hours\" for \"--expires-in\" flag: unknown unit \" hours\" in duration \"2 hours\""},
      {{"namespaces", "create", "--expires-in"}, "flag needs an argument: --expires-in"},
      {{"namespaces", "create", "extra"}, "accepts 0 arg(s), received 1"},
      {{"namespaces", "update", kUUID}, "provide a field to change"},
      {{"namespaces", "update", kUUID, "--name", "x", "--quota", "lots"}, kQuota},
      {{"namespaces", "get"}, "accepts 1 arg(s), received 0"},
      {{"namespaces", "delete", kUUID}, "deletion requires --yes"},
      {{"namespaces", "delete", "ci-run", "--yes"}, kIDs},
      {{"namespaces", "delete", "2F1C7B9E-4A3D-4E8F-9B21-7C6D5E4F3A2B", "--yes"}, kIDs},
      {{"namespaces", "token", kUUID, "--read-only", "true"}, "accepts 1 arg(s), received 2"},
      {{"namespaces", "token", kUUID, "--access", "read"}, "unknown flag: --access"},
      {{"namespaces", "revoke", kUUID, kUUID2}, "revocation requires --yes"},
      {{"namespaces", "revoke", kUUID, "fingerprint", "--yes"}, kIDs},
      {{"namespaces", "revoke", "ci-run", kUUID2, "--yes"}, kIDs},
  };
  // A valid flag does not save a command with a bad one: the update with a good name and the quota
  // "lots" sends nothing. --read-only takes no value, so the "true" after it counts as a second
  // argument.
  for (const auto& c : cases) {
    const RunResult r = yav(c.args);
    EXPECT_EQ(r.exit_code, 1) << words(c.args);
    EXPECT_EQ(r.err, c.error + "\n") << words(c.args);
    EXPECT_EQ(r.out, "") << words(c.args);
  }
  // Nothing clears the requests between cases, so a single stray one from any of them fails here.
  EXPECT_TRUE(server.requests().empty());
}

// A service from before namespaces answers every path of them as unknown;
// one that has them answers an unknown ID with its own message, which comes
// through unchanged. Both exit with the not-found status.
TEST_F(E2E, ServiceWithoutNamespacesIsNamed) {
  // Each command line is valid by itself, so the failure can only come from the service's answer.
  const std::vector<std::vector<std::string>> commands = {
      {"namespaces", "create", "--expires-in", "2h"},
      {"namespaces", "list"},
      {"namespaces", "get", kUUID},
      {"namespaces", "update", kUUID, "--name", "x"},
      {"namespaces", "delete", kUUID, "--yes"},
      {"namespaces", "token", kUUID},
      {"namespaces", "tokens", kUUID},
      {"namespaces", "revoke", kUUID, kUUID2, "--yes"},
  };
  const struct {
    // What the service sends; the status and code are the same for both, so only this text tells
    // the two apart.
    std::string message;
    std::string error;
  } services[] = {
      {"no such API path", "HTTP 404: this service does not offer namespaces"},
      {"namespace not found", "HTTP 404: namespace not found"},
  };
  for (const auto& s : services) {
    // The lambda refers to s, which lasts for one pass of the loop. Each pass installs its own
    // fallback before running a command, and the one set after the loop captures nothing.
    server.setFallback([&](const RecordedRequest&) {
      return ScriptedResponse::json(404, R"({"error":{"code":"not_found","message":")" + s.message + "\"}}");
    });
    for (const auto& args : commands) {
      const RunResult r = yav(args);
      EXPECT_EQ(r.exit_code, 5) << words(args) << s.message;
      EXPECT_EQ(r.err, s.error + "\n") << words(args);
      EXPECT_EQ(r.out, "") << words(args);
    }
  }
  // Any other refusal keeps its own text and status.
  server.setFallback([](const RecordedRequest&) {
    return ScriptedResponse::json(403, R"({"error":{"code":"forbidden","message":"unscoped token required"}})");
  });
  const RunResult r = yav({"namespaces", "create"});
  // 403 has a status of its own, 4, distinct from the 5 of not found.
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "HTTP 403: unscoped token required\n");
}

}  // namespace
}  // namespace yav::test
