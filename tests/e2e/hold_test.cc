// Held message lists against the real service: answered by the delivery
// that makes the page non-empty (through the same instance, or another one
// on the same PostgreSQL), at their time with an empty page, at once on
// SIGTERM, freed when the client goes away, and many at once without
// slowing SMTP or the rest of the API.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/service.h"
#include "support/socket_util.h"

namespace yav::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kList = "/api/v1/mailboxes/box@example.com/messages";
const std::string kSince = "since=2000-01-01T00%3A00%3A00Z";

std::string mail(const std::string& subject) {
  return "From: App <app@app.example>\r\nTo: box@example.com\r\nSubject: " + subject + "\r\n\r\nhello\r\n";
}

uint16_t httpPort(const Service& s) { return static_cast<uint16_t>(std::stoi(s.origin().substr(s.origin().rfind(':') + 1))); }

/// One HTTP/1.1 request on a connection of its own, sent at construction;
/// the answer is read by answer().
class Held {
 public:
  Held(const Service& s, const std::string& target, const std::string& token) {
    blockSigpipeInThisThread();
    fd_ = connectLoopback(httpPort(s));
    sent_ = steady_clock::now();
    ok_ = fd_ >= 0 && writeAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                        token + "\r\nConnection: close\r\n\r\n");
  }
  ~Held() { hangUp(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  /// Closes the connection without reading the answer.
  void hangUp() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  /// Whether the answer has started to arrive within `wait`.
  bool answered(milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }
  /// The whole answer (the service closes after it), "" after 40 s.
  std::string answer() {
    std::string out;
    char buf[4096];
    while (answered(milliseconds(40000))) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    took_ = steady_clock::now() - sent_;
    return out;
  }
  bool sent() const { return ok_; }
  /// From sending to the end of answer().
  steady_clock::duration took() const { return took_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  steady_clock::time_point sent_;
  steady_clock::duration took_{};
};

int statusOf(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }
json bodyOf(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
}

class Hold : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // Every test connection comes from 127.0.0.1.
    service = std::make_unique<Service>(
        std::vector<std::string>{"--rate-limit", "0", "--max-connections-per-address", "1000"}, GetParam());
    if (!service->unavailable().empty()) GTEST_SKIP() << service->unavailable();
    Api api(service->origin(), service->operatorToken());
    api.expect(201, "POST", "/api/v1/domains", {{"name", "example.com"}});
    api.expect(201, "POST", "/api/v1/mailboxes", {{"domain", "example.com"}, {"local_part", "box"}});
  }
  std::unique_ptr<Held> hold(const std::string& query) {
    return std::make_unique<Held>(*service, kList + "?" + query, service->agentToken());
  }
  /// The lists the service holds now, as its metrics count them; -1 when
  /// the page cannot be had.
  double heldNow() {
    if (!metrics_) metrics_ = std::make_unique<Api>(service->origin(), service->operatorToken());
    const auto [status, page] = metrics_->call("GET", "/metrics");
    const std::string series = "\nyav_api_held_requests ";
    const std::size_t at = page.find(series);
    return status == 200 && at != std::string::npos ? std::stod(page.substr(at + series.size())) : -1;
  }
  /// Waits until the service holds `n` lists, for 20 seconds at most.
  bool heldReaches(double n) {
    return eventually([&] { return heldNow() == n; }, std::chrono::seconds(20), milliseconds(10));
  }
  std::unique_ptr<Service> service;

 private:
  std::unique_ptr<Api> metrics_;
};

TEST_P(Hold, DeliveryAnswersAHeldListAndTheListOffersHolding) {
  auto held = hold("hold=25s&limit=1&" + kSince + "&subject=Verify");
  ASSERT_TRUE(held->sent());
  // Neither another subject nor the wait itself answers it.
  ASSERT_EQ(sendMail(service->smtpPort(), "app@app.example", {"box@example.com"}, mail("Welcome")).data, 250);
  EXPECT_FALSE(held->answered(milliseconds(700)));
  ASSERT_EQ(sendMail(service->smtpPort(), "app@app.example", {"box@example.com"}, mail("Verify me")).data, 250);
  const std::string answer = held->answer();
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("\r\nYav-Hold: 30s\r\n"), std::string::npos) << answer;
  const json body = bodyOf(answer);
  ASSERT_EQ(body["data"].size(), 1u) << answer;
  EXPECT_EQ(body["data"][0]["subject"], "Verify me");
  EXPECT_EQ(body["total"], 1);
  EXPECT_LT(held->took(), std::chrono::seconds(20));
}

TEST_P(Hold, EndsAtItsTimeWithAnEmptyPageAndRefusesBadValues) {
  auto held = hold("hold=1500ms&limit=1&" + kSince);
  const std::string answer = held->answer();
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_EQ(bodyOf(answer)["data"], json::array());
  EXPECT_GE(held->took(), milliseconds(1400));

  // A page that is not empty is answered at once, hold or not.
  ASSERT_EQ(sendMail(service->smtpPort(), "app@app.example", {"box@example.com"}, mail("here")).data, 250);
  auto at_once = hold("hold=30s&" + kSince);
  EXPECT_EQ(bodyOf(at_once->answer())["total"], 1);
  EXPECT_LT(at_once->took(), std::chrono::seconds(10));

  Api api(service->origin(), service->agentToken());
  for (const char* bad : {"soon", "-1s", "5", "1x"}) {
    const auto [status, body] = api.call("GET", kList + "?hold=" + bad);
    EXPECT_EQ(status, 400) << bad;
    EXPECT_EQ(json::parse(body, nullptr, false)["error"]["message"],
              "hold must be a non-negative duration such as 30s or 1500ms")
        << body;
  }
}

TEST_P(Hold, ManyHeldAtOnceLeaveTheRestServedThenAllAnswered) {
  constexpr int kHeld = 500;
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(hold("hold=30s&limit=1&" + kSince));
    ASSERT_TRUE(held.back()->sent()) << i;
  }
  // SMTP and the API answer as usual meanwhile.
  const auto before = steady_clock::now();
  Api api(service->origin(), service->agentToken());
  EXPECT_EQ(api.get("/api/v1/mailboxes/box@example.com")["message_count"], 0);
  ASSERT_EQ(sendMail(service->smtpPort(), "app@app.example", {"box@example.com"}, mail("for all")).data, 250);
  EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(10));
  for (int i = 0; i < kHeld; ++i) {
    const std::string answer = held[i]->answer();
    ASSERT_EQ(bodyOf(answer)["total"], 1) << i << ": " << answer;
  }
}

TEST_P(Hold, ClientThatGoesAwayFreesItsHold) {
  // One token may hold 512 lists: 600 holds that hang up leave room for
  // more only if each hang-up frees its place. They come in rounds that the
  // service holds in full before their clients hang up, so that every
  // hang-up meets a hold at work, and the places are back well before the
  // holds' own 30 seconds are up.
  constexpr int kRounds = 6, kPerRound = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Held>> gone;
    for (int i = 0; i < kPerRound; ++i) {
      gone.push_back(hold("hold=30s&" + kSince));
      ASSERT_TRUE(gone.back()->sent()) << i;
    }
    ASSERT_TRUE(heldReaches(kPerRound)) << heldNow() << " held";
    for (auto& h : gone) h->hangUp();
    ASSERT_TRUE(heldReaches(0)) << heldNow() << " still held after their clients hung up";
  }
  auto held = hold("hold=1500ms&" + kSince);
  held->answer();
  EXPECT_GE(held->took(), milliseconds(1400)) << "answered at once: the hung-up holds still count";
}

TEST_P(Hold, SigtermAnswersHeldRequestsAtOnceAndStopsCleanly) {
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < 3; ++i) held.push_back(hold("hold=30s&" + kSince));
  ASSERT_TRUE(heldReaches(3)) << heldNow() << " held";
  const auto before = steady_clock::now();
  EXPECT_EQ(service->stop(), 0) << service->log();
  for (auto& h : held) {
    const std::string answer = h->answer();
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_EQ(bodyOf(answer)["data"], json::array()) << answer;
  }
  EXPECT_LT(steady_clock::now() - before, std::chrono::seconds(10));
}

const auto kEngines = ::testing::Values(Engine::kSqlite, Engine::kPostgres);
INSTANTIATE_TEST_SUITE_P(Engines, Hold, kEngines,
                         [](const ::testing::TestParamInfo<Engine>& info) { return engineName(info.param); });

// Deliver through one instance, hold on the other.
TEST(HoldAcrossInstances, DeliveryThroughOneAnswersAHoldOnTheOther) {
  if (postgresClusterUrl().empty()) GTEST_SKIP() << "no PostgreSQL: YAV_TEST_POSTGRES_URL is not set";
  const std::string db = createPostgresDatabase(postgresClusterUrl());
  Service a({"--rate-limit", "0"}, db), b({"--rate-limit", "0"}, db);
  Api api(a.origin(), a.operatorToken());
  api.expect(201, "POST", "/api/v1/domains", {{"name", "example.com"}});
  api.expect(201, "POST", "/api/v1/mailboxes", {{"domain", "example.com"}, {"local_part", "box"}});
  Held held(b, kList + "?hold=25s&limit=1&" + kSince, b.agentToken());
  EXPECT_FALSE(held.answered(milliseconds(500)));
  const auto sent = steady_clock::now();
  ASSERT_EQ(sendMail(a.smtpPort(), "app@app.example", {"box@example.com"}, mail("through A")).data, 250);
  const std::string answer = held.answer();
  EXPECT_EQ(bodyOf(answer)["data"][0]["subject"], "through A") << answer;
  EXPECT_LT(steady_clock::now() - sent, std::chrono::seconds(10));
}

}  // namespace
}  // namespace yav::test
