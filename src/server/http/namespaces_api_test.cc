// Namespaces through the API, as one function from requests to answers,
// over each engine: what a token scoped to one sees of everything else
// (nothing), what a read token may change (nothing), and what an
// unscoped token sees (everything, as before).

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/sha256.h"
#include "server/common/arrivals.h"
#include "server/common/metrics.h"
#include "server/http/api.h"
#include "server/http/api_test.h"
#include "server/mime/mime.h"
#include "server/store/store_test.h"

namespace yav::server {
namespace {

using json = nlohmann::ordered_json;

const std::string kAgent = "agent-token-0123456789";
const std::string kOperator = "operator-token-0123456789";
constexpr std::int64_t kCap = 1LL << 30;

std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

/// A message with one attachment, so that every download has something
/// to find.
const std::string kMessage =
    "From: s@x.test\r\nSubject: code\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\n123456\r\n"
    "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n\r\n"
    "xyz\r\n--b--\r\n";

/// One namespace as a test holds it: its ID, its first token and its
/// mailbox with one message.
struct Space {
  std::string id, token;
  std::string box, address, message;
};

class NamespacesApiTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store().addToken("agent", sha256Hex(kAgent)).ok());
    ASSERT_TRUE(store().addToken("operator", sha256Hex(kOperator)).ok());
    metrics_ = std::make_unique<Metrics>();
    declareServiceMetrics(*metrics_);
    settings_.version = "9.8.7";
    settings_.max_storage_bytes = kCap;
    settings_.rate_limit = 0;
    settings_.audit = [this](AuditEntry e) {
      std::lock_guard lock(mu_);
      audits_.push_back(std::move(e));
    };
    settings_.arrivals = &arrivals_;
    settings_.metrics = metrics_.get();
    settings_.reap_soon = [this] { ++reaps_asked_; };
    restart();
    ASSERT_EQ(call("POST", "/api/v1/domains", kOperator, R"({"name":"a.test"})").status, 201);
  }

  void TearDown() override {
    api_.reset();
    StoreTest::TearDown();
  }

  void restart() { api_ = std::make_unique<Api>(store(), settings_); }

  ApiResponse call(const std::string& method, const std::string& target, const std::string& token,
                   const std::string& body = "", const std::string& content_type = "application/json") {
    return api_->handle(testRequest(method, target, token, body, content_type));
  }

  static json body(const ApiResponse& r) { return r.body.empty() ? json() : json::parse(r.body); }

  /// A namespace made by the agent token, with a mailbox its own token
  /// made and a message in it.
  Space space(const std::string& request = "") {
    Space s;
    const ApiResponse made = call("POST", "/api/v1/namespaces", kAgent, request);
    EXPECT_EQ(made.status, 201) << made.body;
    if (made.status != 201) return s;
    s.id = body(made)["namespace"]["id"];
    s.token = body(made)["token"];
    const json box = mailbox(s.token, "box" + std::to_string(++boxes_));
    s.box = box.value("id", "");
    s.address = box.value("address", "");
    s.message = deliver(s.box, s.address);
    return s;
  }

  json mailbox(const std::string& token, const std::string& local_part) {
    const ApiResponse r = call("POST", "/api/v1/mailboxes", token,
                               json{{"domain", "a.test"}, {"local_part", local_part}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? body(r) : json::object();
  }

  std::string deliver(const std::string& box, const std::string& address) {
    const MessageSummary s = summarizeMessage(kMessage);
    Delivery d;
    d.envelope_from = "s@x.test";
    d.to.push_back({box, address});
    d.raw = std::make_shared<const std::string>(kMessage);
    d.subject = s.subject;
    d.from = s.from;
    d.subject_fold = foldCase(s.subject);
    d.from_fold = foldCase(s.from);
    d.received_at = nowMicros();
    auto r = store().deliver({d}, kCap);
    EXPECT_TRUE(r.ok() && (*r)[0].stored) << (r.ok() ? "refused" : r.error().text());
    return r.ok() && (*r)[0].stored ? (*r)[0].message_ids[0] : "";
  }

  /// One more token of the namespace; its ID and secret.
  std::pair<std::string, std::string> token(const Space& s, const std::string& access) {
    const ApiResponse r = call("POST", "/api/v1/namespaces/" + s.id + "/tokens", s.token,
                               json{{"access", access}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return {};
    EXPECT_EQ(keys(body(r)), (std::vector<std::string>{"id", "access", "token"}));
    EXPECT_EQ(body(r)["access"], access);
    return {body(r)["id"], body(r)["token"]};
  }

  std::vector<AuditEntry> audits() {
    std::lock_guard lock(mu_);
    return audits_;
  }

  Arrivals arrivals_{64, 64};
  std::unique_ptr<Metrics> metrics_;
  ApiSettings settings_;
  std::unique_ptr<Api> api_;
  std::atomic<int> reaps_asked_{0};
  int boxes_ = 0;
  std::mutex mu_;
  std::vector<AuditEntry> audits_;
};

INSTANTIATE_TEST_SUITE_P(Engines, NamespacesApiTest, ::testing::ValuesIn(testEngines()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

/// `text` with {box}, {address}, {message}, {ns} and {token} replaced.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;) text.replace(at, name.size() + 2, value);
  }
  return text;
}

// Every operation that names a mailbox, a message or a namespace, with a
// scoped token against its own, another namespace's, a mailbox of no
// namespace and one that does not exist; with a read token of its
// namespace; and with an unscoped token against the other namespace's.
TEST_P(NamespacesApiTest, AScopedTokenSeesNothingOutsideItsNamespace) {
  struct Case {
    std::string method, target, body;
    int status;  // for the namespace's own token on its own
    bool names_namespace = false;  // the resource is a namespace, not a mailbox
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/mailboxes/{box}", "", 200},
      {"GET", "/api/v1/mailboxes/{address}", "", 200},
      {"PATCH", "/api/v1/mailboxes/{address}", R"({"name":"renamed"})", 200},
      {"DELETE", "/api/v1/mailboxes/{box}", "", 204},
      {"GET", "/api/v1/mailboxes/{address}/messages", "", 200},
      {"DELETE", "/api/v1/mailboxes/{box}/messages", "", 200},
      {"GET", "/api/v1/mailboxes/{box}/messages/{message}", "", 200},
      {"PATCH", "/api/v1/mailboxes/{box}/messages/{message}", R"({"read":true})", 200},
      {"DELETE", "/api/v1/mailboxes/{box}/messages/{message}", "", 204},
      {"GET", "/api/v1/mailboxes/{box}/messages/{message}/raw", "", 200},
      {"GET", "/api/v1/mailboxes/{box}/messages/{message}/attachments/0", "", 200},
      {"GET", "/api/v1/mailboxes/{box}/messages/{message}/attachments/x", "", 400},
      {"GET", "/api/v1/namespaces/{ns}", "", 200, true},
      {"PATCH", "/api/v1/namespaces/{ns}", R"({"name":"n","quota_bytes":100000})", 200, true},
      {"DELETE", "/api/v1/namespaces/{ns}", "", 204, true},
      {"GET", "/api/v1/namespaces/{ns}/tokens", "", 200, true},
      {"POST", "/api/v1/namespaces/{ns}/tokens", R"({"access":"read"})", 201, true},
      {"POST", "/api/v1/namespaces/{ns}/tokens", "", 201, true},
      {"DELETE", "/api/v1/namespaces/{ns}/tokens/{token}", "", 204, true},
  };
  const json nothing = json::parse(R"({"error":{"code":"not_found","message":"mailbox not found"}})");
  const json no_namespace = json::parse(R"({"error":{"code":"not_found","message":"namespace not found"}})");
  const json read_only = json::parse(R"({"error":{"code":"forbidden","message":"write access required"}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // A world of its own for each case: some of them delete what they name.
    const Space own = space(), other = space();
    const json plain_box = mailbox(kAgent, "plain" + std::to_string(++boxes_));
    const std::string plain = plain_box["id"];
    const std::string plain_message = deliver(plain, plain_box["address"]);
    const auto [own_token_id, reader] = token(own, "read");
    const auto [other_token_id, other_reader] = token(other, "read");
    const auto target = [&](const Space& s, const std::string& token_id) {
      return fill(c.target, {{"box", s.box}, {"address", s.address}, {"message", s.message}, {"ns", s.id},
                             {"token", token_id}});
    };
    const Space missing{asciiLower(newUUID()), "", asciiLower(newUUID()), "nobody@a.test", asciiLower(newUUID())};
    const Space no_namespace_box{"", "", plain, plain_box["address"], plain_message};

    // Outside: as if it did not exist, word for word (a change by a read
    // token is refused before anything is looked up).
    const bool change = c.method != "GET" || c.target.ends_with("/tokens");
    std::vector<Space> outside = {other};
    if (!c.names_namespace) outside.push_back(no_namespace_box);
    for (const std::string& token : {own.token, reader}) {
      const ApiResponse absent = call(c.method, target(missing, asciiLower(newUUID())), token, c.body);
      if (token == reader && change) {
        EXPECT_EQ(body(absent), read_only);
      } else {
        EXPECT_EQ(absent.status, 404) << absent.body;
        EXPECT_EQ(body(absent), c.names_namespace ? no_namespace : nothing);
      }
      for (const Space& s : outside) {
        const ApiResponse r = call(c.method, target(s, other_token_id), token, c.body);
        EXPECT_EQ(r.status, absent.status) << r.body;
        EXPECT_EQ(r.body, absent.body);
      }
    }
    // A read token of the namespace: its reads as the write token's, and
    // every change refused.
    const ApiResponse read = call(c.method, target(own, own_token_id), reader, c.body);
    if (change) {
      EXPECT_EQ(read.status, 403) << read.body;
      EXPECT_EQ(body(read), read_only);
    } else {
      EXPECT_EQ(read.status, c.status) << read.body;
    }
    // The unscoped token on the other namespace's; the scoped one on its
    // own, last, as it may delete what the others named.
    EXPECT_EQ(call(c.method, target(other, other_token_id), kAgent, c.body).status, c.status);
    const ApiResponse mine = call(c.method, target(own, own_token_id), own.token, c.body);
    EXPECT_EQ(mine.status, c.status) << mine.body;
    if (c.status == 200 && !c.names_namespace && c.target.find("/messages") == std::string::npos) {
      EXPECT_EQ(body(mine)["namespace_id"], own.id);
    }
  }
}

// What lies beyond mailboxes and namespaces: the operator's things are
// refused as to any agent, namespaces are created by unscoped tokens only,
// domains stay readable, and lists hold what the token may see.
TEST_P(NamespacesApiTest, WhatAScopedTokenMayDoBeyondItsMailboxes) {
  const Space own = space(), other = space();
  const std::string plain = mailbox(kAgent, "plain")["id"];
  const auto [reader_id, reader] = token(own, "read");
  const struct {
    std::string method, target, body;
    int status;
    std::string message;
  } refused[] = {
      {"POST", "/api/v1/domains", R"({"name":"b.test"})", 403, "operator token required"},
      {"PATCH", "/api/v1/domains/a.test", R"({"enabled":false})", 403, "operator token required"},
      {"DELETE", "/api/v1/domains/" + asciiLower(newUUID()), "", 403, "operator token required"},
      {"GET", "/api/v1/operator/overview", "", 403, "operator token required"},
      {"GET", "/api/v1/audit-logs", "", 403, "operator token required"},
      {"GET", "/api/v1/email-logs", "", 403, "operator token required"},
      {"POST", "/api/v1/namespaces", "", 403, "unscoped token required"},
      {"POST", "/api/v1/namespaces", "{}", 403, "unscoped token required"},
      {"GET", "/metrics", "", 403, "operator token required"},
  };
  for (const auto& c : refused) {
    for (const std::string& token : {own.token, reader}) {
      SCOPED_TRACE(c.method + " " + c.target);
      const ApiResponse r = call(c.method, c.target, token, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(body(r)["error"]["message"], c.message);
    }
  }
  const auto ids = [&](const ApiResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    const json listed = body(r);
    for (const json& item : listed["data"]) out.push_back(item["id"]);
    return out;
  };
  for (const std::string& token : {own.token, reader}) {
    EXPECT_EQ(call("GET", "/api/v1/domains", token).status, 200);
    EXPECT_EQ(call("GET", "/api/v1/domains/a.test", token).status, 200);
    EXPECT_EQ(ids(call("GET", "/api/v1/mailboxes?domain=", token)), std::vector<std::string>{own.box});
    EXPECT_EQ(ids(call("GET", "/api/v1/mailboxes?namespace=" + own.id, token)), std::vector<std::string>{own.box});
    EXPECT_EQ(ids(call("GET", "/api/v1/namespaces", token)), std::vector<std::string>{own.id});
    for (const std::string& ns : {other.id, asciiLower(newUUID()), std::string("nope")}) {
      const ApiResponse r = call("GET", "/api/v1/mailboxes?namespace=" + ns, token);
      EXPECT_EQ(r.status, 404) << ns;
      EXPECT_EQ(body(r)["error"]["message"], "namespace not found");
    }
  }
  // A new mailbox of a scoped token is its namespace's; namespace_id is no
  // member of the body.
  const json made = mailbox(own.token, "new");
  EXPECT_EQ(made["namespace_id"], own.id);
  EXPECT_EQ(call("POST", "/api/v1/mailboxes", own.token,
                 json{{"domain", "a.test"}, {"local_part", "x"}, {"namespace_id", other.id}}.dump())
                .status,
            400);
  EXPECT_EQ(call("POST", "/api/v1/mailboxes", reader, json{{"domain", "a.test"}, {"local_part", "y"}}.dump()).status,
            403);
  // The address space is one: a local part taken elsewhere is a conflict.
  const std::string taken = own.address.substr(0, own.address.find('@'));
  EXPECT_EQ(call("POST", "/api/v1/mailboxes", other.token, json{{"domain", "a.test"}, {"local_part", taken}}.dump())
                .status,
            409);

  // The unscoped token sees every mailbox and namespace, the namespaced
  // mailboxes with their namespace after the contract's members.
  EXPECT_EQ(ids(call("GET", "/api/v1/mailboxes", kAgent)),
            (std::vector<std::string>{own.box, other.box, plain, made["id"]}));
  EXPECT_EQ(ids(call("GET", "/api/v1/mailboxes?namespace=" + other.id, kAgent)), std::vector<std::string>{other.box});
  EXPECT_EQ(ids(call("GET", "/api/v1/namespaces", kOperator)), (std::vector<std::string>{own.id, other.id}));
  const json listed = body(call("GET", "/api/v1/mailboxes", kAgent))["data"];
  EXPECT_EQ(keys(listed[0]).back(), "namespace_id");
  EXPECT_EQ(listed[2].count("namespace_id"), 0u);

  // Who the tokens are.
  const json me = body(call("GET", "/api/v1/me", own.token));
  EXPECT_EQ(me, json({{"role", "agent"},
                      {"capabilities", {"domains:read", "mailboxes:read", "mailboxes:write", "messages:read",
                                        "messages:write"}},
                      {"namespace", own.id}}));
  EXPECT_EQ(body(call("GET", "/api/v1/me", reader)),
            json({{"role", "agent"},
                  {"capabilities", {"domains:read", "mailboxes:read", "messages:read"}},
                  {"namespace", own.id}}));
  EXPECT_EQ(keys(body(call("GET", "/api/v1/me", kAgent))), (std::vector<std::string>{"role", "capabilities"}));

  // A token of another namespace is not found, as one that does not exist.
  const auto [other_reader_id, other_reader] = token(other, "read");
  for (const std::string& id : {other_reader_id, asciiLower(newUUID())}) {
    const ApiResponse r = call("DELETE", "/api/v1/namespaces/" + own.id + "/tokens/" + id, kAgent);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body(r)["error"]["message"], "token not found");
  }
  EXPECT_EQ(call("GET", "/api/v1/me", other_reader).status, 200);
}

// The namespace's own answers and what its body may hold.
TEST_P(NamespacesApiTest, CreatedReadChangedAndRefusedBadInput) {
  const Micros before = nowMicros();
  const ApiResponse made = call("POST", "/api/v1/namespaces", kAgent, R"({"name":"run 7","expires_in":"2h"})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(keys(body(made)), (std::vector<std::string>{"namespace", "token"}));
  const json n = body(made)["namespace"];
  EXPECT_EQ(keys(n), (std::vector<std::string>{"id", "name", "created_at", "expires_at", "used_bytes",
                                               "mailbox_count"}));
  EXPECT_TRUE(isUUIDv4(n["id"].get<std::string>()));
  EXPECT_EQ(n["name"], "run 7");
  const auto expires = parseTime(n["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_GE(*expires, before + 7200LL * 1000000);
  EXPECT_LE(*expires, nowMicros() + 7200LL * 1000000);
  const std::string id = n["id"];
  const std::string secret = body(made)["token"];
  EXPECT_TRUE(secret.starts_with("yav_"));
  EXPECT_EQ(secret.size(), 47u);

  // Without a body, or an empty one: the service's maximum lifetime; with
  // none, no expiry.
  for (const std::string& request : {std::string(), std::string("{}")}) {
    const json d = body(call("POST", "/api/v1/namespaces", kAgent, request))["namespace"];
    const auto at = parseTime(d.value("expires_at", ""));
    ASSERT_TRUE(at) << request;
    EXPECT_GE(*at, before + 168LL * 3600 * 1000000);
    EXPECT_EQ(d["name"], "");
  }
  settings_.namespace_max_lifetime = std::chrono::microseconds(0);
  restart();
  const json forever = body(call("POST", "/api/v1/namespaces", kOperator, R"({"quota_bytes":5000})"))["namespace"];
  EXPECT_EQ(keys(forever), (std::vector<std::string>{"id", "name", "created_at", "quota_bytes", "used_bytes",
                                                     "mailbox_count"}));
  EXPECT_EQ(forever["quota_bytes"], 5000);
  EXPECT_EQ(body(call("POST", "/api/v1/namespaces", kAgent, R"({"expires_in":"10000h"})"))["namespace"].count(
                "expires_at"),
            1u);
  settings_.namespace_max_lifetime = std::chrono::hours(168);
  restart();

  // Usage and mailboxes counted, a quota below usage refused.
  const json box = mailbox(secret, "counted");
  deliver(box["id"], box["address"]);
  const json got = body(call("GET", "/api/v1/namespaces/" + asciiUpper(id), secret));
  EXPECT_EQ(got["used_bytes"], static_cast<std::int64_t>(kMessage.size()));
  EXPECT_EQ(got["mailbox_count"], 1);
  const ApiResponse below = call("PATCH", "/api/v1/namespaces/" + id, secret, R"({"quota_bytes":10})");
  EXPECT_EQ(below.status, 409);
  EXPECT_EQ(body(below)["error"]["message"], "quota is below current usage");
  const json patched = body(call("PATCH", "/api/v1/namespaces/" + id, secret, R"({"expires_in":"30m","name":"x"})"));
  EXPECT_EQ(patched["name"], "x");
  EXPECT_LE(*parseTime(patched["expires_at"].get<std::string>()), nowMicros() + 1800LL * 1000000);
  EXPECT_EQ(body(call("PATCH", "/api/v1/namespaces/" + id, secret, "{}")), patched);

  std::string utf8;
  for (int i = 0; i < 100; ++i) utf8 += "\xc3\xa9";  // 200 bytes, 100 characters
  const struct {
    std::string body, content_type;
    int status;
    std::string message;
  } bad[] = {
      {R"({"expires_in":"soon"})", "application/json", 400, "expires_in must be a duration such as 90m or 24h"},
      {R"({"expires_in":"59s"})", "application/json", 400, "expires_in must be at least 1m"},
      {R"({"expires_in":"-1h"})", "application/json", 400, "expires_in must be at least 1m"},
      {R"({"expires_in":"168h1s"})", "application/json", 400,
       "expires_in must be at most 168h0m0s, the service's maximum"},
      {R"({"expires_in":3600})", "application/json", 400, "member \"expires_in\" must be a string"},
      {json{{"name", utf8 + "a"}}.dump(), "application/json", 400, "name must be at most 200 bytes"},
      {R"({"quota_bytes":-1})", "application/json", 400, "quota_bytes must be at least 1"},
      {R"({"quota_bytes":0})", "application/json", 400, "quota_bytes must be at least 1"},
      {R"({"quota_bytes":1.5})", "application/json", 400, "member \"quota_bytes\" must be an integer"},
      {R"({"quota_bytes":"10"})", "application/json", 400, "member \"quota_bytes\" must be an integer"},
      {json{{"quota_bytes", kCap + 1}}.dump(), "application/json", 400,
       "quota_bytes exceeds the storage cap of 1073741824 bytes"},
      {R"({"namespace_id":"x"})", "application/json", 400, "unknown member \"namespace_id\" in the request body"},
      {R"({"name":"x"})", "text/plain", 415, "the request body must be sent as application/json"},
      {"[]", "application/json", 400, "the request body must be a JSON object"},
  };
  for (const auto& c : bad) {
    for (const std::string method : {"POST", "PATCH"}) {
      SCOPED_TRACE(method + " " + c.body);
      const ApiResponse r = call(method, method == "POST" ? "/api/v1/namespaces" : "/api/v1/namespaces/" + id,
                                 kAgent, c.body, c.content_type);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(body(r)["error"]["message"], c.message);
    }
  }
  EXPECT_EQ(call("POST", "/api/v1/namespaces", kAgent, json{{"name", utf8}, {"quota_bytes", kCap}}.dump()).status,
            201);
  EXPECT_EQ(call("PATCH", "/api/v1/namespaces/" + id, kAgent).status, 415);
  EXPECT_EQ(call("POST", "/api/v1/namespaces/" + id + "/tokens", kAgent, R"({"access":"admin"})").status, 400);
  EXPECT_EQ(call("POST", "/api/v1/namespaces/" + id + "/tokens", kAgent, R"({"access":"read"})", "text/plain").status,
            415);
  for (const std::string& target : {std::string("/api/v1/namespaces/run-7"), "/api/v1/namespaces/" + id + "/tokens/fp"}) {
    const ApiResponse r = call("DELETE", target, kAgent);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_NE(body(r)["error"]["message"].get<std::string>().find("UUID"), std::string::npos);
  }
  for (const std::string& target : {std::string("/api/v1/namespaces/run-7"), "/api/v1/namespaces/" + asciiLower(newUUID())}) {
    const ApiResponse r = call("GET", target, kAgent);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(body(r)["error"]["message"], "namespace not found");
  }

  // Tokens are listed without their secrets; each call is audited with
  // the namespace as its resource, never a token.
  const auto [reader_id, reader] = token(Space{id, secret, "", "", ""}, "read");
  const json listed = body(call("GET", "/api/v1/namespaces/" + id + "/tokens", secret))["data"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(keys(listed[1]), (std::vector<std::string>{"id", "access", "fingerprint", "created_at"}));
  EXPECT_EQ(listed[1]["id"], reader_id);
  EXPECT_EQ(listed[1]["fingerprint"], sha256Hex(reader).substr(0, 12));
  EXPECT_EQ(listed[0]["access"], "write");
  bool audited = false;
  for (const AuditEntry& e : audits()) {
    for (const std::string& field : {e.path, e.resource_id, e.token_id, e.user_agent}) {
      EXPECT_EQ(field.find(secret), std::string::npos);
      EXPECT_EQ(field.find(reader), std::string::npos);
    }
    if (e.method == "POST" && e.path == "/api/v1/namespaces/" + id + "/tokens" && e.status == 201) {
      audited = true;
      EXPECT_EQ(e.resource_id, id);
    }
  }
  EXPECT_TRUE(audited);
}

// A token revoked, or of a namespace that ended (deleted or past its
// time), is no token; the namespace is then gone for everyone.
TEST_P(NamespacesApiTest, EndedTokensAndNamespacesAreRefused) {
  const json invalid = json::parse(R"({"error":{"code":"unauthorized","message":"missing or invalid bearer token"}})");
  const Space revoked = space(), deleted = space(), expired = space();
  const auto [extra_id, extra] = token(revoked, "write");
  ASSERT_EQ(call("DELETE", "/api/v1/namespaces/" + revoked.id + "/tokens/" + extra_id, revoked.token).status, 204);
  EXPECT_EQ(body(call("GET", "/api/v1/me", extra)), invalid);
  EXPECT_EQ(call("GET", "/api/v1/me", revoked.token).status, 200);

  ASSERT_EQ(call("DELETE", "/api/v1/namespaces/" + deleted.id, deleted.token).status, 204);
  EXPECT_EQ(reaps_asked_, 1);
  ASSERT_TRUE(store().updateNamespace(expired.id, std::nullopt, nowMicros() - 1000, std::nullopt).ok());
  for (const Space* s : {&deleted, &expired}) {
    EXPECT_EQ(body(call("GET", "/api/v1/me", s->token)), invalid);
    EXPECT_EQ(call("GET", "/api/v1/mailboxes/" + s->box, kAgent).status, 404);
    EXPECT_EQ(call("GET", "/api/v1/namespaces/" + s->id, kAgent).status, 404);
    EXPECT_EQ(call("DELETE", "/api/v1/namespaces/" + s->id, kAgent).status, 404);
  }
  std::vector<std::string> listed;
  const json all = body(call("GET", "/api/v1/namespaces", kAgent));
  for (const json& n : all["data"]) listed.push_back(n["id"]);
  EXPECT_EQ(listed, std::vector<std::string>{revoked.id});
}

// A held message list looks at its token and its mailbox again whenever it
// wakes: a revoked token ends it with 401, an ended namespace with 404, and
// both wake it at once.
TEST_P(NamespacesApiTest, HeldListsEndWhenTheirTokenOrNamespaceDoes) {
  const Space s = space();
  const auto [extra_id, extra] = token(s, "write");
  const json box = mailbox(s.token, "empty");
  const std::string list = "/api/v1/mailboxes/" + box["id"].get<std::string>() + "/messages?hold=30s";
  const auto hold = [&](const std::string& token, std::atomic<bool>& woken) {
    ApiResponse r = call("GET", list, token);
    EXPECT_TRUE(r.hold) << r.status << " " << r.body;
    if (r.hold) r.hold->waiter->arm([&woken] { woken = true; });
    return r.hold;
  };
  std::atomic<bool> revoked_woken{false}, ended_woken{false};
  auto by_extra = hold(extra, revoked_woken);
  auto by_first = hold(s.token, ended_woken);
  ASSERT_TRUE(by_extra && by_first);
  EXPECT_FALSE(by_first->recheck(false));  // still nothing, still held

  ASSERT_EQ(call("DELETE", "/api/v1/namespaces/" + s.id + "/tokens/" + extra_id, s.token).status, 204);
  EXPECT_TRUE(revoked_woken);
  auto answer = by_extra->recheck(false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  // Every hold woke; the one whose token stands holds on.
  EXPECT_TRUE(ended_woken);
  EXPECT_FALSE(by_first->recheck(false));

  ended_woken = false;
  by_first->waiter->arm([&] { ended_woken = true; });
  ASSERT_EQ(call("DELETE", "/api/v1/namespaces/" + s.id, kAgent).status, 204);
  EXPECT_TRUE(ended_woken);
  answer = by_first->recheck(false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(body(*answer)["error"]["message"], "mailbox not found");
}

}  // namespace
}  // namespace yav::server
