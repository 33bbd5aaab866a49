#pragma once
/// The built yav-server as the end-to-end tests use it: a process of its
/// own on free loopback ports with a fresh data directory, on either store
/// engine, and a minimal SMTP client that shows every reply code, so that a
/// test sees exactly where the service accepted or refused.

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "net/http.h"
#include "support/process.h"

namespace yav::test {

/// Where a Service keeps its data. The suites of the service run once per
/// engine, so that both behave alike.
enum class Engine { kSqlite, kPostgres };
/// "sqlite" or "postgres", for the names of parameterised tests.
std::string engineName(Engine engine);
/// Shows the engine by name where GoogleTest prints a parameter.
inline void PrintTo(Engine engine, std::ostream* out) { *out << engineName(engine); }

/// The test cluster's URL (postgres://USER@127.0.0.1:PORT/DB) from
/// YAV_TEST_POSTGRES_URL, which scripts/test sets; "" when it is not set.
std::string postgresClusterUrl();
/// Why a service on `engine` cannot run here ("" when it can), for
/// fixtures that skip in SetUp, before anything is started.
std::string engineUnavailable(Engine engine);
/// A new empty database on the cluster at `cluster_url` (created with psql
/// through that URL), so that no test sees another's data; returns its URL.
/// Throws std::runtime_error when psql fails.
std::string createPostgresDatabase(const std::string& cluster_url);
/// The rows of `sql` run with psql on the database at `url`, one per line,
/// columns separated by '|', without the last newline. Throws
/// std::runtime_error when psql fails.
std::string postgresQuery(const std::string& url, const std::string& sql);

class Service {
 public:
  /// Creates one operator and one agent token with `token create`, then
  /// starts `yav-server --data DIR --http 127.0.0.1:0 --smtp 127.0.0.1:0`
  /// plus `extra_args`, and returns once both listening lines are out.
  /// On PostgreSQL it runs on a fresh database of the test cluster, or does
  /// not start at all when there is none: see unavailable().
  /// Throws std::runtime_error (with the service's standard error) when it
  /// does not come up within 20 seconds.
  explicit Service(std::vector<std::string> extra_args = {}, Engine engine = Engine::kSqlite);
  /// An instance on an existing database (`--database URL`), for several
  /// instances on one PostgreSQL; its data directory is its own.
  Service(std::vector<std::string> extra_args, std::string database_url);
  /// Stops a running service with SIGTERM.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// "http://127.0.0.1:PORT" of the current run.
  const std::string& origin() const { return origin_; }
  uint16_t smtpPort() const { return smtp_port_; }
  const std::string& operatorToken() const { return operator_token_; }
  const std::string& agentToken() const { return agent_token_; }
  const std::string& dataDir() const { return data_; }
  /// The --database URL, "" for SQLite in the data directory.
  const std::string& database() const { return database_; }
  /// Why the service was not started (its engine is not available here), ""
  /// when it runs. Fixtures skip their tests with this reason.
  const std::string& unavailable() const { return unavailable_; }
  /// The process of the current run, -1 when it does not run.
  pid_t pid() const { return pid_; }
  /// Standard error of the current run so far (for failure messages).
  std::string log() const;

  /// Stops the service if it runs (SIGTERM) and starts it again on the same
  /// data directory; the ports change.
  void restart();
  /// Sends `signal` and waits for the process (SIGKILL after 20 seconds).
  /// Returns its exit status, or 128 + the signal that ended it.
  int kill(int signal);
  /// Sends `signal` (SIGHUP, say) without waiting for anything.
  void sendSignal(int signal) const;
  /// kill(SIGTERM): 0 when the service stopped cleanly.
  int stop() { return kill(SIGTERM); }

 private:
  void init();
  void start();
  /// --database URL when not on the default SQLite file, else nothing.
  std::vector<std::string> databaseArgs() const;

  TempDir dir_;
  std::string data_;
  std::vector<std::string> extra_args_;
  std::string database_;
  std::string unavailable_;
  std::string operator_token_, agent_token_;
  pid_t pid_ = -1;
  std::string origin_;
  uint16_t smtp_port_ = 0;
};

/// API calls with one token over a transport of their own (one per thread),
/// for tests that make more calls than running the executable each time
/// would allow.
class Api {
 public:
  Api(std::string origin, std::string token);

  /// Status and body; status 0 with the reason when the exchange failed.
  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& body = "");
  /// The JSON of an answer, adding a test failure unless its status is `want`.
  nlohmann::json expect(int want, const std::string& method, const std::string& path,
                        const nlohmann::json& body = nullptr);
  nlohmann::json get(const std::string& path) { return expect(200, "GET", path); }

 private:
  std::unique_ptr<HttpTransport> transport_;
  std::string origin_, token_;
};

/// One SMTP connection to 127.0.0.1. Reply codes are 0 when the connection
/// failed or no reply came within 30 seconds.
class SmtpClient {
 public:
  /// Connects, reads the greeting and says EHLO; see connected().
  explicit SmtpClient(uint16_t port);
  /// Says QUIT when still connected.
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  /// True when the greeting was 220 and EHLO was answered 250.
  bool connected() const { return connected_; }
  /// Sends one command line (CRLF added) and returns its reply code.
  int command(const std::string& line);
  /// DATA, then the message dot-stuffed (a CRLF added unless it ends in
  /// one) and the closing dot. Returns the reply to the message, or DATA's
  /// own reply when that is not 354.
  int data(const std::string& message);

  struct Result {
    int mail = 0;
    std::vector<int> rcpt;
    int data = 0;  ///< 0 when MAIL or every RCPT was refused
  };
  /// One transaction: MAIL FROM:<from> (with `mail_params`), RCPT TO for
  /// each recipient and, when one was accepted, data(message).
  Result send(const std::string& from, const std::vector<std::string>& to, const std::string& message,
              const std::string& mail_params = "");
  /// The full text of the last reply.
  const std::string& lastReply() const { return last_; }

 private:
  int readReply();

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  std::string last_;
};

/// One transaction on a connection of its own.
SmtpClient::Result sendMail(uint16_t port, const std::string& from, const std::vector<std::string>& to,
                            const std::string& message, const std::string& mail_params = "");

/// The bytes of `message` as they travel after DATA: every line that starts
/// with a dot gets a second one, and the message ends in CRLF.
std::string dotStuff(const std::string& message);

}  // namespace yav::test
