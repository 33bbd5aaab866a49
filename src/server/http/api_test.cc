// The API as one function: requests in, answers out, over a real SQLite
// store in a temporary directory. Messages enter through Store::deliver, as
// SMTP would deliver them.

#include "server/http/api.h"
#include "server/http/api_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/sha256.h"
#include "server/common/metrics.h"
#include "server/http/api_input.h"
#include "server/http/rate_limiter.h"
#include "server/http/static_files.h"
#include "public/public_files.h"
#include "server/mime/mime.h"
#include "support/process.h"

namespace yav::server {
namespace {

using json = nlohmann::ordered_json;
using test::TempDir;

// SetUp stores only the SHA-256 of these two tokens, while requests carry the plain text. Several
// tests search answers or entries for them, so they must stay distinct.
const std::string kAgent = "agent-token-0123456789";
const std::string kOperator = "operator-token-0123456789";

// The JSON type in use keeps insertion order, so comparing this list checks the order of the
// members as well as their names.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Compares names without regard to letter case and returns the first match. A header that is
// absent and one that is empty both give "".
std::string header(const ApiResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (asciiLower(n) == asciiLower(name)) return v;
  }
  return "";
}

// The members in the exact order an answer must show them. A new member in the API's JSON has to
// be added here at the same position.
const std::vector<std::string> kDomainKeys = {"id", "name", "enabled", "created_at"};
const std::vector<std::string> kMailboxKeys = {"id",         "domain_id",   "address",    "local_part",
                                               "name",       "enabled",     "created_at", "quota_bytes",
                                               "used_bytes", "message_count"};
const std::vector<std::string> kMessageKeys = {"id",      "mailbox_id", "envelope_from", "envelope_to", "subject",
                                               "from",    "received_at", "size",         "is_read"};
const std::vector<std::string> kPageKeys = {"data", "total", "limit", "offset", "has_more"};

// Puts a '\r' before every '\n', so the input must not contain "\r\n" already: it would come out
// as "\r\r\n".
std::string crlf(std::string text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One message with a text part, an HTML part and an attachment. Received occurs twice to check
// that both values are kept, and the file name holds a parent directory and escaped quotes to
// check what the download header makes of it. The 12 base64 characters of the attachment decode to
// 9 bytes, the size the download test expects.
const std::string kMultipart = crlf(
    "From: Sender <s@x.test>\n"
    "To: box@a.test\n"
    "Subject: Invoice 7\n"
    "Received: one\n"
    "Received: two\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\n"
    "\n"
    "--b1\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "\n"
    "Hello text\n"
    "--b1\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<p>Hello</p>\n"
    "--b1\n"
    "Content-Type: application/pdf\n"
    "Content-Disposition: attachment; filename=\"../evil \\\"x\\\".pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0xLjQK\n"
    "--b1--\n");

class ApiTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database file. The order matters: the store must be open before tokens
  // are added, and the settings are filled before the Api is built from them. Tests that need
  // other settings change settings_ and build another Api.
  void SetUp() override {
    auto opened = openSQLiteStore(dir_ / "yav.db");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    store_ = std::move(*opened);
    ASSERT_TRUE(store_->addToken("agent", sha256Hex(kAgent)).ok());
    ASSERT_TRUE(store_->addToken("operator", sha256Hex(kOperator)).ok());
    settings_.version = "9.8.7";
    // 2^30 bytes, the cap that the mailbox quota cases probe at exactly this value and at one
    // more.
    settings_.max_storage_bytes = 1LL << 30;
    // Zero turns rate limiting off, so tests can send many requests with the same token.
    settings_.rate_limit = 0;
    // The callbacks read the fixture's fields when they are called, so a test can flip a flag
    // after the Api is built.
    settings_.smtp_ready = [this] { return smtp_ready_; };
    settings_.database_up = [this] { return database_up_; };
    // Entries are only collected in memory here and do not reach the store, so the audit log stays
    // empty until a test appends them itself.
    settings_.audit = [this](AuditEntry e) {
      std::lock_guard lock(mu_);
      audits_.push_back(std::move(e));
    };
    api_ = std::make_unique<Api>(*store_, settings_);
  }

  // Sends a request with the agent token unless told otherwise. Operator calls must name their
  // token, and an empty token is used for calls that need none.
  ApiResponse call(const std::string& method, const std::string& target, const std::string& token = kAgent,
                   const std::string& body = "", const std::string& content_type = "application/json") {
    return api_->handle(testRequest(method, target, token, body, content_type));
  }

  // Throws on text that is no valid JSON, including the empty body of a 204 or 503 answer, so the
  // status should be checked first.
  static json body(const ApiResponse& r) { return json::parse(r.body); }

  // Creates a domain and returns its ID. Value-returning helpers cannot use the ASSERT macros, so
  // a failure is recorded and "" is returned.
  std::string domain(const std::string& name) {
    const ApiResponse r = call("POST", "/api/v1/domains", kOperator, json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? body(r)["id"].get<std::string>() : "";
  }

  // Always sends all four members; a quota of 0 is accepted on creation and answered with the
  // default quota. Tests of left-out members build their own body.
  json mailbox(const std::string& domain, const std::string& local_part, std::int64_t quota = 0) {
    json b = {{"domain", domain}, {"local_part", local_part}, {"name", ""}, {"quota_bytes", quota}};
    const ApiResponse r = call("POST", "/api/v1/mailboxes", kAgent, b.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return body(r);
  }

  /// Stores `raw` for the mailbox, as SMTP would; the new message's ID.
  std::string deliver(const json& mb, const std::string& raw, Micros received_at = 1'000'000) {
    // The summary supplies subject and sender as the list shows them. The folded copies below are
    // what a search in any letter case needs, so they are derived from the same summary.
    const MessageSummary s = summarizeMessage(raw);
    Delivery d;
    d.envelope_from = "bounce@x.test";
    d.to.push_back({mb["id"].get<std::string>(), mb["address"].get<std::string>()});
    d.raw = std::make_shared<const std::string>(raw);
    d.subject = s.subject;
    d.from = s.from;
    d.subject_fold = foldCase(s.subject);
    d.from_fold = foldCase(s.from);
    d.received_at = received_at;
    d.remote_ip = "192.0.2.1";
    // The limit of 2^40 bytes is far above what the tests store, so the storage cap does not get
    // in the way of a delivery.
    auto r = store_->deliver({d}, 1LL << 40);
    // Parts of the result are read only after r.ok(), here and in the return: indexing a failed
    // result would not be valid.
    EXPECT_TRUE(r.ok() && (*r)[0].stored);
    return r.ok() && (*r)[0].stored ? (*r)[0].message_ids[0] : "";
  }

  // The empty line ends the headers. A subject may hold an encoded word, since the text is passed
  // through as it is.
  std::string simple(const std::string& subject, const std::string& from = "Sender <s@x.test>") {
    return crlf("From: " + from + "\nSubject: " + subject + "\n\nbody\n");
  }

  // Returns a copy taken under the lock, so the caller can walk it while the callback may still
  // add entries.
  std::vector<AuditEntry> audits() {
    std::lock_guard lock(mu_);
    return audits_;
  }

  // Members are destroyed in reverse order: the Api goes first, then the store it refers to, and
  // the temporary directory with the database file last. Keep api_ below store_ and dir_ at the
  // top.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  ApiSettings settings_;
  bool smtp_ready_ = true;
  bool database_up_ = true;
  std::mutex mu_;
  std::vector<AuditEntry> audits_;
  std::unique_ptr<Api> api_;
};

// Four ways to be unauthenticated must give the very same answer: no header, an unknown token, a
// valid token under the wrong scheme, and the scheme with nothing after it.
TEST_F(ApiTest, TokensAndRoles) {
  const json unauthorized = {{"error", {{"code", "unauthorized"}, {"message", "missing or invalid bearer token"}}}};
  for (const std::string& auth : {std::string(), std::string("Bearer nope"), std::string("Basic ") + kAgent,
                                  std::string("Bearer ")}) {
    ApiRequest r{"GET", "/api/v1/me", auth, "", "", "", "127.0.0.1"};
    const ApiResponse a = api_->handle(r);
    EXPECT_EQ(a.status, 401) << auth;
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(body(a), unauthorized);
  }
  const json agent = body(call("GET", "/api/v1/me"));
  EXPECT_EQ(keys(agent), (std::vector<std::string>{"role", "capabilities"}));
  EXPECT_EQ(agent["role"], "agent");
  const json op = body(call("GET", "/api/v1/me", kOperator));
  EXPECT_EQ(op["role"], "operator");
  // The operator's list must be the agent's list with one more entry at the end. Arrays compare in
  // order, so the position counts too.
  json expected = agent["capabilities"];
  expected.push_back("domains:write");
  EXPECT_EQ(op["capabilities"], expected);
  for (const auto& c : agent["capabilities"]) EXPECT_NE(c, "domains:write");
  // The scheme's letter case does not matter.
  ApiRequest lower{"GET", "/api/v1/me", "bearer " + kAgent, "", "", "", "127.0.0.1"};
  EXPECT_EQ(api_->handle(lower).status, 200);
}

// Each row breaks a rule, and many break several at once; the expected status shows which check
// comes first.
TEST_F(ApiTest, OrderOfChecks) {
  const std::string uuid = newUUID();
  struct Case {
    std::string method, target, token, body, content_type;
    int status;
    std::string code, message_part;
  };
  // The rows give this order: token before route (401 for an unknown path), role before media type
  // (403 although the body is text/plain), media type before body (415 for an empty type with an
  // empty body), then the body's shape, its member names and their types. An operation reserved
  // for operators answers an agent with 403 whatever else is wrong with the request.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/nowhere", "", "", "", 401, "unauthorized", ""},
      {"GET", "/api/v1/nowhere", kAgent, "", "", 404, "not_found", ""},
      {"GET", "/api/v1/domains/a/b", kAgent, "", "", 404, "not_found", ""},
      {"GET", "/api/v1", kAgent, "", "", 404, "not_found", ""},
      {"PUT", "/api/v1/domains", kAgent, "", "", 405, "method_not_allowed", ""},
      {"POST", "/api/v1/domains", kAgent, "x", "text/plain", 403, "forbidden", "operator token required"},
      {"DELETE", "/api/v1/domains/" + uuid, kAgent, "", "", 403, "forbidden", ""},
      {"GET", "/api/v1/operator/overview", kAgent, "", "", 403, "forbidden", ""},
      {"GET", "/api/v1/audit-logs", kAgent, "", "", 403, "forbidden", ""},
      {"GET", "/api/v1/email-logs", kAgent, "", "", 403, "forbidden", ""},
      {"POST", "/api/v1/domains", kOperator, R"({"name":"a.test"})", "text/plain", 415, "unsupported_media_type", ""},
      {"POST", "/api/v1/domains", kOperator, "", "", 415, "unsupported_media_type", ""},
      {"POST", "/api/v1/domains", kOperator, "{", "application/json", 400, "bad_request", "JSON object"},
      {"POST", "/api/v1/domains", kOperator, "[1]", "application/json", 400, "bad_request", "JSON object"},
      {"POST", "/api/v1/domains", kOperator, R"({"name":"a.test","x":1})", "application/json", 400, "bad_request",
       "\"x\""},
      {"POST", "/api/v1/domains", kOperator, R"({"name":5})", "application/json", 400, "bad_request", "\"name\""},
      {"POST", "/api/v1/domains", kOperator, "{}", "application/json", 400, "bad_request", "\"name\""},
      {"GET", "/api/v1/domains/%zz", kAgent, "", "", 400, "bad_request", ""},
      {"DELETE", "/api/v1/mailboxes/box@a.test", kAgent, "", "", 400, "bad_request", "UUID"},
  };
  for (const Case& c : cases) {
    // An empty token sends no Authorization value at all, not "Bearer " with nothing after it.
    ApiRequest r{c.method, c.target, c.token.empty() ? "" : "Bearer " + c.token, c.content_type, "t", c.body,
                 "127.0.0.1"};
    const ApiResponse a = api_->handle(r);
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.content_type, "application/json");
    const json j = body(a);
    // Every refusal has the same two-level shape with no further members, so a client can read any
    // error in one way.
    EXPECT_EQ(keys(j), std::vector<std::string>{"error"});
    EXPECT_EQ(keys(j["error"]), (std::vector<std::string>{"code", "message"}));
    EXPECT_EQ(j["error"]["code"], c.code);
    const std::string message = j["error"]["message"];
    // An empty message_part is found at position 0, so those rows make no demand on the wording.
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    // Error messages must start in lower case: lowering the first character must change nothing.
    EXPECT_EQ(message, asciiLower(message.substr(0, 1)) + message.substr(1));
  }
  const ApiResponse wrong = call("PUT", "/api/v1/domains");
  // A 405 names the methods that the path does support.
  EXPECT_EQ(header(wrong, "Allow"), "GET, POST");
  // Parameters of the media type are allowed.
  EXPECT_EQ(call("POST", "/api/v1/domains", kOperator, R"({"name":"c.test"})", "Application/JSON; charset=utf-8")
                .status,
            201);
}

// Follows one domain through creation, lookup by name and ID, changes, and deletion. The steps
// build on each other: later ones use the ID and the names left by earlier ones.
TEST_F(ApiTest, Domains) {
  const ApiResponse created = call("POST", "/api/v1/domains", kOperator, R"({"name":"Example.test"})");
  ASSERT_EQ(created.status, 201);
  const json d = body(created);
  EXPECT_EQ(keys(d), kDomainKeys);
  EXPECT_TRUE(isUUIDv4(d["id"].get<std::string>()));
  EXPECT_EQ(d["name"], "Example.test");
  EXPECT_EQ(d["enabled"], true);
  EXPECT_TRUE(parseTime(d["created_at"].get<std::string>()));
  const std::string id = d["id"];

  // Names are unique without regard to letter case, although the answer keeps the case that was
  // sent.
  EXPECT_EQ(call("POST", "/api/v1/domains", kOperator, R"({"name":"example.TEST"})").status, 409);
  // Each name breaks one rule of host names: trailing dot, hyphen at an edge, empty label, empty
  // name, space, non-ASCII byte, 64-byte label, underscore. The literal with the umlaut is split
  // because the 'c' that follows would otherwise be read as part of the hexadecimal escape.
  for (const std::string& name : std::vector<std::string>{"example.test.", "-a.test", "a-.test", "a..test", "", "ex ample.test",
                                 "b\xc3\xbc" "cher.test", std::string(64, 'a') + ".test", "a_b.test"}) {
    EXPECT_EQ(call("POST", "/api/v1/domains", kOperator, json{{"name", name}}.dump()).status, 400) << name;
  }
  std::string longest;
  // Three labels of 63 with their dots and one of 61 make 3 * 64 + 61 = 253 bytes. One more 'a'
  // gives a last label of 62, which is still allowed, so the refusal below can only come from the
  // total length.
  for (int i = 0; i < 4; ++i) longest += std::string(i < 3 ? 63 : 61, 'a') + (i < 3 ? "." : "");
  EXPECT_EQ(longest.size(), 253u);
  EXPECT_EQ(call("POST", "/api/v1/domains", kOperator, json{{"name", longest}}.dump()).status, 201);
  EXPECT_EQ(call("POST", "/api/v1/domains", kOperator, json{{"name", longest + "a"}}.dump()).status, 400);
  EXPECT_EQ(call("POST", "/api/v1/domains", kOperator, R"({"name":"xn--bcher-kva.test"})").status, 201);

  const json list = body(call("GET", "/api/v1/domains"));
  EXPECT_EQ(keys(list), std::vector<std::string>{"data"});
  // Three creations succeeded: the first name, the longest one and the Punycode one. The refused
  // names must have left nothing behind.
  ASSERT_EQ(list["data"].size(), 3u);
  EXPECT_EQ(list["data"][0], d);
  EXPECT_EQ(body(call("GET", "/api/v1/domains/example.test")), d);
  EXPECT_EQ(body(call("GET", "/api/v1/domains/" + id)), d);
  EXPECT_EQ(call("GET", "/api/v1/domains/nowhere.test").status, 404);

  // PATCH: an empty object changes nothing; members change what they name.
  EXPECT_EQ(body(call("PATCH", "/api/v1/domains/" + id, kOperator, "{}")), d);
  // Changing a domain needs the operator token, while the reads above work with the agent's.
  EXPECT_EQ(call("PATCH", "/api/v1/domains/" + id, kAgent, R"({"enabled":false})").status, 403);
  EXPECT_EQ(call("PATCH", "/api/v1/domains/" + id, kOperator, R"({"enabled":"no"})").status, 400);
  // A new name goes through the same rules as on creation.
  EXPECT_EQ(call("PATCH", "/api/v1/domains/" + id, kOperator, R"({"name":"bad..name"})").status, 400);
  const json off = body(call("PATCH", "/api/v1/domains/example.test", kOperator, R"({"enabled":false})"));
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(keys(off), kDomainKeys);
  // Two members change in one request, and the ID stays the same under the new name.
  const json renamed = body(call("PATCH", "/api/v1/domains/" + id, kOperator, R"({"name":"renamed.test","enabled":true})"));
  EXPECT_EQ(renamed["name"], "renamed.test");
  EXPECT_EQ(renamed["id"], id);

  // DELETE: IDs only; a domain with mailboxes needs cascade.
  const json mb = mailbox("renamed.test", "box");
  deliver(mb, simple("hi"));
  // A name finds a domain for GET and PATCH, but deletion demands the ID and answers 400 before it
  // looks anything up.
  EXPECT_EQ(call("DELETE", "/api/v1/domains/renamed.test", kOperator).status, 400);
  EXPECT_EQ(call("DELETE", "/api/v1/domains/" + asciiLower(newUUID()), kOperator).status, 404);
  // With a mailbox present, cascade=false and no cascade at all must behave alike, and the
  // refusals must leave the domain in place for the calls after them.
  EXPECT_EQ(call("DELETE", "/api/v1/domains/" + id + "?cascade=false", kOperator).status, 409);
  EXPECT_EQ(call("DELETE", "/api/v1/domains/" + id, kOperator).status, 409);
  // A value that is neither true nor false is refused, not taken as false.
  EXPECT_EQ(call("DELETE", "/api/v1/domains/" + id + "?cascade=yes", kOperator).status, 400);
  const ApiResponse deleted = call("DELETE", "/api/v1/domains/" + id + "?cascade=true", kOperator);
  // A 204 carries neither a body nor a content type.
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(deleted.content_type, "");
  EXPECT_EQ(call("GET", "/api/v1/domains/" + id).status, 404);
  // The cascade removes the mailbox along with its domain.
  EXPECT_EQ(call("GET", "/api/v1/mailboxes/" + mb["id"].get<std::string>()).status, 404);
}

// The steps depend on each other: the cases below add mailboxes that the list counts rely on, and
// the changes at the end work on the first mailbox.
TEST_F(ApiTest, Mailboxes) {
  const std::string a = domain("a.test");
  const std::string b = domain("b.test");
  const json box = mailbox("a.test", "Signup+tag");
  EXPECT_EQ(keys(box), kMailboxKeys);
  EXPECT_EQ(box["address"], "Signup+tag@a.test");
  EXPECT_EQ(box["domain_id"], a);
  // The helper sent 0, which on creation selects the default of 2^29 bytes, half of the cap from
  // SetUp. Leaving the member out gives the same number below.
  EXPECT_EQ(box["quota_bytes"], 536870912);
  EXPECT_EQ(box["used_bytes"], 0);
  EXPECT_EQ(box["message_count"], 0);
  const std::string id = box["id"];

  // Optional members may be left out; a domain may be named by ID.
  const ApiResponse minimal =
      call("POST", "/api/v1/mailboxes", kAgent, json{{"domain", b}, {"local_part", "x"}}.dump());
  ASSERT_EQ(minimal.status, 201) << minimal.body;
  EXPECT_EQ(body(minimal)["quota_bytes"], 536870912);
  EXPECT_EQ(body(minimal)["name"], "");

  struct Case {
    json body;
    int status;
  };
  // 200 characters in 400 bytes. As a display name it is accepted and with one more letter
  // refused, so the limit of 200 counts characters, not bytes.
  const std::string umlauts200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xc3\xa4";
    return s;
  }();
  // The rows run in order and share the store. The local part n3 is refused three times for its
  // quota before it is created, which shows that a refusal does not take the address. The cap of
  // 2^30 itself is allowed and one byte more is not. An unknown domain is a 400 here because it
  // stands in the body; in the filter of a list it is a 404.
  const std::vector<Case> cases = {
      {{{"domain", "a.test"}, {"local_part", "signup+TAG"}}, 409},
      {{{"domain", "nowhere.test"}, {"local_part", "n"}}, 400},
      {{{"domain", "a.test"}}, 400},
      {{{"local_part", "n"}}, 400},
      {{{"domain", "a.test"}, {"local_part", "a..b"}}, 400},
      {{{"domain", "a.test"}, {"local_part", ".a"}}, 400},
      {{{"domain", "a.test"}, {"local_part", "a."}}, 400},
      {{{"domain", "a.test"}, {"local_part", "a b"}}, 400},
      {{{"domain", "a.test"}, {"local_part", "\"q\""}}, 400},
      {{{"domain", "a.test"}, {"local_part", "a@b"}}, 400},
      {{{"domain", "a.test"}, {"local_part", ""}}, 400},
      {{{"domain", "a.test"}, {"local_part", std::string(65, 'a')}}, 400},
      {{{"domain", "a.test"}, {"local_part", std::string(64, 'a')}}, 201},
      {{{"domain", "a.test"}, {"local_part", "o'neil.x{y}~"}}, 201},
      {{{"domain", "a.test"}, {"local_part", "n1"}, {"name", umlauts200}}, 201},
      {{{"domain", "a.test"}, {"local_part", "n2"}, {"name", umlauts200 + "a"}}, 400},
      {{{"domain", "a.test"}, {"local_part", "n3"}, {"quota_bytes", -1}}, 400},
      {{{"domain", "a.test"}, {"local_part", "n3"}, {"quota_bytes", 1.5}}, 400},
      {{{"domain", "a.test"}, {"local_part", "n3"}, {"quota_bytes", (1LL << 30) + 1}}, 400},
      {{{"domain", "a.test"}, {"local_part", "n3"}, {"quota_bytes", 1LL << 30}}, 201},
      {{{"domain", "a.test"}, {"local_part", "n4"}, {"enabled", true}}, 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("POST", "/api/v1/mailboxes", kAgent, c.body.dump()).status, c.status) << c.body.dump();
  }

  // Lists: an empty domain filter lists all; names, IDs and unknown domains.
  const std::size_t all = body(call("GET", "/api/v1/mailboxes?domain="))["data"].size();
  EXPECT_EQ(all, body(call("GET", "/api/v1/mailboxes"))["data"].size());
  EXPECT_EQ(body(call("GET", "/api/v1/mailboxes?domain=B.test"))["data"].size(), 1u);
  EXPECT_EQ(body(call("GET", "/api/v1/mailboxes?domain=" + b))["data"].size(), 1u);
  EXPECT_EQ(body(call("GET", "/api/v1/mailboxes?domain=a.test"))["data"].size(), all - 1);
  EXPECT_EQ(call("GET", "/api/v1/mailboxes?domain=nowhere.test").status, 404);
  EXPECT_EQ(call("GET", "/api/v1/mailboxes?domain=%zz").status, 400);

  // One mailbox: by address (any letter case, plus kept) or by ID; an
  // encoded '/' stays inside its segment.
  EXPECT_EQ(body(call("GET", "/api/v1/mailboxes/signup+TAG@a.test")), box);
  EXPECT_EQ(body(call("GET", "/api/v1/mailboxes/Signup%2Btag%40a.test")), box);
  EXPECT_EQ(body(call("GET", "/api/v1/mailboxes/" + id)), box);
  // The part after the plus belongs to the address, so the address without it is another mailbox,
  // which does not exist.
  EXPECT_EQ(call("GET", "/api/v1/mailboxes/signup@a.test").status, 404);
  EXPECT_EQ(call("GET", "/api/v1/mailboxes/a%2Fb@a.test").status, 404);

  // PATCH.
  EXPECT_EQ(body(call("PATCH", "/api/v1/mailboxes/" + id, kAgent, "{}")), box);
  // Zero is accepted as a quota on creation but refused in a change.
  EXPECT_EQ(call("PATCH", "/api/v1/mailboxes/" + id, kAgent, R"({"quota_bytes":0})").status, 400);
  EXPECT_EQ(call("PATCH", "/api/v1/mailboxes/" + id, kAgent, R"({"local_part":"a..b"})").status, 400);
  // The local part of a mailbox can change, its domain cannot.
  EXPECT_EQ(call("PATCH", "/api/v1/mailboxes/" + id, kAgent, R"({"domain":"b.test"})").status, 400);
  EXPECT_EQ(call("PATCH", "/api/v1/mailboxes/" + id, kAgent, R"({"local_part":"x"})").status, 200);
  // The mailbox is read again because the rename above changed its address, and deliver takes the
  // recipient from the JSON it is given. The message is exactly 1000 bytes, which the next steps
  // rely on.
  deliver(body(call("GET", "/api/v1/mailboxes/" + id)), std::string(1000, 'x'));
  // A quota below the 1000 bytes in use conflicts, while one of exactly 1000 is accepted in the
  // next call.
  EXPECT_EQ(call("PATCH", "/api/v1/mailboxes/" + id, kAgent, R"({"quota_bytes":999})").status, 409);
  const json changed = body(call("PATCH", "/api/v1/mailboxes/x@a.test", kAgent,
                                 R"({"quota_bytes":1000,"name":"N","enabled":false})"));
  EXPECT_EQ(keys(changed), kMailboxKeys);
  EXPECT_EQ(changed["quota_bytes"], 1000);
  EXPECT_EQ(changed["used_bytes"], 1000);
  EXPECT_EQ(changed["message_count"], 1);
  EXPECT_EQ(changed["name"], "N");
  EXPECT_EQ(changed["enabled"], false);
  EXPECT_EQ(changed["address"], "x@a.test");

  // DELETE: IDs only.
  EXPECT_EQ(call("DELETE", "/api/v1/mailboxes/x@a.test").status, 400);
  EXPECT_EQ(call("DELETE", "/api/v1/mailboxes/" + id).status, 204);
  EXPECT_EQ(call("DELETE", "/api/v1/mailboxes/" + id).status, 404);
  EXPECT_EQ(call("GET", "/api/v1/mailboxes/x@a.test").status, 404);
}

TEST_F(ApiTest, MessageListOrderPagingAndFilters) {
  domain("a.test");
  const json mb = mailbox("a.test", "box");
  const json other = mailbox("a.test", "other");
  const std::string path = "/api/v1/mailboxes/box@a.test/messages";
  // The subject is an encoded word that decodes to "Straße news", so the filters below can test
  // decoding and case folding together. The times are in microseconds: one message at second 1 and
  // two that share second 2.
  const std::string m1 = deliver(mb, simple("=?utf-8?q?Stra=C3=9Fe_news?=", "Alice <alice@x.test>"), 1'000'000);
  const std::string m2 = deliver(mb, simple("Invoice 7", "Bob <bob@x.test>"), 2'000'000);
  const std::string m3 = deliver(mb, simple("Invoice 8", "Bob <bob@x.test>"), 2'000'000);
  // Lies in another mailbox and is the newest, so it would show up in the counts or at the top if
  // the list were not limited to its mailbox.
  deliver(other, simple("Invoice 9"), 3'000'000);

  const json all = body(call("GET", path));
  EXPECT_EQ(keys(all), kPageKeys);
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["limit"], 50);
  EXPECT_EQ(all["offset"], 0);
  EXPECT_EQ(all["has_more"], false);
  ASSERT_EQ(all["data"].size(), 3u);
  // Newest first; the two of the same microsecond by ID, descending.
  const std::string larger = std::max(m2, m3), smaller = std::min(m2, m3);
  EXPECT_EQ(all["data"][0]["id"], larger);
  EXPECT_EQ(all["data"][1]["id"], smaller);
  EXPECT_EQ(all["data"][2]["id"], m1);
  const json& first = all["data"][2];
  EXPECT_EQ(keys(first), kMessageKeys);
  EXPECT_EQ(first["mailbox_id"], mb["id"]);
  EXPECT_EQ(first["envelope_from"], "bounce@x.test");
  EXPECT_EQ(first["envelope_to"], "box@a.test");
  EXPECT_EQ(first["from"], "Alice <alice@x.test>");
  EXPECT_EQ(first["received_at"], "1970-01-01T00:00:01.000000Z");
  EXPECT_EQ(first["is_read"], false);

  // has_more compares the end of the page with the total: 1 + 1 = 2 is below 3, so there is more.
  // With limit 2 the end is 3, and there is not.
  const json page = body(call("GET", path + "?limit=1&offset=1"));
  EXPECT_EQ(page["data"].size(), 1u);
  EXPECT_EQ(page["data"][0]["id"], smaller);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(body(call("GET", path + "?limit=2&offset=1"))["has_more"], false);
  // An offset beyond the end gives an empty page, not an error.
  EXPECT_EQ(body(call("GET", path + "?offset=9"))["data"].size(), 0u);

  struct Filter {
    std::string query;
    std::int64_t total;
  };
  // Empty since, from and subject filter nothing. The bound of since is inclusive: second 2 still
  // finds both messages and one microsecond later finds none. The offset is written %2B because a
  // bare '+' would decode to a space, and 01:00:01 at +01:00 is second 1 in UTC. The sharp s folds
  // to "ss", so both spellings find the same subject. Unknown keys are ignored.
  const std::vector<Filter> filters = {
      {"from=&limit=50&offset=0&since=&subject=&unread=false", 3},
      {"since=1970-01-01T00:00:02Z", 2},
      {"since=1970-01-01T00:00:01.999999999Z", 2},
      {"since=1970-01-01T01:00:01%2B01:00", 3},
      {"since=1970-01-01T00:00:02.000001Z", 0},
      {"subject=INVOICE", 2},
      {"subject=invoice+8", 1},
      {"subject=STRASSE", 1},
      {"subject=stra%C3%9Fe", 1},
      {"from=BOB%40X", 2},
      {"unread=true", 3},
      {"unknown=1", 3},
  };
  for (const Filter& f : filters) {
    const ApiResponse r = call("GET", path + "?" + f.query);
    ASSERT_EQ(r.status, 200) << f.query << r.body;
    EXPECT_EQ(body(r)["total"], f.total) << f.query;
  }
  // An empty limit or unread is refused, although an empty since is not: those readers tell an
  // empty value from an absent key.
  for (const std::string q : {"limit=0", "limit=201", "limit=abc", "limit=", "offset=-1", "offset=1.5",
                              "unread=yes", "unread=", "since=yesterday", "since=2026-13-01T00:00:00Z",
                              "subject=%zz"}) {
    const ApiResponse r = call("GET", path + "?" + q);
    EXPECT_EQ(r.status, 400) << q;
    const std::string key = q.substr(0, q.find('='));
    // A bad escape is found while the whole query is decoded, before any key is interpreted, so
    // that message does not name the key.
    if (key != "subject") {
      EXPECT_NE(body(r)["error"]["message"].get<std::string>().find(key), std::string::npos) << r.body;
    }
  }
  // The upper bound itself is allowed, and the page repeats the limit that was asked for.
  EXPECT_EQ(body(call("GET", path + "?limit=200"))["limit"], 200);
  EXPECT_EQ(call("GET", "/api/v1/mailboxes/nobody@a.test/messages").status, 404);

  // Read state: unread filter, first read_at kept, cleared on unread.
  const std::string one = path + "/" + m1;
  // Unlike the changes to domains and mailboxes, this one needs its member: an empty object is an
  // error. The number 1 is not taken for true.
  EXPECT_EQ(call("PATCH", one, kAgent, "{}").status, 400);
  EXPECT_EQ(call("PATCH", one, kAgent, R"({"read":1})").status, 400);
  EXPECT_EQ(call("PATCH", one, kAgent, R"({"read":true,"x":1})").status, 400);
  EXPECT_EQ(call("PATCH", one, kAgent, R"({"read":true})", "text/plain").status, 415);
  const json read = body(call("PATCH", one, kAgent, R"({"read":true})"));
  std::vector<std::string> with_read = kMessageKeys;
  // read_at appears only once the message is read, as the last member.
  with_read.push_back("read_at");
  EXPECT_EQ(keys(read), with_read);
  EXPECT_EQ(read["is_read"], true);
  // Marking a read message as read again must not move the time of the first reading.
  EXPECT_EQ(body(call("PATCH", one, kAgent, R"({"read":true})"))["read_at"], read["read_at"]);
  EXPECT_EQ(body(call("GET", path + "?unread=true"))["total"], 2);
  const json unread = body(call("PATCH", one, kAgent, R"({"read":false})"));
  // Marking as unread removes read_at from the answer instead of leaving it empty.
  EXPECT_EQ(keys(unread), kMessageKeys);
  EXPECT_EQ(unread["is_read"], false);
  EXPECT_EQ(body(call("GET", path + "?unread=true"))["total"], 3);
}

TEST_F(ApiTest, OneMessageDownloadsAndDeletion) {
  domain("a.test");
  const json mb = mailbox("a.test", "box");
  const json other = mailbox("a.test", "other");
  const std::string id = deliver(mb, kMultipart);
  const std::string path = "/api/v1/mailboxes/box@a.test/messages/" + id;

  const ApiResponse got = call("GET", path);
  ASSERT_EQ(got.status, 200) << got.body;
  const json d = body(got);
  std::vector<std::string> detail = kMessageKeys;
  for (const char* k : {"text", "html", "headers", "attachments"}) detail.push_back(k);
  EXPECT_EQ(keys(d), detail);
  EXPECT_EQ(d["subject"], "Invoice 7");
  // The size is that of the stored raw message, headers and encoded attachment included.
  EXPECT_EQ(d["size"], kMultipart.size());
  EXPECT_NE(d["text"].get<std::string>().find("Hello text"), std::string::npos);
  EXPECT_NE(d["html"].get<std::string>().find("<p>Hello</p>"), std::string::npos);
  // Each header maps to a list with its values in the order of the message, and a header that
  // occurs once is a list of one.
  EXPECT_EQ(d["headers"]["Received"], json({"one", "two"}));
  EXPECT_EQ(d["headers"]["Subject"], json({"Invoice 7"}));
  ASSERT_EQ(d["attachments"].size(), 1u);
  EXPECT_EQ(keys(d["attachments"][0]), (std::vector<std::string>{"index", "filename", "content_type", "size"}));
  EXPECT_EQ(d["attachments"][0]["index"], 0);
  EXPECT_EQ(d["attachments"][0]["content_type"], "application/pdf");
  // The decoded size, not the 12 characters that the message carries.
  EXPECT_EQ(d["attachments"][0]["size"], 9);
  // Reading changes no read state.
  EXPECT_EQ(body(call("GET", path))["is_read"], false);

  // A message that cannot be parsed cleanly still reads, with a warning.
  const std::string broken_id = deliver(mb, "no header separator at all \x01\xff");
  const ApiResponse broken_answer = call("GET", "/api/v1/mailboxes/box@a.test/messages/" + broken_id);
  ASSERT_EQ(broken_answer.status, 200);
  const json broken = body(broken_answer);
  // The warning is optional, but if it is there it must say something.
  if (broken.contains("parse_warning")) {
    EXPECT_FALSE(broken["parse_warning"].get<std::string>().empty());
  }

  const ApiResponse raw = call("GET", path + "/raw");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.content_type, "message/rfc822");
  // The raw download is byte for byte what was delivered, with its CRLF line ends.
  EXPECT_EQ(raw.body, kMultipart);

  const ApiResponse att = call("GET", path + "/attachments/0");
  EXPECT_EQ(att.status, 200);
  // The type that the message declares is shown in the detail only. The download is answered as
  // plain bytes, and together with nosniff and the attachment disposition this keeps a browser
  // from displaying mail content as a page of this origin.
  EXPECT_EQ(att.content_type, "application/octet-stream");
  EXPECT_EQ(att.body, "%PDF-1.4\n");
  EXPECT_EQ(header(att, "X-Content-Type-Options"), "nosniff");
  const std::string disposition = header(att, "Content-Disposition");
  EXPECT_EQ(disposition.rfind("attachment; filename=\"", 0), 0u) << disposition;
  // The prefix up to and including the opening quote is 22 characters long; 23 less than the full
  // length also drops the closing quote.
  const std::string name = disposition.substr(22, disposition.size() - 23);
  // The name in the message contains a slash and quotes and begins with dots. None of these may
  // remain where they could name a directory, end the quoted string or hide the file, yet the
  // extension survives.
  EXPECT_EQ(name.find_first_of("/\\\""), std::string::npos) << disposition;
  EXPECT_NE(name.find(".pdf"), std::string::npos) << disposition;
  EXPECT_NE(name.front(), '.');

  EXPECT_EQ(call("GET", path + "/attachments/1").status, 404);
  // A number too large for 64 bits is still a well-formed index, so it is an attachment that does
  // not exist, not a bad request.
  EXPECT_EQ(call("GET", path + "/attachments/99999999999999999999999").status, 404);
  // Anything but plain digits is refused. "%200" decodes to a space followed by 0, so the check
  // must run on the decoded segment.
  for (const std::string bad : {"x", "-1", "+0", "1.0", "%200"}) {
    EXPECT_EQ(call("GET", path + "/attachments/" + bad).status, 400) << bad;
  }

  // A message is only found in its own mailbox; a non-UUID is no message.
  const std::string elsewhere = "/api/v1/mailboxes/other@a.test/messages/" + id;
  // A valid message ID under the wrong mailbox answers exactly like an unknown one, for the
  // detail, the raw text and the attachment.
  for (const std::string& p : {elsewhere, elsewhere + "/raw", elsewhere + "/attachments/0",
                               std::string("/api/v1/mailboxes/box@a.test/messages/not-a-uuid")}) {
    const ApiResponse r = call("GET", p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(body(r)["error"]["code"], "not_found");
  }
  EXPECT_EQ(call("PATCH", elsewhere, kAgent, R"({"read":true})").status, 404);
  EXPECT_EQ(call("DELETE", "/api/v1/mailboxes/" + other["id"].get<std::string>() + "/messages/" + id).status, 404);

  // Deletion: UUIDs only; one message, then the rest with a purge.
  const std::string mb_id = mb["id"];
  // The address in the path is enough for reading, but deletions need the mailbox's ID, both for
  // one message and for a purge.
  EXPECT_EQ(call("DELETE", path).status, 400);
  EXPECT_EQ(call("DELETE", "/api/v1/mailboxes/box@a.test/messages").status, 400);
  const ApiResponse gone = call("DELETE", "/api/v1/mailboxes/" + mb_id + "/messages/" + id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(call("GET", path).status, 404);
  deliver(mb, simple("again"));
  const ApiResponse purged = call("DELETE", "/api/v1/mailboxes/" + mb_id + "/messages");
  EXPECT_EQ(purged.status, 200);
  // The purge finds two messages: the broken one delivered earlier and the one just added. The
  // multipart message was already deleted.
  EXPECT_EQ(body(purged), json({{"deleted", 2}}));
  // Deleting messages must give their bytes back to the mailbox.
  EXPECT_EQ(body(call("GET", "/api/v1/mailboxes/" + mb_id))["used_bytes"], 0);
  EXPECT_EQ(call("DELETE", "/api/v1/mailboxes/" + asciiLower(newUUID()) + "/messages").status, 404);
}

TEST_F(ApiTest, MetricsNeedAnOperatorTokenAndCountRequestsByRoute) {
  Metrics metrics;
  declareServiceMetrics(metrics);
  // The Api is built again because SetUp created one without metrics and without a rate limit.
  // Metric families are declared before any request can count.
  settings_.metrics = &metrics;
  settings_.rate_limit = 1;  // bursts of 2
  api_ = std::make_unique<Api>(*store_, settings_);

  const struct {
    std::string token;
    int status;
  } refused[] = {{"", 401}, {"not-a-token", 401}, {kAgent, 403}};
  // A scrape without a token or with an unknown one is a 401, and the agent's valid token is a
  // 403. All three count under the route itself because it was recognized.
  for (const auto& r : refused) EXPECT_EQ(call("GET", "/metrics", r.token).status, r.status) << r.token;
  // With bursts of 2, the two successes expected below leave no room for the agent's earlier
  // /metrics request to have drawn on the same bucket.
  for (int i = 0; i < 3; ++i) call("GET", "/api/v1/me");  // the third is over the limit
  // The operator token has its own bucket, so these calls get past the limit and are refused for
  // their method.
  EXPECT_EQ(call("BREW", "/api/v1/me", kOperator).status, 405);
  EXPECT_EQ(call("POST", "/metrics", kOperator).status, 405);

  const ApiResponse page = call("GET", "/metrics", kOperator);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // The line ends are part of the patterns, so a count of 3 cannot match the beginning of 30.
  for (const char* line : {
           "yav_api_requests_total{operation=\"GET /metrics\",status_class=\"4xx\"} 3\n",
           "yav_api_requests_total{operation=\"GET /api/v1/me\",status_class=\"2xx\"} 2\n",
           // Over the limit before routing, an unknown method, a POST: none
           // of them names a route of the service.
           "yav_api_requests_total{operation=\"other\",status_class=\"4xx\"} 3\n",
           "yav_api_rate_limited_requests_total 1\n",
           "yav_api_request_duration_seconds_count{operation=\"GET /api/v1/me\"} 2\n",
       }) {
    EXPECT_NE(page.body.find(line), std::string::npos) << line << page.body;
  }
  // A method sent by a client must not turn up as a label, since each new label value would start
  // a series of its own.
  EXPECT_EQ(page.body.find("BREW"), std::string::npos);
}

TEST_F(ApiTest, OverviewAndLogs) {
  domain("a.test");
  const json mb = mailbox("a.test", "box");
  deliver(mb, simple("one"));
  deliver(mb, simple("two"));

  const ApiResponse o = call("GET", "/api/v1/operator/overview", kOperator);
  ASSERT_EQ(o.status, 200);
  // SetUp sets the storage cap and the version; the retention values and entry limits are the
  // defaults of the settings. The used bytes are taken from the only mailbox, which must account
  // for the whole total. Both deliveries count for the last 24 hours although their received_at
  // lies in 1970, so that window is not measured by received_at.
  const json expected = {{"max_storage_bytes", 1LL << 30},
                         {"log_retention_days", 30},
                         {"log_max_entries", 100000},
                         {"message_retention_seconds", 0},
                         {"mailbox_max_messages", 0},
                         {"domains", 1},
                         {"mailboxes", 1},
                         {"messages", 2},
                         {"unread", 2},
                         {"used_bytes", body(call("GET", "/api/v1/mailboxes/box@a.test"))["used_bytes"]},
                         {"smtp_accepted_24h", 2},
                         {"smtp_rejected_24h", 0},
                         {"smtp_deferred_24h", 0},
                         {"version", "9.8.7"}};
  json got = body(o);
  EXPECT_EQ(keys(got), (std::vector<std::string>{"max_storage_bytes", "log_retention_days", "log_max_entries",
                                                 "message_retention_seconds", "mailbox_max_messages", "domains",
                                                 "mailboxes", "messages", "unread", "used_bytes",
                                                 "smtp_accepted_24h", "smtp_rejected_24h", "smtp_deferred_24h",
                                                 "version"}));
  EXPECT_EQ(got, expected);

  // Each delivery into the store leaves an entry in the email log, so no further setup is needed
  // here.
  const ApiResponse emails = call("GET", "/api/v1/email-logs?outcome=accepted", kOperator);
  ASSERT_EQ(emails.status, 200) << emails.body;
  const json e = body(emails);
  EXPECT_EQ(keys(e), kPageKeys);
  EXPECT_EQ(e["total"], 2);
  ASSERT_EQ(e["data"].size(), 2u);
  EXPECT_EQ(keys(e["data"][0]),
            (std::vector<std::string>{"id", "created_at", "outcome", "stage", "smtp_code", "reason", "envelope_from",
                                      "envelope_to", "mailbox_id", "message_id", "size", "remote_ip", "tls"}));
  EXPECT_EQ(e["data"][0]["outcome"], "accepted");
  EXPECT_EQ(body(call("GET", "/api/v1/email-logs?outcome=rejected", kOperator))["total"], 0);
  // Empty filters count as absent and select everything.
  EXPECT_EQ(body(call("GET", "/api/v1/email-logs?outcome=&search=", kOperator))["total"], 2);

  // A search may be 200 characters long: 201 is refused here and 200 accepted at the end of the
  // test.
  for (const std::string& q : std::vector<std::string>{"outcome=bounced", "limit=0", "offset=-2", "since=now",
                              "search=" + std::string(201, 'a')}) {
    EXPECT_EQ(call("GET", "/api/v1/email-logs?" + q, kOperator).status, 400) << q;
  }
  // A role outside the known set is an error, not an empty result.
  for (const std::string q : {"role=admin", "limit=300"}) {
    EXPECT_EQ(call("GET", "/api/v1/audit-logs?" + q, kOperator).status, 400) << q;
  }
  EXPECT_EQ(call("GET", "/api/v1/email-logs?search=" + std::string(200, 'a'), kOperator).status, 200);
}

// Sends a fixed series of requests and compares the entries one by one, so the order of the calls
// is the order of the expected table.
TEST_F(ApiTest, AuditEntries) {
  audits_.clear();
  const std::string id = domain("a.test");
  // The query must not appear in the entry: the path is expected without it.
  call("GET", "/api/v1/domains/a.test?secret=1");
  call("GET", "/api/v1/me", "wrong-token-value");
  // The fifth field, the user agent, is left empty; the expected entry at index 3 relies on that.
  ApiRequest plain{"GET", "/api/v1/me", "", "", "", "", "10.0.0.1"};
  api_->handle(plain);
  call("GET", "/api/v1/mailboxes");
  call("GET", "/api/v1/operator/overview", kAgent);  // refused: recorded
  // This and the next two calls read the overview and the logs successfully and leave no entry.
  // Refused or failed calls to the same paths do leave one.
  call("GET", "/api/v1/operator/overview", kOperator);
  call("GET", "/api/v1/audit-logs?search=x", kOperator);
  call("GET", "/api/v1/email-logs", kOperator);
  call("GET", "/api/v1/audit-logs?role=nobody", kOperator);  // failed: recorded
  call("DELETE", "/api/v1/domains/" + id, kOperator);
  call("GET", "/healthz");
  call("GET", "/");

  const auto entries = audits();
  // Thirteen requests, eight entries: the three successful reads by the operator, the health check
  // and the public page are not recorded.
  ASSERT_EQ(entries.size(), 8u);
  // An entry identifies its token by the first 12 hexadecimal digits of its SHA-256, so the log
  // can tell tokens apart without holding them.
  const std::string agent_fp = sha256Hex(kAgent).substr(0, 12);
  const std::string operator_fp = sha256Hex(kOperator).substr(0, 12);
  struct Want {
    std::string role, token_id, method, path;
    int status;
    std::string resource_id;
  };
  // The resource ID is filled in even when the path names the domain by its name, as in the second
  // row. An unknown token is recorded like no token, without a fingerprint.
  const std::vector<Want> want = {
      {"operator", operator_fp, "POST", "/api/v1/domains", 201, id},
      {"agent", agent_fp, "GET", "/api/v1/domains/a.test", 200, id},
      {"unauthenticated", "", "GET", "/api/v1/me", 401, ""},
      {"unauthenticated", "", "GET", "/api/v1/me", 401, ""},
      {"agent", agent_fp, "GET", "/api/v1/mailboxes", 200, ""},
      {"agent", agent_fp, "GET", "/api/v1/operator/overview", 403, ""},
      {"operator", operator_fp, "GET", "/api/v1/audit-logs", 400, ""},
      {"operator", operator_fp, "DELETE", "/api/v1/domains/" + id, 204, id},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const AuditEntry& e = entries[i];
    EXPECT_EQ(e.role, want[i].role);
    EXPECT_EQ(e.token_id, want[i].token_id);
    EXPECT_EQ(e.method, want[i].method);
    EXPECT_EQ(e.path, want[i].path);
    EXPECT_EQ(e.status, want[i].status);
    EXPECT_EQ(e.resource_id, want[i].resource_id);
    EXPECT_EQ(e.user_agent, i == 3 ? "" : "api-test/1");
    EXPECT_TRUE(isUUIDv4(e.id));
    EXPECT_GT(e.created_at, 0);
    EXPECT_GE(e.duration_ms, 0);
    // No field may contain a token, not even part of the rejected one, nor anything from a query.
    for (const std::string& field : {e.path, e.user_agent, e.token_id, e.resource_id}) {
      EXPECT_EQ(field.find(kAgent), std::string::npos);
      EXPECT_EQ(field.find(kOperator), std::string::npos);
      EXPECT_EQ(field.find("wrong-token"), std::string::npos);
      EXPECT_EQ(field.find('?'), std::string::npos);
    }
  }

  // The entries reach the log through the caller; there they list and filter.
  ASSERT_FALSE(store_->appendAudit(entries));
  const json page = body(call("GET", "/api/v1/audit-logs?role=unauthenticated", kOperator));
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(keys(page["data"][0]), (std::vector<std::string>{"id", "created_at", "role", "token_id", "method",
                                                             "path", "status", "resource_id", "user_agent",
                                                             "duration_ms"}));
  // The start of the domain's ID matches three entries: the creation and the read by their
  // resource ID, and the deletion by its path as well.
  EXPECT_EQ(body(call("GET", "/api/v1/audit-logs?search=" + id.substr(0, 8), kOperator))["total"], 3);
}

TEST_F(ApiTest, RateLimitPerTokenAndAddress) {
  settings_.rate_limit = 1;  // bursts of 2
  // A separate Api with the changed limit; the one from SetUp keeps running without a limit.
  Api limited(*store_, settings_);
  auto get = [&](const std::string& auth, const std::string& ip) {
    return limited.handle(ApiRequest{"GET", "/api/v1/me", auth, "", "", "", ip});
  };
  // The address changes with every call while the token stays the same, so the third call can only
  // be refused because the bucket belongs to the token. Tokens come back at one per second, so the
  // calls have to follow each other closely.
  EXPECT_EQ(get("Bearer " + kAgent, "127.0.0.1").status, 200);
  EXPECT_EQ(get("Bearer " + kAgent, "127.0.0.2").status, 200);
  const ApiResponse over = get("Bearer " + kAgent, "127.0.0.3");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(body(over)["error"]["code"], "rate_limited");
  const std::string retry = header(over, "Retry-After");
  ASSERT_FALSE(retry.empty());
  // Retry-After is in whole seconds and at least 1, so a client that obeys it does not return at
  // once.
  EXPECT_GE(std::stoi(retry), 1);
  EXPECT_EQ(get("Bearer " + kOperator, "127.0.0.1").status, 200);  // a bucket of its own
  // Callers without a valid token share the bucket of their address.
  EXPECT_EQ(get("", "10.0.0.1").status, 401);
  // Different wrong tokens do not get buckets of their own: otherwise guessing would escape the
  // limit simply by changing the guess.
  EXPECT_EQ(get("Bearer guess", "10.0.0.1").status, 401);
  EXPECT_EQ(get("Bearer guess2", "10.0.0.1").status, 429);
  EXPECT_EQ(get("", "10.0.0.2").status, 401);
}

TEST(RateLimiterTest, RefillsAtTheRate) {
  // take returns 0 when the request may go ahead, else the seconds to wait. The time is passed in,
  // so the test needs no waiting. At rate 2 the bucket holds 4; once it is empty the next token is
  // half a second away, which is rounded up to 1.
  RateLimiter limiter(2);  // bursts of 4
  for (int i = 0; i < 4; ++i) EXPECT_EQ(limiter.take("k", 10.0), 0);
  EXPECT_EQ(limiter.take("k", 10.0), 1);
  EXPECT_EQ(limiter.take("k", 10.5), 0);  // one token back after half a second
  EXPECT_EQ(limiter.take("k", 10.5), 1);
  // After a long pause the bucket has tokens again.
  EXPECT_EQ(limiter.take("k", 100.0), 0);
  // Twice the rate would be only 0.2 of a token, yet the first request passes, so a bucket holds
  // at least one. The next token takes 1 / 0.1 = 10 seconds.
  RateLimiter slow(0.1);
  EXPECT_EQ(slow.take("k", 0), 0);
  EXPECT_EQ(slow.take("k", 0), 10);
  // A rate of 0 means no limit, not that nothing is let through.
  RateLimiter off(0);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(off.take("k", 0), 0);
}

TEST_F(ApiTest, Health) {
  // Needs no token. The exact text is compared, so the order of the members is fixed as well.
  const ApiResponse ok = call("GET", "/healthz", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.body, R"({"status":"ok","version":"9.8.7","smtp":"ok","database":"ok"})");
  // Either verdict down is a 503 without a body.
  for (bool* down_flag : {&smtp_ready_, &database_up_}) {
    // Both are set up again in each round, so that exactly one is down when the request is sent.
    smtp_ready_ = database_up_ = true;
    *down_flag = false;
    // A bad token must make no difference: the answer is the health verdict, not a 401.
    const ApiResponse down = call("GET", "/healthz", "nonsense");
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.body, "");
    EXPECT_EQ(down.content_type, "");
  }
  // Health checks leave no audit entry, whatever their outcome.
  EXPECT_TRUE(audits().empty() || audits().back().path != "/healthz");
}

TEST_F(ApiTest, PublicPages) {
  struct Page {
    std::string target, content_type;
    bool html;
  };
  // A query after the name, such as a version for the browser's cache, must not keep a file from
  // being found.
  const std::vector<Page> pages = {
      {"/", "text/html; charset=utf-8", true},
      {"/operator", "text/html; charset=utf-8", true},
      {"/api.html?v=0.2.5", "text/html; charset=utf-8", true},
      {"/openapi.json", "application/json", false},
      {"/skill.md", "text/markdown; charset=utf-8", false},
      {"/changelog.md", "text/markdown; charset=utf-8", false},
      {"/app.js?v=0.2.5", "text/javascript; charset=utf-8", false},
      {"/operator.js", "text/javascript; charset=utf-8", false},
      {"/style.css", "text/css; charset=utf-8", false},
      {"/theme.css", "text/css; charset=utf-8", false},
      {"/operator.css", "text/css; charset=utf-8", false},
      {"/favicon.svg", "image/svg+xml", false},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.target);
    const ApiResponse r = call("GET", p.target, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, p.content_type);
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    const std::string csp = header(r, "Content-Security-Policy");
    if (p.html) {
      EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
      // The header has to equal the policy in the page's own meta tag, so the two cannot drift
      // apart.
      EXPECT_NE(r.body.find("content=\"" + csp + "\""), std::string::npos);
      EXPECT_EQ(header(r, "Referrer-Policy"), "no-referrer");
    } else {
      // Only HTML pages carry a policy.
      EXPECT_EQ(csp, "");
    }
    // HEAD must answer with the same status, type and headers as GET.
    const ApiResponse head = call("HEAD", p.target, "");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_type, r.content_type);
    EXPECT_EQ(head.headers, r.headers);
  }
  // Only the beginning of the type is fixed for the install script.
  EXPECT_EQ(call("GET", "/install.sh", "").content_type.rfind("text/", 0), 0u);
  EXPECT_EQ(call("GET", "/openapi.json", "").body, std::string(*publicFile("openapi.json")));
  // A page is served under one address only: the file name behind "/" and the trailing slash after
  // "/operator" find nothing. Unknown API versions are a 404 without a token being asked for.
  for (const std::string missing : {"/index.html", "/nope", "/api", "/api/v2/me", "/operator/"}) {
    const ApiResponse r = call("GET", missing, "");
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(body(r)["error"]["code"], "not_found");
  }
  EXPECT_EQ(call("POST", "/", "", "x").status, 405);
  // The tag and its attributes are found in any letter case, and the value runs to the closing
  // double quote, so the single quotes inside a policy are kept.
  EXPECT_EQ(pageCsp(R"(<meta charset="utf-8"><META HTTP-EQUIV="Content-Security-Policy" CONTENT="a 'b'">)"),
            "a 'b'");
  EXPECT_EQ(pageCsp("<p>none</p>"), "");
}

TEST_F(ApiTest, ReleasesStayInsideTheirDirectory) {
  // A second directory outside the tree, as a target for the symbolic links. Its file and the one
  // beside the release root hold a telltale word each, which must not appear in any refusal.
  TempDir outside;
  const std::string root = dir_ / "releases";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/v1.2.3").c_str(), 0755), 0);
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  write(root + "/latest.json", R"({"version":"1.2.3"})");
  write(root + "/v1.2.3/SHA256SUMS.txt", "sums\n");
  // The length is given because the text contains a NUL, which would end it otherwise: 4 + 1 + 3 =
  // 8 bytes. The literal is split because 'E' is a hexadecimal digit and would be read into the
  // escape before it.
  write(root + "/v1.2.3/yav_linux_amd64", std::string("\x7f" "ELF\0bin", 8));
  write(root + "/.hidden", "secret");
  write(outside / "secret.txt", "outside");
  write(dir_ / "sibling.txt", "sibling");
  // One link leads to a file and one to a directory, so both a last and a middle segment of a path
  // are tested.
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (root + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/linkdir").c_str()), 0);
  // Set after api_ was built, so api_ still serves no releases, as the last check of this test
  // expects.
  settings_.releases_dir = root;
  Api api(*store_, settings_);
  auto get = [&](const std::string& target, const std::string& method = "GET") {
    // Sends no token: releases are public.
    return api.handle(ApiRequest{method, target, "", "", "", "", "127.0.0.1"});
  };

  const ApiResponse latest = get("/releases/latest.json?x=1");
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(latest.content_type, "application/json");
  EXPECT_EQ(latest.body, R"({"version":"1.2.3"})");
  EXPECT_EQ(get("/releases/v1.2.3/SHA256SUMS.txt").content_type, "text/plain; charset=utf-8");
  const ApiResponse binary = get("/releases/v1.2.3/yav_linux_amd64");
  EXPECT_EQ(binary.content_type, "application/octet-stream");
  EXPECT_EQ(binary.body, std::string("\x7f" "ELF\0bin", 8));
  EXPECT_EQ(get("/releases/latest.json", "HEAD").status, 200);

  // Besides parent directories, plain and encoded, this covers hidden files, both links,
  // directories themselves and empty or "." segments. "%6catest.json" would decode to an existing
  // file and must still be refused: release paths are matched as they are written.
  for (const std::string bad :
       {"/releases/../sibling.txt", "/releases/%2e%2e/sibling.txt", "/releases/v1.2.3/../../sibling.txt",
        "/releases/.hidden", "/releases/link.txt", "/releases/linkdir/secret.txt", "/releases/v1.2.3",
        "/releases/", "/releases//latest.json", "/releases/v1.2.3//SHA256SUMS.txt", "/releases/nope.json",
        "/releases/latest.json/", "/releases/%6catest.json", "/releases/./latest.json"}) {
    const ApiResponse r = get(bad);
    EXPECT_EQ(r.status, 404) << bad;
    // The words also occur in some of the requested paths, so these checks fail both when a file's
    // content leaks and when the answer repeats the path.
    EXPECT_EQ(r.body.find("outside"), std::string::npos);
    EXPECT_EQ(r.body.find("sibling"), std::string::npos);
  }
  // Without a directory nothing is served there.
  EXPECT_EQ(call("GET", "/releases/latest.json", "").status, 404);
}

TEST(ApiInputTest, PercentDecodingAndPaths) {
  // A plus sign is data in a path and a space in a query; hexadecimal digits may have either case.
  EXPECT_EQ(percentDecode("a%2Fb+c", false), "a/b+c");
  EXPECT_EQ(percentDecode("a%2fb+c", true), "a/b c");
  // Covers no digit, one digit, and a wrong character in the first place after the '%'.
  for (const char* bad : {"%", "%2", "%zz", "a%g0"}) EXPECT_FALSE(percentDecode(bad, false)) << bad;
  // The split comes before the decoding, so the encoded slash does not start a fifth segment.
  EXPECT_EQ(*pathSegments("/api/v1/domains/a%2Fb"), (std::vector<std::string>{"api", "v1", "domains", "a/b"}));
  // The three pairs have a value, no '=' at all, and an '=' with nothing after it. get gives ""
  // both for the key without a value and for one that was not sent.
  auto q = Query::parse("domain=a+b%40c&flag&domain2=");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->get("domain"), "a b@c");
  EXPECT_EQ(q->get("flag"), "");
  EXPECT_EQ(q->get("absent"), "");
}

}  // namespace
}  // namespace yav::server
