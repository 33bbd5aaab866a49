// Fault plans through the API, over each engine: every bad step refused
// with what is wrong with it, who may set a plan where, and a plan as it is
// set, read and cleared.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "server/http/api.h"
#include "server/http/api_test.h"
#include "server/store/store_test.h"

namespace yav::server {
namespace {

using json = nlohmann::ordered_json;

// The store is given just the SHA-256 of these tokens, in SetUp; the requests carry the plain
// text, so both sides must derive from the same constant.
const std::string kAgent = "agent-token-0123456789";
const std::string kOperator = "operator-token-0123456789";

// Runs each test once per storage engine and talks to Api::handle directly, with no socket
// between. A test starts with the domain a.test and the mailbox box_, which the agent token
// created outside any namespace.
class FaultsApiTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store().addToken("agent", sha256Hex(kAgent)).ok());
    ASSERT_TRUE(store().addToken("operator", sha256Hex(kOperator)).ok());
    settings_.rate_limit = 0;
    // Audit entries are dropped: the tests judge the responses and the plan in the store.
    settings_.audit = [](AuditEntry) {};
    api_ = std::make_unique<Api>(store(), settings_);
    // The domain must exist before mailbox() can name it. A fatal failure here ends SetUp, and
    // GoogleTest then does not run the test body.
    ASSERT_EQ(call("POST", "/api/v1/domains", kOperator, R"({"name":"a.test"})").status, 201);
    box_ = mailbox(kAgent, "box");
  }

  void TearDown() override {
    // api_ works on the store of the base class, so it is destroyed before the base class tears
    // its own part down.
    api_.reset();
    StoreTest::TearDown();
  }

  // The body is declared as application/json even when it is empty, as it is for GET and DELETE.
  ApiResponse call(const std::string& method, const std::string& target, const std::string& token,
                   const std::string& body = "") {
    return api_->handle(testRequest(method, target, token, body, "application/json"));
  }

  // The token decides where the mailbox belongs: kAgent makes it outside the namespaces, a scoped
  // token inside its own. ASSERT macros cannot be used in a function that returns a value, so a
  // failure is recorded with EXPECT and an empty object comes back.
  json mailbox(const std::string& token, const std::string& local_part) {
    const ApiResponse r = call("POST", "/api/v1/mailboxes", token,
                               json{{"domain", "a.test"}, {"local_part", local_part}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? json::parse(r.body) : json::object();
  }

  // The default "" keeps an empty object from a failed mailbox() from throwing here; the path then
  // has no ID and the expectations on the response fail instead.
  std::string faults(const json& box) { return "/api/v1/mailboxes/" + box.value("id", "") + "/faults"; }

  /// Whether the engine keeps plans yet; the tests that need one skip
  /// until it does.
  bool kept() {
    // Asks the store itself, not the API, and recognises an engine without plans by the start of
    // its error text. Any other error counts as kept, so that a broken engine fails the test
    // rather than skipping it.
    return !store().faultPlan(box_.value("id", "")).error().text().starts_with("fault plans are not kept");
  }

  ApiSettings settings_;
  std::unique_ptr<Api> api_;
  json box_;
};

// The engine's name is the parameter and also the suffix of the test name, so names must be unique
// and made of letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Engines, FaultsApiTest, ::testing::ValuesIn(testEngines()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// There is no kept() check here: a bad plan has to be refused with 400 before the engine is asked
// to keep it, so this holds for engines without plans too.
TEST_P(FaultsApiTest, BadPlansAreRefusedWithWhatIsWrong) {
  // One byte over the limit of 200; the letters are ASCII, so bytes and characters agree.
  const std::string long_text(201, 't');
  // nlohmann reads a braced list of pairs that start with a string as an object, so this is
  // {"steps": []}.
  json too_many = {{"steps", json::array()}};
  // Each step is valid by itself and 33 is one over the limit of 32, so the count is the one thing
  // left to refuse.
  for (int i = 0; i < 33; ++i) too_many["steps"].push_back({{"at", "end"}, {"reply", 451}});
  const struct {
    std::string body, message;
  } cases[] = {
      {R"({})", "member \"steps\" is required"},
      {R"({"steps":{}})", "steps must be an array of at most 32 steps"},
      {too_many.dump(), "steps must be an array of at most 32 steps"},
      {R"({"steps":[1]})", "steps[0]: must be an object"},
      {R"({"steps":[{"reply":451}]})", "steps[0]: at must be rcpt, data or end"},
      {R"({"steps":[{"at":"helo","reply":451}]})", "steps[0]: at must be rcpt, data or end"},
      {R"({"steps":[{"at":"end","reply":451},{"at":"end","reply":250}]})",
       "steps[1]: reply must be an SMTP code from 400 to 599"},
      {R"({"steps":[{"at":"end","reply":354}]})", "steps[0]: reply must be an SMTP code from 400 to 599"},
      {R"({"steps":[{"at":"end","reply":600}]})", "steps[0]: reply must be an SMTP code from 400 to 599"},
      {R"({"steps":[{"at":"end","reply":"451"}]})", "steps[0]: member \"reply\" must be an integer"},
      {R"({"steps":[{"at":"end","reply":451,"text":"4.0.0 a\r\n250 ok"}]})",
       "steps[0]: text must not hold control characters (CR, LF, tab, ...)"},
      {R"({"steps":[{"at":"end","reply":451,"text":"a\tb"}]})",
       "steps[0]: text must not hold control characters (CR, LF, tab, ...)"},
      {R"({"steps":[{"at":"end","reply":451,"text":"a\u0085b"}]})",
       "steps[0]: text must not hold control characters (CR, LF, tab, ...)"},
      {json{{"steps", {{{"at", "end"}, {"reply", 451}, {"text", long_text}}}}}.dump(),
       "steps[0]: text must be at most 200 bytes"},
      {R"({"steps":[{"at":"end","delay":"1s","text":"x"}]})", "steps[0]: text goes with reply only"},
      {R"({"steps":[{"at":"end"}]})",
       "steps[0]: needs exactly one action: reply, delay, disconnect or disconnect_after_bytes"},
      {R"({"steps":[{"at":"end","reply":451,"delay":"1s"}]})",
       "steps[0]: needs exactly one action: reply, delay, disconnect or disconnect_after_bytes"},
      {R"({"steps":[{"at":"end","shout":true}]})", "steps[0]: unknown member \"shout\""},
      {R"({"steps":[{"at":"end","reply":451,"remaining":1}]})", "steps[0]: remaining is read-only"},
      {R"({"steps":[{"at":"end","reply":451,"times":0}]})", "steps[0]: times must be from 1 to 1000"},
      {R"({"steps":[{"at":"end","reply":451,"times":1001}]})", "steps[0]: times must be from 1 to 1000"},
      {R"({"steps":[{"at":"rcpt","delay":"5m1s"}]})",
       "steps[0]: delay must be a duration above 0 and at most 5m, such as 10s"},
      {R"({"steps":[{"at":"rcpt","delay":"-1s"}]})",
       "steps[0]: delay must be a duration above 0 and at most 5m, such as 10s"},
      {R"({"steps":[{"at":"rcpt","delay":"0"}]})",
       "steps[0]: delay must be a duration above 0 and at most 5m, such as 10s"},
      {R"({"steps":[{"at":"rcpt","delay":"soon"}]})",
       "steps[0]: delay must be a duration above 0 and at most 5m, such as 10s"},
      {R"({"steps":[{"at":"data","disconnect":true}]})",
       "steps[0]: disconnect is for at \"end\" only (disconnect_after_bytes cuts the data)"},
      {R"({"steps":[{"at":"end","disconnect":false}]})", "steps[0]: disconnect must be true"},
      {R"({"steps":[{"at":"end","disconnect_after_bytes":10}]})",
       "steps[0]: disconnect_after_bytes is for at \"data\" only"},
      {R"({"steps":[{"at":"data","disconnect_after_bytes":-1}]})",
       "steps[0]: disconnect_after_bytes must be at least 0"},
      {R"({"steps":[],"more":1})", "unknown member \"more\" in the request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const ApiResponse r = call("PUT", faults(box_), kAgent, c.body);
    EXPECT_EQ(r.status, 400);
    // Compares the whole error object, so an additional member fails as well; with ordered_json
    // the order of the keys counts too.
    EXPECT_EQ(json::parse(r.body), (json{{"error", {{"code", "bad_request"}, {"message", c.message}}}}));
  }
}

// Unknown mailboxes are not found; a scoped token sees its own namespace's
// only (others as if they did not exist); a read token may look but not
// change; a deletion names the mailbox by its ID.
TEST_P(FaultsApiTest, WhoMaySetAPlanWhere) {
  // A valid plan, so that a refusal in the table comes from the mailbox, the token or the method
  // and not from the steps.
  const std::string plan = R"({"steps":[{"at":"end","reply":451}]})";
  const ApiResponse made = call("POST", "/api/v1/namespaces", kAgent);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string ns_id = json::parse(made.body)["namespace"]["id"];
  const std::string scoped = json::parse(made.body)["token"];
  // The namespace's own token issues the read token, so both are bound to the same namespace and
  // differ in access.
  const ApiResponse reader_made =
      call("POST", "/api/v1/namespaces/" + ns_id + "/tokens", scoped, R"({"access":"read"})");
  ASSERT_EQ(reader_made.status, 201) << reader_made.body;
  const std::string reader = json::parse(reader_made.body)["token"];
  // Made with the scoped token and therefore inside the namespace, while box_ lies outside it.
  const json own = mailbox(scoped, "own");
  const std::string missing = "/api/v1/mailboxes/" + asciiLower(newUUID()) + "/faults";
  // The same body is expected for an ID that does not exist and for box_ seen with the scoped
  // token, so the answer does not reveal that box_ exists.
  const std::string not_found = R"({"error":{"code":"not_found","message":"mailbox not found"}})";
  const std::string read_only = R"({"error":{"code":"forbidden","message":"write access required"}})";
  // The address in the DELETE case belongs to an existing mailbox and the token may write, so the
  // 400 is about the form of the reference. POST likewise comes with a token that may write, so
  // its 405 is about the method.
  const struct {
    std::string method, target, token, body;
    int status;
    std::string answer;  // "" when not checked
  } cases[] = {
      {"PUT", missing, kAgent, plan, 404, not_found},
      {"GET", missing, kAgent, "", 404, not_found},
      {"DELETE", missing, kAgent, "", 404, not_found},
      {"PUT", "/api/v1/mailboxes/nobody@a.test/faults", kAgent, plan, 404, not_found},
      {"PUT", faults(box_), scoped, plan, 404, not_found},
      {"GET", faults(box_), scoped, "", 404, not_found},
      {"DELETE", faults(box_), scoped, "", 404, not_found},
      {"PUT", faults(own), reader, plan, 403, read_only},
      {"DELETE", faults(own), reader, "", 403, read_only},
      {"DELETE", "/api/v1/mailboxes/" + own.value("address", "") + "/faults", scoped, "", 400, ""},
      {"POST", faults(own), scoped, plan, 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const ApiResponse r = call(c.method, c.target, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // The refusals above need no stored plan and are checked on each engine; skipping this late does
  // not hide a failure among them.
  if (!kept()) GTEST_SKIP() << "the engine keeps no fault plans yet";
  EXPECT_EQ(call("PUT", faults(own), scoped, plan).status, 200);
  EXPECT_EQ(call("GET", faults(own), reader).status, 200);
  EXPECT_EQ(call("DELETE", faults(own), scoped).status, 204);
}

TEST_P(FaultsApiTest, APlanIsSetReadAndCleared) {
  if (!kept()) GTEST_SKIP() << "the engine keeps no fault plans yet";
  const std::string plan =
      R"({"steps":[{"at":"end","reply":451,"times":2},{"at":"rcpt","reply":550,"text":"5.1.1 no such user"},)"
      R"({"at":"rcpt","delay":"1500ms"},{"at":"data","disconnect_after_bytes":100},{"at":"end","disconnect":true}]})";
  // What the API fills in: times is 1 when not given, remaining starts equal to times, a reply of
  // 451 without text gets a default one, and 1500ms comes back as 1.5s. The body is compared as
  // text, so the order of members matters.
  const std::string answer =
      R"({"steps":[{"at":"end","times":2,"remaining":2,"reply":451,"text":"4.0.0 fault plan"},)"
      R"({"at":"rcpt","times":1,"remaining":1,"reply":550,"text":"5.1.1 no such user"},)"
      R"({"at":"rcpt","times":1,"remaining":1,"delay":"1.5s"},)"
      R"({"at":"data","times":1,"remaining":1,"disconnect_after_bytes":100},)"
      R"({"at":"end","times":1,"remaining":1,"disconnect":true}]})";
  const ApiResponse set = call("PUT", faults(box_), kAgent, plan);
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, answer);
  // Uses taken show as what remains; the address names the mailbox too.
  ASSERT_TRUE(store().takeFault(box_["id"], "end").ok());
  const ApiResponse got = call("GET", "/api/v1/mailboxes/" + box_.value("address", "") + "/faults", kAgent);
  EXPECT_EQ(got.status, 200);
  // The first step began with two uses and one "end" fault was taken, which leaves 1. The later
  // "end" step, the disconnect, is not reached while the first has uses left.
  EXPECT_EQ(json::parse(got.body)["steps"][0]["remaining"], 1);
  EXPECT_EQ(call("DELETE", faults(box_), kAgent).status, 204);
  // A cleared plan reads as an empty list, not as a missing resource.
  EXPECT_EQ(call("GET", faults(box_), kAgent).body, R"({"steps":[]})");
  EXPECT_EQ(call("PUT", faults(box_), kAgent, R"({"steps":[]})").body, R"({"steps":[]})");
}

}  // namespace
}  // namespace yav::server
