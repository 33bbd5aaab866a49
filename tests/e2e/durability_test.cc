// yav-server under load and failure, on both store engines: every message
// answered 250 survives a SIGKILL byte for byte, and many senders with
// readers alongside lose nothing and leave exact mailbox counts. The API is called in-process
// here, because hundreds of reads through the executable would only be
// slower.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "support/process.h"
#include "support/service.h"

namespace yav::test {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

const std::string kSender = "load@app.example";

std::string message(const std::string& to, const std::string& subject, std::size_t lines) {
  std::string m = "From: Load <load@app.example>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n\r\n";
  for (std::size_t i = 0; i < lines; ++i) {
    if (i % 7 == 0) m += '.';
    m.append(60 + i % 17, static_cast<char>('a' + i % 26));
    m += "\r\n";
  }
  return m;
}

class Load : public ::testing::TestWithParam<Engine> {
 protected:
  // The initializer may use GetParam() because googletest sets the parameter before it constructs
  // the fixture.
  Service service{{"--rate-limit", "0"}, GetParam()};

  // Built anew from the service's current origin on each call, so take a new one after a restart.
  Api api() const { return Api(service.origin(), service.operatorToken()); }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so an engine that can't be used here
    // doesn't count as a failure.
    if (!service.unavailable().empty()) GTEST_SKIP() << service.unavailable();
    api().expect(201, "POST", "/api/v1/domains", {{"name", "example.com"}});
  }
  // Needs the domain that SetUp creates. Returns the mailbox's id, which the API paths take in the
  // same place as its address.
  std::string createMailbox(const std::string& local_part) {
    return api().expect(201, "POST", "/api/v1/mailboxes",
                        {{"domain", "example.com"}, {"local_part", local_part}})["id"];
  }
  /// Every message of a mailbox by subject, read page by page.
  std::map<std::string, json> listAll(Api& a, const std::string& mailbox) {
    std::map<std::string, json> out;
    for (int offset = 0;; offset += 200) {
      json page = a.get("/api/v1/mailboxes/" + mailbox + "/messages?limit=200&offset=" + std::to_string(offset));
      // emplace keeps the first message of a subject, so a duplicate doesn't show in this map. The
      // callers catch it by comparing the mailbox's message_count as well.
      for (const json& m : page["data"]) out.emplace(m["subject"], m);
      if (page["has_more"] != true) break;
    }
    return out;
  }
};

TEST_P(Load, AnsweredMessagesSurviveAKill) {
  const std::string box = createMailbox("durable");
  constexpr int kMessages = 300, kSenders = 4;
  std::vector<std::string> messages;
  for (int i = 0; i < kMessages; ++i) {
    // Bodies run from 1 to 120 lines: message 20 has 1 + 140 % 120 = 21.
    messages.push_back(message("durable@example.com", "durable " + std::to_string(i), 1 + i * 7 % 120));
  }

  std::mt19937 rng(std::random_device{}());
  // The upper bound lies well below kMessages, so the kill falls while messages are still being
  // sent.
  const int kill_after = std::uniform_int_distribution<int>(1, 200)(rng);
  SCOPED_TRACE("SIGKILL after " + std::to_string(kill_after) + " answers of 250");
  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  // codes[i]: the reply to message i, 0 when none came (the transaction
  // broke off somewhere), -1 when it was never tried.
  std::vector<std::atomic<int>> codes(kMessages);
  // Must be done before the senders start, since they overwrite the slots.
  for (auto& c : codes) c = -1;
  std::atomic<int> next{0}, answered{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      SmtpClient smtp(service.smtpPort());
      while (smtp.connected() && steady_clock::now() < deadline) {
        // The atomic increment hands each index to one sender, so no two threads write the same
        // slot of codes.
        const int i = next++;
        if (i >= kMessages) break;
        const int code = smtp.send(kSender, {"durable@example.com"}, messages[i]).data;
        codes[i] = code;
        if (code == 250) ++answered;
      }
    });
  }
  // Also ends when all indexes are taken or time is up, so that refused messages can't make the
  // test hang.
  while (answered < kill_after && steady_clock::now() < deadline && next < kMessages) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  service.kill(SIGKILL);
  // The kill breaks the connections, which ends the senders' loops. Only after the join are codes
  // and answered final.
  for (std::thread& t : senders) t.join();
  // Without a single 250 the checks below would prove nothing.
  ASSERT_GT(answered, 0);

  service.restart();
  Api a = api();
  const auto stored = listAll(a, "durable@example.com");
  std::int64_t bytes = 0;
  for (const auto& [subject, m] : stored) {
    const int i = std::stoi(subject.substr(std::string("durable ").size()));
    ASSERT_TRUE(i >= 0 && i < kMessages) << subject;
    // A stored message with code 0 is legitimate: the kill can fall between the commit and the
    // arrival of the reply. A stored message that was refused or never tried is an error.
    EXPECT_TRUE(codes[i] == 250 || codes[i] == 0) << subject << " stored after the answer " << codes[i];
    const auto [status, raw] =
        a.call("GET", "/api/v1/mailboxes/" + box + "/messages/" + m["id"].get<std::string>() + "/raw");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(raw, messages[i]) << subject;
    EXPECT_EQ(m["size"], messages[i].size()) << subject;
    bytes += static_cast<std::int64_t>(messages[i].size());
  }
  // The loop above checks that what is stored was sent; this one checks the other direction, that
  // what was answered 250 is stored.
  int lost = 0;
  for (int i = 0; i < kMessages; ++i) {
    if (codes[i] == 250 && !stored.count("durable " + std::to_string(i))) ++lost;
  }
  EXPECT_EQ(lost, 0) << "of " << answered << " answered 250";
  json usage = a.get("/api/v1/mailboxes/" + box);
  EXPECT_EQ(usage["message_count"], stored.size());
  EXPECT_EQ(usage["used_bytes"], bytes);
  // And the service takes mail again.
  EXPECT_EQ(sendMail(service.smtpPort(), kSender, {"durable@example.com"}, message("x", "after", 1)).data, 250);
}

TEST_P(Load, ConcurrentSendersAndReadersLoseNothing) {
  constexpr int kSenders = 50, kPerSender = 4, kBoxes = 5;
  std::vector<std::string> boxes;
  for (int b = 0; b < kBoxes; ++b) {
    createMailbox("box" + std::to_string(b));
    boxes.push_back("box" + std::to_string(b) + "@example.com");
  }

  // Every third message goes to a second mailbox as well: it counts in both.
  struct Expected {
    std::set<std::string> subjects;
    std::int64_t bytes = 0;
  };
  std::vector<Expected> want(kBoxes);
  std::vector<std::vector<std::pair<std::vector<std::string>, std::string>>> plan(kSenders);
  for (int s = 0; s < kSenders; ++s) {
    for (int k = 0; k < kPerSender; ++k) {
      const std::string subject = "load " + std::to_string(s) + "-" + std::to_string(k);
      std::vector<int> to = {s % kBoxes};
      // Applies to k = 0 and 3, so each sender's 4 messages make 6 deliveries. The neighbouring
      // box always differs from the first: sender 4 writes to boxes 4 and 0.
      if (k % 3 == 0) to.push_back((s + 1) % kBoxes);
      std::vector<std::string> rcpts;
      const std::string m = message(boxes[to[0]], subject, 1 + (s * 13 + k * 29) % 90);
      for (int b : to) {
        rcpts.push_back(boxes[b]);
        want[b].subjects.insert(subject);
        // Each recipient's mailbox is charged the full size.
        want[b].bytes += static_cast<std::int64_t>(m.size());
      }
      plan[s].emplace_back(rcpts, m);
    }
  }

  constexpr int kReaders = 3;
  // sending starts at its full count before any thread runs; counted up by the senders instead, it
  // could read 0 and end the readers at once.
  std::atomic<int> accepted{0}, sending{kSenders}, reads{0}, readers_ready{0};
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  std::mutex mu;
  std::vector<std::string> failures;
  const auto fail = [&](const std::string& what) {
    std::lock_guard lock(mu);
    // The cap keeps a general breakdown from flooding the test output.
    if (failures.size() < 10) failures.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // s is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, s] {
      SmtpClient smtp(service.smtpPort());
      // Sending starts once every reader is about to read, so that the
      // readers' first lists are under way while mail comes in, however the
      // threads are scheduled.
      while (readers_ready < kReaders && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (const auto& [rcpts, m] : plan[s]) {
        const SmtpClient::Result r = smtp.send(kSender, rcpts, m);
        if (r.data == 250) {
          ++accepted;
        } else {
          fail("sender " + std::to_string(s) + ": " + smtp.lastReply());
        }
      }
      --sending;
    });
  }
  for (int reader = 0; reader < kReaders; ++reader) {
    threads.emplace_back([&, reader] {
      // Reader 0 uses the operator token and the others the agent token, so both kinds of access
      // are tried under load.
      Api a(service.origin(), reader == 0 ? service.operatorToken() : service.agentToken());
      ++readers_ready;
      for (int n = 0; sending > 0 && steady_clock::now() < deadline; ++n) {
        const std::string& box = boxes[(reader + n) % kBoxes];
        const auto [status, body] = a.call("GET", "/api/v1/mailboxes/" + box + "/messages?limit=5");
        ++reads;
        if (status != 200) fail("list " + box + ": " + std::to_string(status) + " " + body);
        // Parsing without exceptions matters here: one that escaped a thread would end the whole
        // test process.
        json page = json::parse(body, nullptr, false);
        // An empty list is normal early on, before mail has reached that box.
        if (status != 200 || page.is_discarded() || page["data"].empty()) continue;
        const auto [s2, detail] =
            a.call("GET", "/api/v1/mailboxes/" + box + "/messages/" + page["data"][0]["id"].get<std::string>());
        if (s2 != 200) fail("get in " + box + ": " + std::to_string(s2) + " " + detail);
      }
    });
  }
  // After the join, failures can be read without the lock.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(accepted, kSenders * kPerSender);
  EXPECT_GT(reads, 0);

  Api a = api();
  std::size_t total = 0;
  for (int b = 0; b < kBoxes; ++b) {
    const auto stored = listAll(a, boxes[b]);
    std::set<std::string> subjects;
    for (const auto& entry : stored) subjects.insert(entry.first);
    // Comparing whole sets finds lost messages as well as ones delivered to the wrong box.
    EXPECT_EQ(subjects, want[b].subjects) << boxes[b];
    json usage = a.get("/api/v1/mailboxes/" + boxes[b]);
    EXPECT_EQ(usage["message_count"], want[b].subjects.size()) << boxes[b];
    EXPECT_EQ(usage["used_bytes"], want[b].bytes) << boxes[b];
    total += want[b].subjects.size();
  }
  // The total counts deliveries, not transactions: 50 senders with 6 each give 300, from 200
  // accepted messages.
  EXPECT_EQ(a.get("/api/v1/operator/overview")["messages"], total);
}

// Runs both tests once per engine, with the engine's name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, Load, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>& info) { return engineName(info.param); });

}  // namespace
}  // namespace yav::test
