// The client against the real service: yav-server on loopback ports with a
// fresh data directory, mail delivered over SMTP, everything read back
// through the yav executable as users and agents do. Every test runs on
// both store engines.

#include "support/service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/rfc3339.h"
#include "guide.h"
#include "support/process.h"

namespace yav::test {
namespace {

using nlohmann::json;

// Envelope sender of the mail sent here. It differs from the From headers the tests write, so a
// check of envelope_from can't pass on the header's address.
const std::string kSender = "bounce@app.example";

/// Now in UTC as RFC 3339, whole seconds (so never later than the service's
/// clock for anything that arrives afterwards).
std::string utcNow() { return formatRFC3339(std::chrono::system_clock::now(), Fraction::kNone); }

// The body is appended as it stands, so a caller must bring its own CRLF line ends. Tests compare
// the returned string's length with the sizes the service reports, so it has to be the exact bytes
// sent.
std::string plainMessage(const std::string& to, const std::string& subject, const std::string& from,
                         const std::string& body = "Hello.\r\n") {
  return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMIME-Version: 1.0\r\n" +
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

/// Every byte value once: the attachment of richMessage().
std::string attachmentBytes() {
  std::string bytes;
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never reach 256. The
  // result includes NUL, CR and LF, so it can travel in a message only when encoded.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

/// An encoded sender (and by default subject), text and HTML alternatives,
/// lines that need dot-stuffing and a binary attachment.
std::string richMessage(const std::string& to, const std::string& subject = "=?UTF-8?B?V2VsY29tZSDinJMgdG8geWF2?=") {
  const std::string raw = attachmentBytes();
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For 256 bytes that is 4 * 86 + 1 = 345.
  std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
  // The return value leaves out the NUL: 344 here, so the resize cuts just that terminator off.
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                             reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size())));
  std::string wrapped;
  // Lines of 76 characters, the longest that MIME allows for base64: 344 characters give four full
  // lines and one of 40. Each piece ends in CRLF, so the closing boundary after it starts on a
  // line of its own.
  for (std::size_t at = 0; at < b64.size(); at += 76) wrapped += b64.substr(at, 76) + "\r\n";
  const std::string head =
      "From: =?UTF-8?Q?J=C3=BCrgen_Sender?= <noreply@app.example>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n";
  // A line holding a single dot would end the SMTP DATA phase early unless the sender doubles the
  // dot, and "..two dots" would lose one if only the receiver did its half. The download check in
  // DeliveryAndReading compares against these exact bytes.
  return head +
         "Message-ID: <welcome-1@app.example>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
         "\r\n"
         "--outer\r\n"
         "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
         "\r\n"
         "--inner\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n"
         "Your code is 428913.\r\n"
         ".\r\n"
         "..two dots\r\n"
         "--inner\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "\r\n"
         "<p>Your code is <b>428913</b>.</p>\r\n"
         "--inner--\r\n"
         "--outer\r\n"
         "Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"report.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         wrapped + "--outer--\r\n";
}

// googletest builds a new fixture object for each test and engine, so a test gets its own service
// and directories and must create the domains and mailboxes it needs. Derived fixtures differ only
// in the server arguments they pass.
class ServiceE2E : public ::testing::TestWithParam<Engine> {
 protected:
  // GetParam() can be used here because googletest sets the parameter before it constructs the
  // fixture.
  explicit ServiceE2E(std::vector<std::string> server_args = {}) : service(std::move(server_args), GetParam()) {}
  void SetUp() override {
    // The check sits in SetUp because a skip there keeps the test body from running.
    if (!service.unavailable().empty()) GTEST_SKIP() << service.unavailable();
  }

  TempDir home;
  TempDir work;
  // Declared after the two directories, so it is destroyed before they are.
  Service service;

  // Each call is a new process that gets the service's address and the token through its
  // environment. The working directory is `work`, so a relative --out path ends up where the tests
  // read it back. The method changes no member, which lets a second thread call it.
  RunResult yav(const std::string& token, const std::vector<std::string>& args) const {
    RunOptions o;
    o.home = home.path();
    o.cwd = work.path();
    o.env = {"YAV_URL=" + service.origin(), "YAV_TOKEN=" + token};
    return run(args, o);
  }
  RunResult agent(const std::vector<std::string>& args) const { return yav(service.agentToken(), args); }
  // Domain changes, the overview and the logs need this role; the agent's attempts at them are
  // expected to exit with 4.
  RunResult op(const std::vector<std::string>& args) const { return yav(service.operatorToken(), args); }

  /// The JSON a successful command printed.
  static json ok(const RunResult& r) {
    // A failure is recorded but doesn't stop the test, since the fatal ASSERT macros can't be used
    // in a function that returns a value.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With exceptions turned off the parser returns a discarded value for bad input, which is
    // reported below together with the output itself. The caller then gets an empty object.
    json j = json::parse(r.out, nullptr, false);
    if (j.is_discarded()) ADD_FAILURE() << "not JSON: " << r.out;
    return j.is_discarded() ? json::object() : j;
  }

  /// Runs `args` until `done` holds for its JSON (logs are written in
  /// batches), at most 30 seconds; returns the last answer.
  json poll(const std::vector<std::string>& args, const std::function<bool(const json&)>& done) const {
    // The steady clock keeps the limit at 30 seconds even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    json j = ok(op(args));
    // Running out of time is no failure here: the last answer is returned although `done` is
    // false, so the caller has to check the condition again on the result.
    while (!done(j) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      j = ok(op(args));
    }
    return j;
  }

  json createDomain(const std::string& name) const { return ok(op({"domains", "create", name})); }
  json createMailbox(const std::string& local_part, const std::string& domain = "example.com") const {
    return ok(agent({"mailboxes", "create", local_part, "--domain", domain}));
  }
  // Returns the replies unchecked, because several tests expect a refusal. `to` is the envelope
  // recipient; the To header inside `message` may name another address.
  SmtpClient::Result deliver(const std::string& to, const std::string& message) const {
    return sendMail(service.smtpPort(), kSender, {to}, message);
  }
};

// Keeps the order of the page, which the checks for newest first rely on.
std::vector<std::string> subjectsOf(const json& page) {
  std::vector<std::string> out;
  for (const json& m : page["data"]) out.push_back(m["subject"]);
  return out;
}

TEST_P(ServiceE2E, RolesAndDomains) {
  json me = ok(agent({"whoami"}));
  EXPECT_EQ(me["role"], "agent");
  json boss = ok(op({"whoami"}));
  EXPECT_EQ(boss["role"], "operator");
  // Sets make the comparison independent of the order in which the service lists the capabilities.
  const auto caps = [](const json& j) { return j["capabilities"].get<std::set<std::string>>(); };
  EXPECT_FALSE(caps(me).count("domains:write"));
  EXPECT_TRUE(caps(boss).count("domains:write"));
  // The operator must be able to do whatever the agent can: the agent's capabilities are a subset.
  for (const std::string& c : caps(me)) EXPECT_TRUE(caps(boss).count(c)) << c;

  json domain = createDomain("example.com");
  EXPECT_EQ(domain["name"], "example.com");
  EXPECT_EQ(domain["enabled"], true);
  const RunResult refused = agent({"domains", "create", "example.org"});
  EXPECT_EQ(refused.exit_code, 4) << refused.err;
  // A refused command leaves stdout empty, so a script that parses it never takes an error for a
  // result.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(op({"domains", "create", "example.com"}).exit_code, 1);  // 409: it exists

  json list = ok(agent({"domains", "list"}));
  // One entry shows that neither the refused example.org nor the duplicate example.com left a
  // domain behind.
  ASSERT_EQ(list["data"].size(), 1u) << list;
  EXPECT_EQ(list["data"][0]["id"], domain["id"]);
  EXPECT_EQ(ok(agent({"domains", "get", "example.com"}))["id"], domain["id"]);
}

TEST_P(ServiceE2E, Mailboxes) {
  const json domain = createDomain("example.com");
  json box =
      ok(agent({"mailboxes", "create", "Box+Tag", "--domain", "example.com", "--quota", "1MiB", "--name", "signups"}));
  // Built from the local part in the answer, not from the "Box+Tag" typed above, so the test
  // leaves open whether the service keeps or folds the case.
  EXPECT_EQ(box["address"], box["local_part"].get<std::string>() + "@example.com");
  EXPECT_EQ(box["domain_id"], domain["id"]);
  EXPECT_EQ(box["name"], "signups");
  EXPECT_EQ(box["quota_bytes"], 1048576);
  EXPECT_EQ(box["used_bytes"], 0);
  EXPECT_EQ(box["message_count"], 0);

  // An address or an ID; local parts ignore case, and the plus stays part
  // of the local part.
  for (const std::string& ref : {box["id"].get<std::string>(), std::string("Box+Tag@example.com"),
                                 std::string("box+tag@example.com"), std::string("BOX+TAG@example.com")}) {
    EXPECT_EQ(ok(agent({"mailboxes", "get", ref}))["id"], box["id"]) << ref;
  }
  // Without the tag it is a different address, and no such mailbox exists: exit code 5 is the
  // client's answer for something not found.
  EXPECT_EQ(agent({"mailboxes", "get", "box@example.com"}).exit_code, 5);
  for (const char* dup : {"Box+Tag", "box+tag"}) {
    EXPECT_EQ(agent({"mailboxes", "create", dup, "--domain", "example.com"}).exit_code, 1) << dup;  // 409
  }
  createMailbox("other");
  json all = ok(agent({"mailboxes", "list"}));
  json mine = ok(agent({"mailboxes", "list", "--domain", "example.com"}));
  // Two mailboxes, box+tag and other: the refused duplicates stored nothing. With a single domain
  // the filtered list must equal the full one.
  EXPECT_EQ(all["data"].size(), 2u);
  EXPECT_EQ(mine, all);

  EXPECT_EQ(ok(agent({"mailboxes", "update", "box+tag@example.com", "--quota", "2MiB"}))["quota_bytes"], 2097152);
  // Addressed by ID, which must survive the change of address checked below.
  json renamed = ok(agent({"mailboxes", "update", box["id"], "--local-part", "renamed", "--enabled=false"}));
  EXPECT_EQ(renamed["address"], "renamed@example.com");
  EXPECT_EQ(renamed["enabled"], false);
  EXPECT_EQ(renamed["id"], box["id"]);
  EXPECT_EQ(agent({"mailboxes", "get", "box+tag@example.com"}).exit_code, 5);
  // The quota set before the rename is still there, and a disabled mailbox can still be read.
  EXPECT_EQ(ok(agent({"mailboxes", "get", "renamed@example.com"}))["quota_bytes"], 2097152);
}

TEST_P(ServiceE2E, DeliveryAndReading) {
  createDomain("example.com");
  const json box = createMailbox("inbox");
  const std::string addr = "inbox@example.com";
  const std::string since = utcNow();

  // A wait that is already polling when the message arrives.
  RunResult waited;
  // The thread writes only `waited`, and the main thread reads it only after join(). The subject
  // is base64 in the raw message, so "welcome" can match only if the service searches the decoded
  // text.
  std::thread waiter([&] {
    waited = agent({"messages", "wait", addr, "--since", since, "--subject", "welcome", "--timeout", "30s",
                    "--interval", "100ms"});
  });
  const std::string rich = richMessage(addr);
  const SmtpClient::Result sent = deliver(addr, rich);
  // Join before the first ASSERT: a fatal failure returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  waiter.join();
  EXPECT_EQ(sent.mail, 250);
  EXPECT_EQ(sent.rcpt, std::vector<int>{250});
  ASSERT_EQ(sent.data, 250);
  json detail = ok(waited);
  const std::string id = detail["id"];

  // Only this sender contains elsewhere.test, so the --from filter below has exactly one match.
  const std::string second = plainMessage(addr, "Second", "Other <other@elsewhere.test>");
  // The body consists of dot lines, so the sizes compared later also depend on dot-stuffing being
  // undone.
  const std::string third = plainMessage(addr, "Third", "App <noreply@app.example>", ".\r\n..\r\n");
  ASSERT_EQ(deliver(addr, second).data, 250);
  ASSERT_EQ(deliver(addr, third).data, 250);
  // A wait that starts after the delivery finds it through --since.
  EXPECT_EQ(
      ok(agent({"messages", "wait", addr, "--since", since, "--subject", "THIRD", "--timeout", "10s"}))["subject"],
      "Third");

  // Reading one message decodes it and leaves it unread.
  detail = ok(agent({"messages", "get", addr, id}));
  EXPECT_EQ(detail["subject"], "Welcome \u2713 to yav");
  EXPECT_NE(detail["from"].get<std::string>().find("J\u00fcrgen Sender"), std::string::npos) << detail["from"];
  EXPECT_NE(detail["from"].get<std::string>().find("noreply@app.example"), std::string::npos) << detail["from"];
  EXPECT_EQ(detail["envelope_from"], kSender);
  EXPECT_EQ(detail["envelope_to"], addr);
  EXPECT_EQ(detail["mailbox_id"], box["id"]);
  // The size counts the message as it was sent, without stuffed dots or added trace headers.
  EXPECT_EQ(detail["size"], rich.size());
  EXPECT_NE(detail["text"].get<std::string>().find("Your code is 428913."), std::string::npos) << detail["text"];
  EXPECT_NE(detail["html"].get<std::string>().find("<b>428913</b>"), std::string::npos) << detail["html"];
  // 256 is the decoded size; the base64 text in the message has 344 characters before line breaks.
  EXPECT_EQ(detail["attachments"], json::parse(R"([{"index":0,"filename":"report.bin",
            "content_type":"application/octet-stream","size":256}])"));
  // By now the message has been returned by both a wait and a get, and neither may mark it.
  EXPECT_EQ(detail["is_read"], false);
  EXPECT_FALSE(detail.contains("read_at"));

  // Listing: newest first, filters ignore case, pages say what follows.
  struct Case {
    std::vector<std::string> options;
    std::set<std::string> subjects;
  };
  const std::set<std::string> all = {"Welcome \u2713 to yav", "Second", "Third"};
  // Nothing has been marked read yet, so --unread matches the same three messages as no filter at
  // all. The date in 2999 covers the empty result, which must still be a successful answer with
  // total 0.
  for (const Case& c : std::vector<Case>{{{}, all},
                                         {{"--subject", "WELCOME"}, {"Welcome \u2713 to yav"}},
                                         {{"--from", "ELSEWHERE.test"}, {"Second"}},
                                         {{"--since", since}, all},
                                         {{"--since", "2999-01-01T00:00:00Z"}, {}},
                                         {{"--unread"}, all}}) {
    std::vector<std::string> args = {"messages", "list", addr};
    args.insert(args.end(), c.options.begin(), c.options.end());
    json page = ok(agent(args));
    const auto subjects = subjectsOf(page);
    // Compared as sets, since the order is checked separately by the paging below.
    EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()), c.subjects) << page;
    EXPECT_EQ(page["total"], c.subjects.size());
    EXPECT_EQ(page["has_more"], false);
  }
  std::vector<std::string> paged, times;
  // Offsets 0 and 2 with a limit of 2 give pages of two and one messages. Only the first says that
  // more follow, while the total stays 3 on both.
  for (int offset = 0; offset < 3; offset += 2) {
    json page = ok(agent({"messages", "list", addr, "--limit", "2", "--offset", std::to_string(offset)}));
    EXPECT_EQ(page["total"], 3);
    EXPECT_EQ(page["has_more"], offset == 0);
    for (const json& m : page["data"]) {
      paged.push_back(m["subject"]);
      times.push_back(m["received_at"]);
    }
  }
  EXPECT_EQ(std::set<std::string>(paged.begin(), paged.end()), all);
  // Together with the set comparison this shows that no message was repeated or skipped between
  // the pages.
  EXPECT_EQ(paged.size(), 3u);
  // Sorted when read backwards means newest first, with equal times allowed. The times are
  // compared as text, which follows their order as long as they share one format.
  EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend())) << json(times);

  // Marking read twice keeps the first time; unread removes it.
  const json first = ok(agent({"messages", "mark-read", addr, id}));
  EXPECT_EQ(first["is_read"], true);
  ASSERT_TRUE(first.contains("read_at")) << first;
  EXPECT_EQ(ok(agent({"messages", "mark-read", addr, id}))["read_at"], first["read_at"]);
  EXPECT_EQ(ok(agent({"messages", "get", addr, id}))["read_at"], first["read_at"]);
  json unread = ok(agent({"messages", "list", addr, "--unread"}));
  EXPECT_EQ(unread["total"], 2);
  // Exact order this time: the last one delivered comes first, even when both arrived within the
  // same second.
  EXPECT_EQ(subjectsOf(unread), (std::vector<std::string>{"Third", "Second"}));
  const json again = ok(agent({"messages", "mark-unread", addr, id}));
  EXPECT_EQ(again["is_read"], false);
  EXPECT_FALSE(again.contains("read_at")) << again;

  // Downloads: the bytes as sent (dot-stuffing undone) and the decoded
  // attachment.
  EXPECT_EQ(agent({"messages", "raw", addr, id, "--out", "message.eml"}).exit_code, 0);
  EXPECT_EQ(readFile(work / "message.eml"), rich);
  EXPECT_EQ(agent({"messages", "attachment", addr, id, "0", "--out", "attachment.bin"}).exit_code, 0);
  EXPECT_EQ(readFile(work / "attachment.bin"), attachmentBytes());
  // The message has a single attachment, at index 0, so index 1 is not found.
  EXPECT_EQ(agent({"messages", "attachment", addr, id, "1", "--out", "none.bin"}).exit_code, 5);

  json usage = ok(agent({"mailboxes", "get", addr}));
  EXPECT_EQ(usage["message_count"], 3);
  EXPECT_EQ(usage["used_bytes"], rich.size() + second.size() + third.size());

  // Delete and purge take the mailbox by ID where the calls above used its address, so both forms
  // are covered.
  const std::string box_id = box["id"];
  EXPECT_EQ(ok(agent({"messages", "delete", box_id, id, "--yes"})), json::parse(R"({"ok":true})"));
  EXPECT_EQ(agent({"messages", "get", addr, id}).exit_code, 5);
  EXPECT_EQ(ok(agent({"mailboxes", "get", addr}))["message_count"], 2);
  // Two are left after the single deletion. The usage read afterwards must drop to zero in count
  // and bytes alike.
  EXPECT_EQ(ok(agent({"messages", "purge", box_id, "--yes"})), json::parse(R"({"deleted":2})"));
  usage = ok(agent({"mailboxes", "get", addr}));
  EXPECT_EQ(usage["message_count"], 0);
  EXPECT_EQ(usage["used_bytes"], 0);
  EXPECT_EQ(ok(agent({"messages", "list", addr}))["total"], 0);

  // Has to stay last, as the calls above need the running service. An exit code other than 0 fails
  // the test and prints the service's log.
  EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST_P(ServiceE2E, RecipientsOverviewAndLogs) {
  createDomain("example.com");
  const json box = createMailbox("box+tag");
  // The same text, with the same To header, goes to each recipient below, so acceptance can depend
  // only on the envelope.
  const std::string message = plainMessage("box+tag@example.com", "Hi", "App <noreply@app.example>");
  // Unknown recipients are refused at RCPT; there is no plus addressing.
  struct Case {
    std::string to;
    int code;
  };
  // Two accepted and three refused: the log totals and the overview figures further down count
  // these five attempts, so a new case changes them too.
  const std::vector<Case> cases = {{"box+tag@example.com", 250},
                                   {"BOX+TAG@example.com", 250},
                                   {"box@example.com", 550},
                                   {"nobody@example.com", 550},
                                   {"box+tag@elsewhere.test", 550}};
  // One client sends all five messages, so a refused recipient must not spoil the transactions
  // that follow it.
  SmtpClient smtp(service.smtpPort());
  ASSERT_TRUE(smtp.connected());
  for (const Case& c : cases) {
    const SmtpClient::Result r = smtp.send(kSender, {c.to}, message);
    EXPECT_EQ(r.rcpt, std::vector<int>{c.code}) << c.to << ": " << smtp.lastReply();
    // With its only recipient refused, a message has no DATA reply, which the result shows as 0.
    EXPECT_EQ(r.data, c.code == 250 ? 250 : 0) << c.to;
  }

  // The agent's calls: one with a query string, one it may not make.
  ok(agent({"messages", "list", "box+tag@example.com", "--subject", "needle-7f3a"}));
  EXPECT_EQ(agent({"domains", "create", "forbidden.test"}).exit_code, 4);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"overview"}, {"logs", "audit"}, {"logs", "email"}}) {
    EXPECT_EQ(agent(args).exit_code, 4) << args[0];
  }

  // poll() returns quietly when its time is up, hence the same condition again in the ASSERT.
  const json rejected = poll({"logs", "email", "--outcome", "rejected"}, [](const json& j) { return j["total"] == 3; });
  ASSERT_EQ(rejected["total"], 3) << rejected;
  std::set<std::string> refused;
  for (const json& e : rejected["data"]) {
    refused.insert(e["envelope_to"]);
    EXPECT_EQ(e["outcome"], "rejected");
    EXPECT_EQ(e["smtp_code"], 550);
    EXPECT_EQ(e["remote_ip"], "127.0.0.1");
    EXPECT_EQ(e["envelope_from"], kSender);
  }
  EXPECT_EQ(refused, (std::set<std::string>{"box@example.com", "nobody@example.com", "box+tag@elsewhere.test"}));
  const json accepted = poll({"logs", "email", "--outcome", "accepted"}, [](const json& j) { return j["total"] == 2; });
  ASSERT_EQ(accepted["total"], 2) << accepted;
  for (const json& e : accepted["data"]) {
    EXPECT_EQ(e["smtp_code"], 250);
    EXPECT_EQ(e["remote_ip"], "127.0.0.1");
    EXPECT_EQ(e["tls"], false);
    EXPECT_EQ(e["mailbox_id"], box["id"]);
    EXPECT_EQ(e["size"], message.size());
    // The ID in the log entry must lead to the stored message.
    EXPECT_EQ(agent({"messages", "get", "box+tag@example.com", e["message_id"]}).exit_code, 0) << e;
  }

  json overview = ok(op({"overview"}));
  // Both messages are still unread although the loop above fetched them. The used bytes are two
  // copies of the same text, and the three refused recipients add nothing to them.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::size_t>>{{"domains", 1},
                                                                                   {"mailboxes", 1},
                                                                                   {"messages", 2},
                                                                                   {"unread", 2},
                                                                                   {"used_bytes", 2 * message.size()},
                                                                                   {"smtp_accepted_24h", 2},
                                                                                   {"smtp_rejected_24h", 3},
                                                                                   {"smtp_deferred_24h", 0}}) {
    EXPECT_EQ(overview[key], value) << key;
  }

  // The audit log names the agent's calls by path and fingerprint only.
  const auto has = [](const json& log, int status, const std::string& path_end) {
    for (const json& e : log["data"]) {
      if (e["status"] == status && e["path"].get<std::string>().ends_with(path_end)) return true;
    }
    return false;
  };
  // A limit of 200 leaves room on one page for the few calls this test makes.
  const std::vector<std::string> audit_args = {"logs", "audit", "--role", "agent", "--limit", "200"};
  const json audit = poll(audit_args, [&](const json& j) {
    return has(j, 200, "/box+tag@example.com/messages") && has(j, 403, "/api/v1/domains");
  });
  EXPECT_TRUE(has(audit, 200, "/box+tag@example.com/messages")) << audit;
  EXPECT_TRUE(has(audit, 403, "/api/v1/domains")) << audit;
  // The search runs over the printed text rather than parsed fields, so a token or the marker
  // would be found in whichever field it stood. A question mark anywhere would point to a logged
  // query string.
  const std::string text = op(audit_args).out;
  for (const std::string& secret :
       {service.agentToken(), service.operatorToken(), std::string("needle-7f3a"), std::string("?")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  for (const json& e : audit["data"]) {
    EXPECT_EQ(e["role"], "agent");
    EXPECT_FALSE(e["token_id"].get<std::string>().empty());
  }
  // The operator's own successful monitoring reads are left out.
  const json mine = ok(op({"logs", "audit", "--role", "operator", "--limit", "200"}));
  for (const json& e : mine["data"]) {
    const std::string path = e["path"];
    // Only successful reads of the logs and the overview are barred; a failed one, or another
    // operator call, may be listed.
    EXPECT_FALSE(e["status"] == 200 && (path.ends_with("-logs") || path.ends_with("/overview"))) << e;
  }
}

TEST_P(ServiceE2E, RenamesAndDeletions) {
  const json domain = createDomain("example.com");
  const json box = createMailbox("box");
  const std::string message = plainMessage("box@example.com", "Kept", "App <noreply@app.example>");
  ASSERT_EQ(deliver("box@example.com", message).data, 250);

  // A new domain name changes the addresses, for the API and for SMTP.
  EXPECT_EQ(ok(op({"domains", "update", "example.com", "--name", "example.net"}))["name"], "example.net");
  EXPECT_EQ(ok(agent({"mailboxes", "get", "box@example.net"}))["message_count"], 1);
  EXPECT_EQ(agent({"mailboxes", "get", "box@example.com"}).exit_code, 5);
  // Mail to the old name is refused at RCPT. The next delivery succeeds with the very same text,
  // whose To header still names the old domain: the envelope decides.
  EXPECT_EQ(deliver("box@example.com", message).rcpt, std::vector<int>{550});
  EXPECT_EQ(deliver("box@example.net", message).data, 250);
  // A new local part keeps the messages.
  json renamed = ok(agent({"mailboxes", "update", "box@example.net", "--local-part", "renamed"}));
  EXPECT_EQ(renamed["address"], "renamed@example.net");
  // One message from before the domain's rename and one from after it.
  EXPECT_EQ(renamed["message_count"], 2);

  // The ID still identifies the domain after its name has changed.
  const std::string id = domain["id"];
  EXPECT_EQ(op({"domains", "delete", id, "--yes"}).exit_code, 1);  // 409: it has a mailbox
  EXPECT_EQ(agent({"domains", "delete", id, "--cascade", "--yes"}).exit_code, 4);
  // Read between the refused deletions and the real one: both messages are still there, so neither
  // attempt removed part of the data.
  EXPECT_EQ(ok(agent({"mailboxes", "get", box["id"]}))["message_count"], 2);
  ok(op({"domains", "delete", id, "--cascade", "--yes"}));
  // Looked up by ID, so a changed address can't be the reason that it isn't found.
  EXPECT_EQ(agent({"mailboxes", "get", box["id"]}).exit_code, 5);
  EXPECT_EQ(agent({"domains", "get", id}).exit_code, 5);
  EXPECT_EQ(ok(agent({"domains", "list"}))["data"].size(), 0u);
  json overview = ok(op({"overview"}));
  EXPECT_EQ(overview["mailboxes"], 0);
  EXPECT_EQ(overview["messages"], 0);
  EXPECT_EQ(overview["used_bytes"], 0);
}

// The limit of 4096 bytes lies between the two messages of the test: the body of the large one
// alone has 8002 bytes, while the small one is a few short headers and a greeting.
class SmallMessages : public ServiceE2E {
 protected:
  SmallMessages() : ServiceE2E({"--max-message-size", "4096"}) {}
};

TEST_P(SmallMessages, LargerOnesAreRefusedAndNotStored) {
  createDomain("example.com");
  createMailbox("box");
  const std::string addr = "box@example.com";
  const std::string big = plainMessage(addr, "Big", "a@app.example", std::string(8000, 'x') + "\r\n");
  const std::string small = plainMessage(addr, "Small", "a@app.example");

  // The size is not announced here, so the refusal comes as the reply to the data.
  EXPECT_EQ(deliver(addr, big).data, 552);
  // With SIZE the client announces the length in MAIL, and the service refuses there, before the
  // content is sent.
  EXPECT_EQ(sendMail(service.smtpPort(), kSender, {addr}, big, "SIZE=" + std::to_string(big.size())).mail, 552);
  EXPECT_EQ(deliver(addr, small).data, 250);

  json usage = ok(agent({"mailboxes", "get", addr}));
  EXPECT_EQ(usage["message_count"], 1);
  // Only the small message counts towards the usage; the refused ones left no bytes behind.
  EXPECT_EQ(usage["used_bytes"], small.size());
  EXPECT_EQ(subjectsOf(ok(agent({"messages", "list", addr}))), std::vector<std::string>{"Small"});
  // At least one entry, not an exact number: the test leaves open whether the refusal at MAIL is
  // logged like the one after the data.
  const json log = poll({"logs", "email", "--outcome", "rejected"}, [](const json& j) { return j["total"] >= 1; });
  ASSERT_GE(log["data"].size(), 1u) << log;
  EXPECT_EQ(log["data"][0]["smtp_code"], 552) << log;
}

// The service starts with this address before the test has created the domain or the mailbox, so
// the address need not exist yet at that point.
class Postmaster : public ServiceE2E {
 protected:
  Postmaster() : ServiceE2E({"--postmaster", "pm@example.com"}) {}
};

// RFC 5321 (4.5.1): <postmaster> without a domain must be accepted. It goes
// to the mailbox the operator named; without one it is refused like any
// unknown mailbox.
TEST_P(Postmaster, BarePostmasterReachesTheNamedMailbox) {
  createDomain("example.com");
  createMailbox("pm");
  // The spelling doubles as the subject, so the list below tells the two messages apart. The name
  // must match in either case.
  for (const char* to : {"postmaster", "PostMaster"}) {
    const SmtpClient::Result r = sendMail(service.smtpPort(), kSender, {to}, plainMessage(to, to, "a@app.example"));
    EXPECT_EQ(r.rcpt, std::vector<int>{250}) << to;
    EXPECT_EQ(r.data, 250) << to;
  }
  EXPECT_EQ(subjectsOf(ok(agent({"messages", "list", "pm@example.com"}))),
            (std::vector<std::string>{"PostMaster", "postmaster"}));
}

TEST_P(ServiceE2E, BarePostmasterIsRefusedWithoutAMailboxForIt) {
  createDomain("example.com");
  // The same mailbox as in the test above, but the service runs without --postmaster: the bare
  // name must not find its way there by itself.
  createMailbox("pm");
  EXPECT_EQ(sendMail(service.smtpPort(), kSender, {"postmaster"}, plainMessage("postmaster", "x", "a@app.example")).rcpt,
            std::vector<int>{550});
}

// The agent guide's examples against the real service: the operator has set
// up example.com, and the mail the guide waits for is sent when the script
// reaches the point where the application under test would send it.
TEST_P(ServiceE2E, GuideExamplesRun) {
  const GuideScript guide = guideScript();
  // Guards against a pass on an empty or badly extracted guide, where the script would have little
  // to run.
  ASSERT_GE(guide.blocks, 5);
  createDomain("example.com");

  std::string script = guide.text;
  const std::string trigger = "# trigger the application under test";
  const std::size_t at = script.find(trigger);
  ASSERT_NE(at, std::string::npos) << script;
  // Replaces the trigger up to the end of its line. The address is written to a temporary name and
  // then moved, so the sender thread sees either no deliver-to or the whole address, never half of
  // it.
  script.replace(at, script.find('\n', at) - at, R"(printf '%s' "$box@example.com" > to.tmp && mv to.tmp deliver-to)");
  // Identifiers an agent takes from earlier output; the two domain
  // deletions are alternatives, so the second takes the domain that still
  // has mailboxes.
  script = "first_id() { grep -m1 -o '\"id\": *\"[^\"]*\"' | cut -d'\"' -f4; }\n" + script;
  // The inserted command runs when the script reaches it, not now. Lists are newest first, so
  // --limit 1 gives the latest message in the mailbox.
  const std::string message_id = R"sh("$(yav messages list "$box@example.com" --limit 1 | first_id)")sh";
  script = replaceAll(script, "MESSAGE_ID", message_id);
  script = replaceAll(script, "MESSAGE_UUID", message_id);
  script = replaceAll(script, "MAILBOX_UUID", R"sh("$(yav mailboxes get "$box@example.com" | first_id)")sh");
  // Each round replaces the first DOMAIN_UUID left (11 characters), so the first place gets
  // example.org and the second example.com. The guide needs at least two such places.
  for (const char* domain : {"example.org", "example.com"}) {
    const std::size_t d = script.find("DOMAIN_UUID");
    ASSERT_NE(d, std::string::npos) << script;
    script.replace(d, 11, std::string("\"$(yav domains get ") + domain + " | first_id)\"");
  }
  writeFile(work / "guide.sh", script);

  // Tells the sender to give up once the script has ended; otherwise a script that failed before
  // the trigger would keep the test waiting for the full 60 seconds.
  std::atomic<bool> finished{false};
  // `sent` and `message` need no lock: the sender thread writes them, and the main thread reads
  // them only after the join.
  SmtpClient::Result sent;
  std::string message;
  std::thread sender([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      const std::string to = readFile(work / "deliver-to");
      // An empty result means that the script has not reached the trigger yet, so the loop tries
      // again after 20 ms.
      if (!to.empty()) {
        message = richMessage(to, "Verify your address");
        sent = deliver(to, message);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  RunOptions o;
  o.binary = "/bin/bash";
  o.home = home.path();
  o.cwd = work.path();
  // The operator's token, because the guide also deletes domains. PATH starts with the directory
  // of the executable under test, so a plain `yav` in the script runs that one.
  o.env = {"YAV_URL=" + service.origin(), "YAV_TOKEN=" + service.operatorToken(),
           "PATH=" + std::filesystem::path(YAV_BINARY).parent_path().string() + ":/usr/bin:/bin"};
  const RunResult r = run({work / "guide.sh"}, o);
  // Set before the join, which would otherwise last until the sender's own deadline if no address
  // was ever written.
  finished = true;
  sender.join();
  EXPECT_EQ(sent.data, 250);
  EXPECT_EQ(r.exit_code, 0) << script << r.err;
  // By default a shell script exits with the status of its last command, so an empty stderr is
  // what speaks for the commands before it.
  EXPECT_EQ(r.err, "") << script;
  // The guide's own download commands write these two files into the working directory. They must
  // hold the message the sender thread built and its decoded attachment.
  EXPECT_EQ(readFile(work / "message.eml"), message);
  EXPECT_EQ(readFile(work / "attachment.bin"), attachmentBytes());
}

const auto kEngines = ::testing::Values(Engine::kSqlite, Engine::kPostgres);
// googletest accepts only letters, digits and underscores in these names, and they must differ
// between the engines.
const auto kEngineName = [](const ::testing::TestParamInfo<Engine>& info) { return engineName(info.param); };
INSTANTIATE_TEST_SUITE_P(Engines, ServiceE2E, kEngines, kEngineName);
// A derived fixture is a suite of its own and does not inherit the line above. A new one needs its
// own instantiation, or its tests have no engine to run on.
INSTANTIATE_TEST_SUITE_P(Engines, SmallMessages, kEngines, kEngineName);
INSTANTIATE_TEST_SUITE_P(Engines, Postmaster, kEngines, kEngineName);

}  // namespace
}  // namespace yav::test
