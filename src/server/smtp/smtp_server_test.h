#pragma once
// What the SMTP server's suites share: a backend that records every call
// and answers as scripted, a blocking client, and the fixture that starts a
// server on loopback.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/ascii.h"
#include "server/smtp/smtp_server.h"
#include "support/socket_util.h"
#include "support/test_cert.h"

namespace yav::server::smtp_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// Records every call; recipients are known by address, case-insensitively.
class FakeBackend : public SmtpBackend {
 public:
  struct Delivery {
    SmtpPeer peer;
    SmtpEnvelope envelope;
    std::string raw;
  };
  struct Refusal {
    SmtpEnvelope envelope;
    std::int64_t size;
    int code;
  };

  ~FakeBackend() override {
    for (auto& t : threads_) t.join();
  }

  /// address (lower case) -> mailbox ID; "full" as the ID answers 452.
  std::map<std::string, std::string> known = {
      {"x@y.test", "mb-x"}, {"alias@y.test", "mb-x"}, {"z@y.test", "mb-z"}, {"full@y.test", "full"}};
  SmtpReply deliver_reply{250, "2.0.0 Ok: stored"};
  std::chrono::milliseconds deliver_delay{0};
  bool hold_checks = false;
  /// Addresses (lower case) whose mailbox has a fault plan, and what the
  /// plans answer, in turn, at each stage. At RCPT (to a planned address)
  /// and at the end of the data (of a transaction with a planned
  /// recipient), a play with a delay delays the normal answer; any other
  /// takes its place. At DATA, a play is the answer as given.
  std::set<std::string> planned;
  std::deque<SmtpReply> rcpt_plays, data_plays, end_plays;

  /// Answers at once, on the session's thread, unless `hold_checks`: then
  /// the answers wait for releaseChecks() and come from the test's thread.
  void checkRecipient(const SmtpPeer&, const std::string&, const std::string& to, std::int64_t,
                      RecipientDone done) override {
    const std::string key = asciiLower(to);
    auto it = known.find(key);
    SmtpReply reply{250, "2.1.5 Recipient OK"};
    std::string mailbox_id;
    if (it == known.end()) {
      reply = {550, "5.1.1 mailbox unavailable"};
    } else if (it->second == "full") {
      reply = {452, "4.2.2 mailbox full"};
    } else {
      mailbox_id = it->second;
    }
    std::unique_lock<std::mutex> lock(mu_);
    const bool faults = planned.count(key) > 0;
    if (faults) reply = played(rcpt_plays, reply);
    if (hold_checks) {
      held_.push_back([done = std::move(done), reply, mailbox_id, faults] { done(reply, mailbox_id, faults); });
      cv_.notify_all();
      return;
    }
    lock.unlock();
    done(reply, mailbox_id, faults);
  }

  void beforeData(const SmtpPeer&, const SmtpEnvelope& envelope, std::function<void(SmtpReply)> done) override {
    SmtpReply reply{354, ""};
    {
      std::lock_guard<std::mutex> lock(mu_);
      asked_at_data_.push_back(envelope);
      if (!data_plays.empty()) {
        reply = data_plays.front();
        data_plays.pop_front();
      }
    }
    done(reply);
  }

  /// Changes the script (the plans) while sessions may read it.
  void change(const std::function<void()>& edit) {
    std::lock_guard<std::mutex> lock(mu_);
    edit();
  }

  /// Waits (bounded) until `n` checks are held.
  bool waitHeldChecks(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return held_.size() >= n; });
  }
  void releaseChecks() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held.swap(held_);
    }
    for (auto& answer : held) answer();
  }

  void deliver(const SmtpPeer& peer, const SmtpEnvelope& envelope, std::shared_ptr<const std::string> raw,
               std::function<void(SmtpReply)> done) override {
    SmtpReply reply = deliver_reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!envelope.faulted.empty()) reply = played(end_plays, reply);
      // A play that answers in place of the normal handling stores nothing.
      const bool stored = reply.delay.count() > 0 || (!reply.disconnect && reply.code == deliver_reply.code);
      if (stored) deliveries_.push_back({peer, envelope, *raw});
      cv_.notify_all();
    }
    if (deliver_delay.count() == 0) {
      done(reply);
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([this, reply, done = std::move(done)]() {
      std::this_thread::sleep_for(deliver_delay);
      done(reply);
    });
  }

  void refused(const SmtpPeer&, const SmtpEnvelope& envelope, std::int64_t size, const SmtpReply& reply) override {
    std::lock_guard<std::mutex> lock(mu_);
    refusals_.push_back({envelope, size, reply.code});
  }

  std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(mu_);
    return deliveries_;
  }
  std::vector<Refusal> refusals() {
    std::lock_guard<std::mutex> lock(mu_);
    return refusals_;
  }
  /// The envelopes beforeData() was called with.
  std::vector<SmtpEnvelope> askedAtData() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_at_data_;
  }
  /// Waits (bounded) until `n` messages were delivered.
  bool waitDeliveries(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return deliveries_.size() >= n; });
  }

 private:
  /// The next play of `plays` over the `normal` answer (under mu_).
  static SmtpReply played(std::deque<SmtpReply>& plays, SmtpReply normal) {
    if (plays.empty()) return normal;
    SmtpReply play = plays.front();
    plays.pop_front();
    if (play.delay.count() == 0) return play;
    normal.delay = play.delay;
    return normal;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SmtpEnvelope> asked_at_data_;
  std::vector<Delivery> deliveries_;
  std::vector<Refusal> refusals_;
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>> held_;  // answers to checks, held
};

/// A blocking SMTP client over a raw loopback socket, optionally switched
/// to TLS; every read gives up after 10 seconds.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(test::connectLoopback(port)) {
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view data) {
    if (!ssl_) return test::writeAll(fd_, data);
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }

  /// One complete reply (all its lines); "" on end of stream or time-out.
  std::string reply() {
    std::size_t start = 0;
    for (;;) {
      std::size_t eol = buf_.find("\r\n", start);
      if (eol != std::string::npos) {
        bool last = eol - start >= 4 && buf_[start + 3] == ' ';
        bool only_code = eol - start == 3;
        start = eol + 2;
        if (last || only_code) {
          std::string r = buf_.substr(0, start);
          buf_.erase(0, start);
          return r;
        }
        continue;
      }
      if (!fill()) return "";
    }
  }

  /// True when the server closed the connection without sending more.
  bool closedByServer() { return buf_.empty() && !fill(); }

  /// True when nothing has come that was not read yet (plain text only).
  bool nothingArrived() {
    char c;
    return buf_.empty() && recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  bool startTls() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, test::testCaFile().c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set1_host(ssl_, "localhost");
    return SSL_connect(ssl_) == 1;
  }

 private:
  bool fill() {
    char tmp[4096];
    long n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

/// What to send and the replies expected for it, each named by the start
/// of the reply ("250", "550 5.1.1"). An empty send only reads.
struct Step {
  std::string send;
  std::vector<std::string> expect;
};

inline SmtpLimits testLimits() {
  SmtpLimits l;
  l.max_message_bytes = 100000;
  l.max_recipients = 3;
  l.max_errors = 10;
  l.idle_timeout = 30s;
  return l;
}

class SmtpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { test::blockSigpipeInThisThread(); }

  void startServer(SmtpLimits limits = testLimits(), bool tls = false) {
    std::shared_ptr<asio::ssl::context> ctx;
    if (tls) {
      const test::TestCertificate& cert = test::testServerCertificate(test::defaultServerNames());
      ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
      ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    }
    server_ = std::make_unique<SmtpServer>(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                           backend_, limits, log_, "mx.test", ctx);
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    port_ = server_->endpoint().port();
  }

  void TearDown() override {
    if (server_) {
      server_->stopAccepting();
      server_->closeAll();
      waitSessions(0);
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
  }

  bool waitSessions(std::size_t n) {
    for (int i = 0; i < 1000 && server_->sessions() != n; ++i) std::this_thread::sleep_for(10ms);
    return server_->sessions() == n;
  }

  /// Runs a conversation on a new connection (greeting included).
  void converse(const std::vector<Step>& steps) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_EQ(c.reply().substr(0, 4), "220 ");
    for (const Step& s : steps) {
      SCOPED_TRACE(s.send);
      if (!s.send.empty()) {
        ASSERT_TRUE(c.send(s.send));
      }
      for (const std::string& want : s.expect) {
        std::string got = c.reply();
        ASSERT_EQ(got.substr(0, want.size()), want) << got;
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  FakeBackend backend_;
  Log log_;
  std::unique_ptr<SmtpServer> server_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

}  // namespace yav::server::smtp_test
