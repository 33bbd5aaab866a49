// yav-server as an operator runs it: backups of the live database,
// certificate reloads, metrics and retention, against the built executable.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/eventually.h"
#include "support/process.h"
#include "support/service.h"
#include "support/socket_util.h"
#include "support/test_cert.h"

namespace yav::test {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

std::string mail(const std::string& to, const std::string& subject) {
  return "From: ops@app.example\r\nTo: " + to + "\r\nSubject: " + subject + "\r\n\r\n" +
         std::string(2000, 'x') + "\r\n";
}

/// The message ID of a "250 2.0.0 message stored as ID" reply.
std::string storedId(const std::string& reply) {
  const std::string marker = "stored as ";
  const std::size_t at = reply.find(marker);
  if (at == std::string::npos) return "";
  std::string id = reply.substr(at + marker.size());
  while (!id.empty() && (id.back() == '\r' || id.back() == '\n')) id.pop_back();
  return id;
}

/// Every row of a one-column query on a SQLite file.
std::vector<std::string> queryColumn(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

RunResult runServerCommand(const std::vector<std::string>& args) {
  RunOptions options;
  options.binary = YAV_SERVER_BINARY;
  return run(args, options);
}

TEST(Backup, CopiesTheLiveDatabaseWhileSendersDeliver) {
  Service service({"--rate-limit", "0"});
  Api api(service.origin(), service.operatorToken());
  api.expect(201, "POST", "/api/v1/domains", {{"name", "example.com"}});
  api.expect(201, "POST", "/api/v1/mailboxes", {{"domain", "example.com"}, {"local_part", "live"}});

  std::mutex mu;
  std::vector<std::string> acknowledged;  // IDs answered 250, in order
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  for (int s = 0; s < 8; ++s) {
    senders.emplace_back([&, s] {
      SmtpClient smtp(service.smtpPort());
      if (!smtp.connected()) return void(++failures);
      for (int i = 0; i < 400 && !stop && steady_clock::now() < deadline; ++i) {
        auto r = smtp.send("ops@app.example", {"live@example.com"},
                           mail("live@example.com", std::to_string(s) + "-" + std::to_string(i)));
        const std::string id = storedId(smtp.lastReply());
        if (r.data != 250 || id.empty()) return void(++failures);
        std::lock_guard lock(mu);
        acknowledged.push_back(id);
      }
    });
  }
  // Let the load build up, then take the backup in the middle of it.
  while (steady_clock::now() < deadline) {
    std::lock_guard lock(mu);
    if (acknowledged.size() >= 80) break;
  }
  std::vector<std::string> before;
  {
    std::lock_guard lock(mu);
    before = acknowledged;
  }
  TempDir out;
  const std::string copy = out / "yav-backup.db";
  // Options after FILE, as an operator might type them.
  RunResult backup = runServerCommand({"backup", copy, "--data", service.dataDir()});
  std::size_t after_backup;
  {
    std::lock_guard lock(mu);
    after_backup = acknowledged.size();
  }
  stop = true;
  for (auto& t : senders) t.join();
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_EQ(failures.load(), 0) << service.log();
  EXPECT_GT(after_backup, before.size()) << "no delivery completed while the backup ran";

  EXPECT_EQ(modeOf(copy), 0600u);
  EXPECT_EQ(fileNames(out.path()), std::vector<std::string>{"yav-backup.db"}) << "a temporary file was left";
  EXPECT_EQ(queryColumn(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  const auto ids = queryColumn(copy, "SELECT id FROM messages");
  const std::set<std::string> copied(ids.begin(), ids.end());
  for (const std::string& id : before) EXPECT_TRUE(copied.count(id)) << id << " answered 250 before the backup";
  // Counts in the copy agree with its rows: one snapshot, not a mixture.
  EXPECT_EQ(queryColumn(copy, "SELECT message_count = (SELECT count(*) FROM messages) FROM mailboxes"),
            std::vector<std::string>{"1"});
}

TEST(Backup, RefusesWhatItCannotCopy) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"backup", "--data", dir / "none"}, "backup takes one FILE"},
      {{"backup", dir / "a.db", dir / "b.db", "--data", dir / "none"}, "backup takes one FILE"},
      {{"backup", dir / "copy.db", "--data", dir.path(), "--database", dir / "missing.db"}, "missing.db"},
      {{"backup", dir / "copy.db", "--data", dir.path(), "--database", "postgres://u@127.0.0.1:1/db"}, "pg_dump"},
  };
  for (const Case& c : cases) {
    RunResult r = runServerCommand(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "copy.db"));
}


/// The DER bytes of the first certificate in a PEM text.
std::string derOfPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

/// A TLS client of the service: HTTPS straight away, or SMTP up to
/// STARTTLS first. It checks no certificate: it reports the one it saw.
class TlsClient {
 public:
  TlsClient(uint16_t port, bool starttls) : ctx_(SSL_CTX_new(TLS_client_method())) {
    fd_ = connectLoopback(port);
    if (fd_ < 0) return;
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (starttls && (reply() != 220 || command("EHLO probe.test") != 250 || command("STARTTLS") != 220)) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    if (X509* peer = SSL_get1_peer_certificate(ssl_)) {
      unsigned char* der = nullptr;
      const int n = i2d_X509(peer, &der);
      certificate_.assign(reinterpret_cast<char*>(der), n > 0 ? n : 0);
      OPENSSL_free(der);
      X509_free(peer);
    }
  }
  ~TlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  /// The DER of the certificate presented, "" when the handshake failed.
  const std::string& certificate() const { return certificate_; }

  /// Sends one SMTP command line (over TLS once the handshake is done) and
  /// returns the reply code, 0 when none came.
  int command(const std::string& line) {
    const std::string bytes = line + "\r\n";
    if (ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0
                        : !writeAll(fd_, bytes)) {
      return 0;
    }
    return reply();
  }

 private:
  int reply() {
    for (;;) {
      const std::size_t eol = buffer_.find("\r\n");
      if (eol != std::string::npos) {
        const std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 2);
        if (line.size() >= 4 && line[3] == '-') continue;
        return line.size() >= 3 ? std::atoi(line.substr(0, 3).c_str()) : 0;
      }
      char chunk[4096];
      const int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                    : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      if (n <= 0) return 0;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string buffer_;
  std::string certificate_;
};

uint16_t portOf(const std::string& origin) {
  return static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

/// Waits (up to 20 seconds) until the service's log holds `text` `count` times.
bool waitForLog(const Service& service, const std::string& text, int count) {
  return eventually(
      [&] {
        const std::string log = service.log();
        int seen = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++seen;
        return seen >= count;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
}

TEST(CertificateReload, NewHandshakesTakeTheRenewedPairAndSessionsCarryOn) {
  const TestCertificate& first = testServerCertificate({"127.0.0.1"});
  const TestCertificate& renewed = testServerCertificate({"127.0.0.1", "renewed.test"});
  const TestCertificate& stranger = testServerCertificate({"stranger.test"});
  TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  writeFile(cert, first.cert_pem);
  writeFile(key, first.key_pem);
  Service service({"--tls-cert", cert, "--tls-key", key});
  const uint16_t https = portOf(service.origin()), smtp = service.smtpPort();
  const auto presented = [&](uint16_t port, bool starttls) { return TlsClient(port, starttls).certificate(); };

  ASSERT_EQ(presented(https, false), derOfPem(first.cert_pem));
  ASSERT_EQ(presented(smtp, true), derOfPem(first.cert_pem));
  // A session encrypted with the first pair stays open across the reload.
  TlsClient open(smtp, true);
  ASSERT_EQ(open.certificate(), derOfPem(first.cert_pem));
  ASSERT_EQ(open.command("EHLO probe.test"), 250);

  writeFile(cert, renewed.cert_pem);
  writeFile(key, renewed.key_pem);
  service.sendSignal(SIGHUP);
  ASSERT_TRUE(waitForLog(service, "tls: reloaded", 1)) << service.log();
  EXPECT_EQ(presented(https, false), derOfPem(renewed.cert_pem));
  EXPECT_EQ(presented(smtp, true), derOfPem(renewed.cert_pem));
  EXPECT_EQ(open.command("NOOP"), 250);
  EXPECT_EQ(open.command("MAIL FROM:<ops@app.example>"), 250);
  EXPECT_EQ(open.command("RSET"), 250);
  EXPECT_EQ(open.command("QUIT"), 221);

  // A half-renewed pair (a key of another certificate), then a missing
  // certificate: each is one log line naming the setting, and the renewed
  // pair goes on serving.
  struct Broken {
    std::string cert_pem, key_pem, setting;
  } broken[] = {{renewed.cert_pem, stranger.key_pem, "--tls-key"}, {"", renewed.key_pem, "--tls-cert"}};
  for (const Broken& b : broken) {
    if (b.cert_pem.empty()) {
      std::filesystem::remove(cert);
    } else {
      writeFile(cert, b.cert_pem);
    }
    writeFile(key, b.key_pem);
    service.sendSignal(SIGHUP);
    ASSERT_TRUE(waitForLog(service, "tls: reload failed, keeping the previous certificate: " + b.setting, 1))
        << service.log();
    EXPECT_EQ(presented(https, false), derOfPem(renewed.cert_pem)) << b.setting;
    EXPECT_EQ(presented(smtp, true), derOfPem(renewed.cert_pem)) << b.setting;
  }
  EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST(Settings, BadValuesAreRefusedBeforeAnythingIsBound) {
  TempDir dir;
  const TestCertificate& pair = testServerCertificate({"127.0.0.1"});
  const TestCertificate& other = testServerCertificate({"other.test"});
  writeFile(dir / "cert.pem", pair.cert_pem);
  writeFile(dir / "other-key.pem", other.key_pem);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--tls-cert", dir / "missing.pem", "--tls-key", dir / "other-key.pem"}, "--tls-cert"},
      {{"--tls-cert", dir / "cert.pem", "--tls-key", dir / "other-key.pem"}, "--tls-key"},
  };
  for (Case& c : cases) {
    std::vector<std::string> args = {"--data", dir / "data", "--http", "127.0.0.1:0", "--smtp", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = runServerCommand(args);
    EXPECT_NE(r.exit_code, 0) << c.error;
    EXPECT_NE(r.err.find("yav-server: tls: " + c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
  }
}

/// The value of one series on a metrics page ("name{labels}"), -1 when the
/// page has no such line.
double sample(const std::string& page, const std::string& series) {
  const std::string start = "\n" + series + " ";
  const std::size_t at = page.find(start);
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + start.size(), page.find('\n', at + 1) - at - start.size()));
}

TEST(Metrics, CountWhatHappenedAndPassPromtool) {
  Service service({"--rate-limit", "0"});
  Api op(service.origin(), service.operatorToken());
  Api agent(service.origin(), service.agentToken());
  Api nobody(service.origin(), "");
  op.expect(201, "POST", "/api/v1/domains", {{"name", "example.com"}});
  const std::string box =
      op.expect(201, "POST", "/api/v1/mailboxes",
                {{"domain", "example.com"}, {"local_part", "m"}, {"quota_bytes", 100000}})["id"];

  // A known load: three messages stored, one recipient unknown (550), one
  // over the quota by its declared size (452), each in a session of its own
  // that ends with QUIT; then API calls of each status class.
  std::int64_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string m = mail("m@example.com", "metrics " + std::to_string(i));
    ASSERT_EQ(sendMail(service.smtpPort(), "ops@app.example", {"m@example.com"}, m).data, 250);
    bytes += static_cast<std::int64_t>(m.size());
  }
  EXPECT_EQ(sendMail(service.smtpPort(), "ops@app.example", {"nobody@example.com"}, mail("x", "x")).rcpt,
            std::vector<int>{550});
  EXPECT_EQ(sendMail(service.smtpPort(), "ops@app.example", {"m@example.com"}, mail("x", "x"), "SIZE=200000").rcpt,
            std::vector<int>{452});
  agent.expect(200, "GET", "/api/v1/mailboxes/" + box);
  agent.expect(200, "GET", "/api/v1/mailboxes/" + box);
  agent.expect(403, "GET", "/api/v1/operator/overview");

  EXPECT_EQ(nobody.call("GET", "/metrics").first, 401);
  EXPECT_EQ(agent.call("GET", "/metrics").first, 403);
  // Sessions are counted as they close, just after QUIT's reply.
  std::string page;
  for (const auto deadline = steady_clock::now() + std::chrono::seconds(20);;) {
    auto [status, text] = op.call("GET", "/metrics");
    ASSERT_EQ(status, 200) << text;
    page = text;
    if (sample(page, "yav_smtp_sessions_total{outcome=\"quit\"}") == 5 || steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const struct {
    std::string series;
    double want;
  } expected[] = {
      {"yav_smtp_sessions_total{outcome=\"quit\"}", 5},
      {"yav_smtp_sessions_total{outcome=\"timeout\"}", 0},
      {"yav_smtp_recipients_total{outcome=\"accepted\",code_class=\"2xx\"}", 3},
      {"yav_smtp_recipients_total{outcome=\"rejected\",code_class=\"5xx\"}", 1},
      {"yav_smtp_recipients_total{outcome=\"deferred\",code_class=\"4xx\"}", 1},
      {"yav_messages_stored_total", 3},
      {"yav_messages_stored_bytes_total", static_cast<double>(bytes)},
      {"yav_commit_batch_messages_sum", 3},
      {"yav_commit_batch_messages_count", 3},  // one sender at a time: a commit each
      {"yav_commit_duration_seconds_count", 3},
      {"yav_api_requests_total{operation=\"GET /api/v1/mailboxes/*\",status_class=\"2xx\"}", 2},
      {"yav_api_requests_total{operation=\"GET /api/v1/operator/overview\",status_class=\"4xx\"}", 1},
      {"yav_api_requests_total{operation=\"POST /api/v1/mailboxes\",status_class=\"2xx\"}", 1},
      {"yav_api_requests_total{operation=\"GET /metrics\",status_class=\"4xx\"}", 2},
      {"yav_api_request_duration_seconds_count{operation=\"GET /api/v1/mailboxes/*\"}", 2},
      {"yav_api_rate_limited_requests_total", 0},
      {"yav_api_held_requests", 0},
      {"yav_smtp_sessions_open", 0},
      {"yav_database_errors_total{component=\"api\"}", 0},
      {"yav_database_up", 1},
      {"yav_stored_messages", 3},
      {"yav_stored_bytes", static_cast<double>(bytes)},
      {"yav_messages_expired_total", 0},
  };
  for (const auto& e : expected) EXPECT_EQ(sample(page, e.series), e.want) << e.series << "\n" << page;

  // The whole page as Prometheus' own checker reads it: format, types, help
  // and naming conventions.
  TempDir dir;
  writeFile(dir / "metrics.txt", page);
  RunOptions check;
  check.binary = "/usr/bin/promtool";
  check.stdin_file = dir / "metrics.txt";
  ASSERT_TRUE(std::filesystem::exists(check.binary)) << "promtool is missing: scripts/deps test installs prometheus";
  RunResult lint = run({"check", "metrics"}, check);
  EXPECT_EQ(lint.exit_code, 0) << lint.out << lint.err << page;
  EXPECT_EQ(lint.out + lint.err, "") << page;
}

/// A mailbox as the API shows it, with its messages (up to 200) and whether
/// its counts agree with them exactly.
struct MailboxState {
  json mailbox;
  std::vector<std::string> ids;  // newest first
  bool exact = false;
};

MailboxState readMailbox(Api& api, const std::string& id) {
  MailboxState s;
  s.mailbox = api.get("/api/v1/mailboxes/" + id);
  const json page = api.get("/api/v1/mailboxes/" + id + "/messages?limit=200");
  std::int64_t bytes = 0;
  for (const json& m : page["data"]) {
    s.ids.push_back(m["id"]);
    bytes += m["size"].get<std::int64_t>();
  }
  // Two reads: a commit or an expiry between them may change the counts,
  // which the caller then reads again.
  s.exact = page["has_more"] == false && page["total"] == s.mailbox["message_count"] &&
            page["total"].get<std::size_t>() == s.ids.size() && s.mailbox["used_bytes"] == bytes;
  return s;
}

class Retention : public ::testing::TestWithParam<Engine> {
 protected:
  // A skip in start() would end only start(), not the test that called it.
  void SetUp() override {
    if (const std::string why = engineUnavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }
  void start(std::vector<std::string> args) {
    args.insert(args.end(), {"--rate-limit", "0"});
    service = std::make_unique<Service>(args, GetParam());
    api = std::make_unique<Api>(service->origin(), service->operatorToken());
    api->expect(201, "POST", "/api/v1/domains", {{"name", "example.com"}});
  }
  std::string mailbox(const std::string& local_part) {
    return api->expect(201, "POST", "/api/v1/mailboxes", {{"domain", "example.com"}, {"local_part", local_part}})["id"];
  }
  /// Sends one message and returns its ID ("" when it was not stored).
  std::string send(const std::string& to, const std::string& subject) {
    SmtpClient smtp(service->smtpPort());
    auto r = smtp.send("ops@app.example", {to}, mail(to, subject));
    return r.data == 250 ? storedId(smtp.lastReply()) : "";
  }
  /// Reads until the counts agree with the messages (they may be caught
  /// between two reads by a commit); fails after 20 seconds.
  MailboxState exactState(const std::string& id) {
    for (const auto deadline = steady_clock::now() + std::chrono::seconds(20); steady_clock::now() < deadline;) {
      MailboxState s = readMailbox(*api, id);
      if (s.exact) return s;
    }
    ADD_FAILURE() << "the counts of " << id << " never agreed with its messages";
    return readMailbox(*api, id);
  }

  std::unique_ptr<Service> service;
  std::unique_ptr<Api> api;
};

TEST_P(Retention, AMailboxKeepsItsNewestWhileDeliveriesGoOn) {
  start({"--mailbox-max-messages", "5"});
  const std::string busy = mailbox("busy"), quiet = mailbox("quiet");
  for (int i = 0; i < 3; ++i) ASSERT_NE(send("quiet@example.com", "q" + std::to_string(i)), "");

  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      SmtpClient smtp(service->smtpPort());
      for (int i = 0; i < 40; ++i) {
        if (smtp.send("ops@app.example", {"busy@example.com"}, mail("busy@example.com", std::to_string(s))).data != 250) {
          ++refused;
        }
      }
    });
  }
  // While they deliver, the counts stay exact and the mailbox never holds
  // much more than its maximum (a commit's worth before the trim after it).
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  std::size_t most = 0;
  for (int i = 0; i < 30 && steady_clock::now() < deadline; ++i) {
    most = std::max(most, exactState(busy).ids.size());
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 0) << service->log();
  EXPECT_LE(most, 5u + 4u);

  // The five newest stay: those sent last, one after the other.
  std::vector<std::string> last;
  for (int i = 0; i < 5; ++i) last.insert(last.begin(), send("busy@example.com", "last " + std::to_string(i)));
  MailboxState busy_now;
  while (steady_clock::now() < deadline) {
    busy_now = exactState(busy);
    if (busy_now.ids == last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(busy_now.ids, last);
  EXPECT_EQ(exactState(quiet).ids.size(), 3u);
  const json overview = api->get("/api/v1/operator/overview");
  EXPECT_EQ(overview["mailbox_max_messages"], 5);
  EXPECT_EQ(overview["message_retention_seconds"], 0);
  EXPECT_EQ(overview["messages"], 5 + 3);
  EXPECT_EQ(overview["used_bytes"],
            busy_now.mailbox["used_bytes"].get<std::int64_t>() +
                exactState(quiet).mailbox["used_bytes"].get<std::int64_t>());
}

TEST_P(Retention, OldMessagesGoWithinAMinuteAndNewOnesStay) {
  start({"--message-retention", "2s"});
  const std::string old_box = mailbox("old"), live = mailbox("live");
  // Taken before the last old one was received: none of them expires
  // earlier than two seconds after it.
  steady_clock::time_point sent;
  for (int i = 0; i < 3; ++i) {
    sent = steady_clock::now();
    ASSERT_NE(send("old@example.com", "old " + std::to_string(i)), "");
  }

  // Deliveries go on meanwhile; the latest of them is younger than the
  // retention until two seconds after it was sent, so until then it must
  // still be there.
  std::string latest;
  MailboxState old_now;
  const auto deadline = sent + std::chrono::seconds(60);
  while (steady_clock::now() < deadline) {
    const auto sending = steady_clock::now();
    latest = send("live@example.com", "live");
    ASSERT_NE(latest, "");
    old_now = exactState(old_box);
    const MailboxState live_now = exactState(live);
    const bool kept = std::find(live_now.ids.begin(), live_now.ids.end(), latest) != live_now.ids.end();
    EXPECT_TRUE(kept || steady_clock::now() - sending >= std::chrono::seconds(2)) << "a young message went";
    if (old_now.ids.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(old_now.ids.empty()) << "still there after a minute";
  EXPECT_GE(steady_clock::now() - sent, std::chrono::seconds(2)) << "deleted before they expired";
  EXPECT_EQ(old_now.mailbox["used_bytes"], 0);
  const json overview = api->get("/api/v1/operator/overview");
  EXPECT_EQ(overview["message_retention_seconds"], 2);
  EXPECT_EQ(overview["mailbox_max_messages"], 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, Retention, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& info) { return engineName(info.param); });

}  // namespace
}  // namespace yav::test
