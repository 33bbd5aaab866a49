// The health check while the database stops answering: the probe's verdict
// follows the database, and /healthz and the public pages are answered
// while every worker waits in a store call.

#include "server/http/health_probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "server/http/api.h"
#include "server/http/http_server.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/socket_util.h"

namespace yav::server {
namespace {

namespace asio = boost::asio;

/// Polls `done` for up to 20 s: a generous bound for a loaded machine.
bool eventually(const std::function<bool()>& done) {
  return test::eventually(done, std::chrono::seconds(20), std::chrono::milliseconds(10));
}

/// A real SQLite store behind a gate: while the gate is shut every call
/// waits at it, as calls to a database that stopped answering do; ping()
/// may also be told to fail at once, as against a database that refuses.
class GatedStore final : public Store {
 public:
  // Takes ownership of the real store. The gate starts open, so set-up calls such as addToken pass
  // straight through.
  explicit GatedStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}

  // Stops calls that reach the gate from now on; one that has already passed it carries on in the
  // real store.
  void shut() { set([this] { shut_ = true; }); }
  void open() { set([this] { shut_ = false; }); }
  /// ping() answers this error ("" : what the database says).
  void failPings(std::string text) { set([&] { ping_fault_ = std::move(text); }); }
  /// Waits until `n` calls other than ping() wait at the gate.
  bool awaitHeld(int n) {
    // Returns false after 20 s. Only blocked calls are seen here: with the gate open, pass()
    // raises and lowers held_ without letting go of the mutex, so a passing call is never visible
    // from outside.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_ >= n; });
  }
  // Counts pings when they begin, so one that is waiting at the gate is already included.
  int pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }

  // Has a gate wait of its own instead of calling pass(), so that the probe's pings stay out of
  // held_. Otherwise awaitHeld(2) could be satisfied by one worker and one ping.
  Error ping() override {
    {
      std::unique_lock lock(mu_);
      ++pings_;
      // The wait releases the mutex, so open(), failPings() and other calls can go on while a ping
      // hangs.
      cv_.wait(lock, [this] { return !shut_; });
      // Read after the gate has opened: a ping that was held answers with the fault set at the
      // time of its release, not at the time it began.
      if (!ping_fault_.empty()) return Error(ping_fault_);
    }
    // Called with the mutex released, so a slow ping of the real store does not hold up the gate.
    return inner_->ping();
  }
  // Each call passes the gate, then goes to the real store.
  Expected<Token> addToken(const std::string& role, const std::string& hash) override {
    // The comma operator runs pass() to its end before the real call starts and yields the result
    // of the latter. The overrides below use the same form; one without pass() would go through a
    // shut gate and would not be counted by awaitHeld().
    return pass(), inner_->addToken(role, hash);
  }
  Expected<std::vector<Token>> listTokens() override { return pass(), inner_->listTokens(); }
  Expected<std::optional<Token>> findToken(const std::string& hash) override {
    return pass(), inner_->findToken(hash);
  }
  Error revokeToken(const std::string& id) override { return pass(), inner_->revokeToken(id); }
  Expected<std::vector<Domain>> listDomains() override { return pass(), inner_->listDomains(); }
  Expected<Domain> createDomain(const std::string& name) override { return pass(), inner_->createDomain(name); }
  Expected<Domain> findDomain(const std::string& ref) override { return pass(), inner_->findDomain(ref); }
  Expected<Domain> updateDomain(const std::string& id, const std::optional<std::string>& name,
                                std::optional<bool> enabled) override {
    return pass(), inner_->updateDomain(id, name, enabled);
  }
  Error deleteDomain(const std::string& id, bool cascade) override { return pass(), inner_->deleteDomain(id, cascade); }
  Expected<NewNamespace> createNamespace(const std::string& name, std::optional<Micros> expires_at,
                                         std::optional<std::int64_t> quota_bytes,
                                         const std::string& token_hash) override {
    return pass(), inner_->createNamespace(name, expires_at, quota_bytes, token_hash);
  }
  Expected<std::vector<Namespace>> listNamespaces() override { return pass(), inner_->listNamespaces(); }
  Expected<Namespace> findNamespace(const std::string& id) override { return pass(), inner_->findNamespace(id); }
  Expected<Namespace> updateNamespace(const std::string& id, const std::optional<std::string>& name,
                                      std::optional<Micros> expires_at,
                                      std::optional<std::int64_t> quota_bytes) override {
    return pass(), inner_->updateNamespace(id, name, expires_at, quota_bytes);
  }
  Error endNamespace(const std::string& id) override { return pass(), inner_->endNamespace(id); }
  Expected<Token> addNamespaceToken(const std::string& namespace_id, const std::string& access,
                                    const std::string& hash) override {
    return pass(), inner_->addNamespaceToken(namespace_id, access, hash);
  }
  Expected<std::vector<Token>> listNamespaceTokens(const std::string& namespace_id) override {
    return pass(), inner_->listNamespaceTokens(namespace_id);
  }
  Error revokeNamespaceToken(const std::string& namespace_id, const std::string& token_id) override {
    return pass(), inner_->revokeNamespaceToken(namespace_id, token_id);
  }
  Expected<Reaped> reapNamespaces(std::int64_t limit) override { return pass(), inner_->reapNamespaces(limit); }
  Expected<std::vector<Mailbox>> listMailboxes(const MailboxFilter& filter) override {
    return pass(), inner_->listMailboxes(filter);
  }
  Expected<Mailbox> createMailbox(const std::string& domain_id, const std::string& local_part, const std::string& name,
                                  std::int64_t quota_bytes, const std::string& namespace_id) override {
    return pass(), inner_->createMailbox(domain_id, local_part, name, quota_bytes, namespace_id);
  }
  Expected<Mailbox> findMailbox(const std::string& ref) override { return pass(), inner_->findMailbox(ref); }
  Expected<Mailbox> updateMailbox(const std::string& id, const std::optional<std::string>& local_part,
                                  const std::optional<std::string>& name, std::optional<bool> enabled,
                                  std::optional<std::int64_t> quota_bytes) override {
    return pass(), inner_->updateMailbox(id, local_part, name, enabled, quota_bytes);
  }
  Error deleteMailbox(const std::string& id) override { return pass(), inner_->deleteMailbox(id); }
  Expected<Page<Message>> listMessages(const std::string& mailbox_id, const MessageFilter& filter) override {
    return pass(), inner_->listMessages(mailbox_id, filter);
  }
  Expected<Message> findMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return pass(), inner_->findMessage(mailbox_id, message_id);
  }
  Expected<std::string> rawMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return pass(), inner_->rawMessage(mailbox_id, message_id);
  }
  Expected<Message> markRead(const std::string& mailbox_id, const std::string& message_id, bool read) override {
    return pass(), inner_->markRead(mailbox_id, message_id, read);
  }
  Error deleteMessage(const std::string& mailbox_id, const std::string& message_id) override {
    return pass(), inner_->deleteMessage(mailbox_id, message_id);
  }
  Expected<std::int64_t> purgeMailbox(const std::string& mailbox_id) override {
    return pass(), inner_->purgeMailbox(mailbox_id);
  }
  Expected<std::int64_t> expireMessages(const std::string& mailbox_id, const Expiry& rules,
                                        std::int64_t limit) override {
    return pass(), inner_->expireMessages(mailbox_id, rules, limit);
  }
  Expected<std::optional<Recipient>> findRecipient(const std::string& address) override {
    return pass(), inner_->findRecipient(address);
  }
  Expected<std::int64_t> usedBytes() override { return pass(), inner_->usedBytes(); }
  Expected<std::int64_t> storageRoom(std::int64_t cap) override { return pass(), inner_->storageRoom(cap); }
  Expected<std::vector<DeliveryResult>> deliver(const std::vector<Delivery>& batch,
                                                std::int64_t max_storage_bytes) override {
    return pass(), inner_->deliver(batch, max_storage_bytes);
  }
  Error appendAudit(const std::vector<AuditEntry>& entries) override { return pass(), inner_->appendAudit(entries); }
  Error appendEmailLog(const std::vector<EmailLogEntry>& entries) override {
    return pass(), inner_->appendEmailLog(entries);
  }
  Expected<Page<AuditEntry>> listAudit(const LogFilter& filter) override { return pass(), inner_->listAudit(filter); }
  Expected<Page<EmailLogEntry>> listEmailLog(const LogFilter& filter) override {
    return pass(), inner_->listEmailLog(filter);
  }
  Error pruneLogs(Micros oldest, std::int64_t max_entries) override {
    return pass(), inner_->pruneLogs(oldest, max_entries);
  }
  Expected<Overview> overview(Micros since) override { return pass(), inner_->overview(since); }

 private:
  // Changes the state under the mutex and then wakes all waiters. Callers at the gate and
  // awaitHeld() share one condition variable, so waking a single thread could pick one whose
  // condition does not hold.
  void set(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    cv_.notify_all();
  }
  // Blocks for as long as the gate is shut, with no time limit, so whoever shuts it must open it
  // before joining a thread that may be waiting here.
  void pass() {
    std::unique_lock lock(mu_);
    ++held_;
    // Wakes awaitHeld(), which waits for this count to rise.
    cv_.notify_all();
    // Returns at once when the gate is open; otherwise the mutex is free during the wait, which
    // lets further callers arrive and be counted.
    cv_.wait(lock, [this] { return !shut_; });
    --held_;
  }

  std::unique_ptr<Store> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;
  std::string ping_fault_;
  int held_ = 0;   // calls other than ping() at the gate
  int pings_ = 0;  // pings begun
};

using Lines = test::CapturedLog;

// The database file lies in `dir`, so the directory has to outlive the store. A store that cannot
// be opened throws, which GoogleTest reports as a failure of the test.
std::unique_ptr<GatedStore> gatedStore(const test::TempDir& dir) {
  auto opened = openSQLiteStore(dir / "yav.db");
  if (!opened) throw std::runtime_error(opened.error().text());
  return std::make_unique<GatedStore>(std::move(*opened));
}

TEST(HealthProbe, FollowsTheDatabaseAndLogsEachChangeOnce) {
  test::TempDir dir;
  auto store = gatedStore(dir);
  Lines lines;
  // The parts are the log's prefix, the event "health check", the probe's own "database: " and
  // then the text of the error that failPings() sets below.
  const std::string refused = "yav-server: health check: database: HTTP 503: database unavailable\n";
  const std::string ok = "yav-server: health check: ok again\n";
  // The number is the bound given to the probe below, 3 s written in milliseconds; change both
  // together.
  const std::string hung = "yav-server: health check: database: no answer within 3000 ms\n";

  // Down from the start: known as soon as the probe exists.
  store->failPings("HTTP 503: database unavailable");
  // The short interval makes repeated pings quick to observe, while the bound of 3 s keeps a ping
  // that is merely slow from being taken for a hung one.
  HealthProbe probe(*store, lines.log, HealthTiming{.interval = std::chrono::milliseconds(10),
                                                    .bound = std::chrono::seconds(3)});
  // Needs no polling: the constructor returns after its first ping has been judged.
  EXPECT_FALSE(probe.up());
  const int before = store->pings();
  // The probe judges one ping before it asks for the next, so once the third further ping has
  // begun, at least two more have failed. The log must still hold a single line, because the same
  // fault is not logged again.
  ASSERT_TRUE(eventually([&] { return store->pings() >= before + 3; }));
  EXPECT_EQ(lines.lines(), std::vector<std::string>{refused});

  store->failPings("");
  ASSERT_TRUE(eventually([&] { return probe.up(); }));
  // A ping that does not come back is a failure once the bound has passed,
  // not a wait; the database is up again when a ping answers in time.
  store->shut();
  // Takes about 3 s, the probe's bound, well within the 20 s of polling. The probe waits for the
  // hung ping before asking for another, so the shut gate yields one verdict, however long it
  // stays shut.
  ASSERT_TRUE(eventually([&] { return !probe.up(); }));
  // Releases the hung ping, whose late answer does not count. The verdict turns when the next
  // ping, asked for 10 ms later, comes back in time.
  store->open();
  ASSERT_TRUE(eventually([&] { return probe.up(); }));
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{refused, ok, hung, ok}));
}

/// GET `target` on a connection of its own: the status, -1 when no answer
/// came within 30 s.
int get(uint16_t port, const std::string& target, const std::string& token = "", std::string* body = nullptr) {
  const int fd = test::connectLoopback(port);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  // Bounds each recv() call; when it runs out, the loop below ends with whatever has arrived.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // With Connection: close the server ends the stream after its answer, so reading to the end
  // yields the whole response without looking at its length.
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  std::string answer;
  // The blank line that ends the request head is added here, after the optional Authorization
  // line.
  if (test::writeAll(fd, request + "\r\n")) {
    char buf[8192];
    // Stops at 0, when the server has closed, and at -1, on a timeout or an error; the checks
    // below sort out an incomplete answer.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head_end = answer.find("\r\n\r\n");
  // A status line such as "HTTP/1.1 200" needs 12 characters: the code stands at offsets 9 to 11,
  // which is what the last line of this function cuts out. An answer without the end of its head
  // counts as none, and `body` is then left untouched.
  if (answer.size() < 12 || head_end == std::string::npos) return -1;
  if (body) *body = answer.substr(head_end + 4);
  return std::stoi(answer.substr(9, 3));
}

const std::string kToken = "agent-token-0123456789";

/// The service's HTTP side over a gated store: the API on two workers, the
/// probe's verdict for /healthz.
class HealthzTest : public ::testing::Test {
 protected:
  // Built from the bottom up while the gate is open: the store and its token, the probe that pings
  // the store, the API that reads the probe, and last the server that calls the API.
  void SetUp() override {
    store_ = gatedStore(dir_);
    ASSERT_TRUE(store_->addToken("agent", sha256Hex(kToken)).ok());
    // Uses the default timing, an interval of 500 ms and a bound of 1500 ms, which the log line
    // expected in the test repeats. The first ping is over when this returns, so /healthz has a
    // verdict from the first request on.
    probe_ = std::make_unique<HealthProbe>(*store_, lines_.log);
    ApiSettings settings;
    settings.rate_limit = 0;
    // SMTP is reported as ready throughout, so that a change in the answer of /healthz comes from
    // the database.
    settings.smtp_ready = [] { return true; };
    settings.database_up = [this] { return probe_->up(); };
    settings.audit = [](AuditEntry) {};
    settings.log = &lines_.log;
    api_ = std::make_unique<Api>(*store_, settings);
    // Port 0 lets the system choose a free port, which port() reads back. The server gets both the
    // worker pool and Api::answersAtOnce; the test relies on /healthz and / not queueing for that
    // pool.
    http_ = std::make_unique<HttpServer>(
        io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
        [this](const ApiRequest& r) { return api_->handle(r); }, workers_, nullptr, HttpLimits{}, lines_.log,
        &Api::answersAtOnce);
    http_->start();
    // These threads are separate from the two workers, so connections are still served while both
    // workers block. start() comes first because run() returns at once on an io_context that has
    // no work.
    for (int i = 0; i < 2; ++i) loops_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // Must come first: with the gate shut, the callers, the workers and the probe's pinger could
    // stay blocked and the joins below would not return.
    store_->open();
    // Joined while the server still runs, so that requests under way get their answers. The list
    // is empty when the test has already joined them.
    for (std::thread& t : callers_) t.join();
    http_->stopAccepting();
    // Makes run() return even with connections still open, so the loop threads can be joined.
    io_.stop();
    for (std::thread& t : loops_) t.join();
    workers_.join();
    // Destroyed once the loops and the workers have ended, so no thread is still inside it, and
    // while the io_context and the pool it was built on still exist.
    http_.reset();
  }

  uint16_t port() const { return http_->endpoint().port(); }

  // Members are destroyed in reverse order of declaration: the API before the probe it asks, the
  // probe before the log and the store it uses, and the store before the directory that holds its
  // file.
  test::TempDir dir_;
  std::unique_ptr<GatedStore> store_;
  Lines lines_;
  std::unique_ptr<HealthProbe> probe_;
  std::unique_ptr<Api> api_;
  asio::io_context io_;
  // The size matters to the test: two held requests have to occupy the whole pool, so it goes
  // together with the 2 in stuck and awaitHeld().
  asio::thread_pool workers_{2};
  std::unique_ptr<HttpServer> http_;
  std::vector<std::thread> loops_;
  std::vector<std::thread> callers_;
};

TEST_F(HealthzTest, AnswersWhileEveryWorkerWaitsForTheDatabase) {
  ASSERT_EQ(get(port(), "/healthz"), 200);
  store_->shut();
  std::vector<int> stuck(2, 0);
  // Each thread writes an element of its own, read after the joins below. get() gives up after 30
  // s of silence, so the gate must open again before that for these requests to end in 200.
  for (int& status : stuck) callers_.emplace_back([&] { status = get(port(), "/api/v1/domains", kToken); });
  // Without this wait the requests below might be answered by a worker that is still free, which
  // would prove nothing. It does not matter which store call of a request is held.
  ASSERT_TRUE(store_->awaitHeld(2));

  // Both workers wait in a store call; these come from memory. Had they
  // queued behind the workers they would wait as long as the gate is shut.
  const int health = get(port(), "/healthz");
  // Either status will do, since the verdict may or may not have turned yet; what counts is that
  // an answer came at all, where a stuck request would give -1.
  EXPECT_TRUE(health == 200 || health == 503) << health;
  std::string page;
  EXPECT_EQ(get(port(), "/", "", &page), 200);
  EXPECT_NE(page.find("<html"), std::string::npos);
  // With the default timing a ping starts within about 500 ms of the gate shutting and is given up
  // 1500 ms later, so the change is due after some 2 s.
  EXPECT_TRUE(eventually([&] { return get(port(), "/healthz") == 503; }));
  const std::vector<std::string> lines = lines_.lines();
  // Searched for rather than compared whole, because the API and the server write to the same log.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "yav-server: health check: database: no answer within 1500 ms\n"),
            lines.end())
      << ::testing::PrintToString(lines);

  store_->open();
  for (std::thread& t : callers_) t.join();
  // TearDown joins whatever is left in this list, and joining a thread a second time throws.
  callers_.clear();
  // The held requests were delayed, not lost: both complete once the store answers.
  EXPECT_EQ(stuck, (std::vector<int>{200, 200}));
  // Polled, because opening the gate is not enough by itself: the late ping is ignored and the
  // next one, an interval later, restores the verdict.
  EXPECT_TRUE(eventually([&] { return get(port(), "/healthz") == 200; }));
}

}  // namespace
}  // namespace yav::server
