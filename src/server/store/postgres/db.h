#pragma once
/// Thin RAII owners of a libpq connection and its results, so the store's
/// queries read as SQL plus bound values and every failure becomes an
/// `Error` carrying the server's own message. libpq is the C library every
/// other PostgreSQL client builds on: in Debian, and no extra C++ layer.
///
/// libpq's header stays out of this one, so that the store's tests can set
/// up their own schema without the client library's include path.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"

struct pg_conn;
struct pg_result;

namespace yav::server::pg {

/// The bounds every connection of the service is opened with, whatever its
/// URL says (a stricter value in the URL, or in the server's settings, is
/// kept). A database that stops answering, or a network path that drops
/// every packet without closing anything, is then an error after a few
/// seconds, never a wait without end; and the server itself ends a
/// transaction whose client vanished, so that its row locks do not stall
/// the other instances for longer than that.
///
/// Connecting: TCP, the start-up exchange, authentication and one query
/// take milliseconds on a network the service shares with its database;
/// three seconds leave room for TLS over a slow link and for a server busy
/// starting processes.
inline constexpr std::chrono::milliseconds kConnectBound{3000};
/// One statement on the server (statement_timeout). The service's
/// statements touch a few rows through indexes, and a delivery's COMMIT
/// waits for one WAL flush: milliseconds, or a few hundred of them on a
/// disk under load. Work that may take longer (schema upgrades, purging a
/// large mailbox) asks for more where it runs: Conn::allowLonger().
inline constexpr std::chrono::milliseconds kStatementBound{5000};
/// What may take longer asks for it: deleting a mailbox or a domain with
/// all its messages, purging one, or pruning the logs after a long pause
/// deletes rows by the hundred thousand; a schema upgrade may rewrite a
/// table, and an instance waits for another's to finish.
inline constexpr std::chrono::milliseconds kBulkBound{120000};
inline constexpr std::chrono::milliseconds kSchemaBound{900000};
/// How long the client waits for the answers of one call: the server's own
/// bound and then some, so that a statement the server ended reports the
/// server's error on a connection that stays usable, and only a server
/// that gives no answer at all is given up on by the client.
inline constexpr std::chrono::milliseconds kAnswerBound = kStatementBound + std::chrono::seconds(2);
/// An open transaction whose client sends nothing
/// (idle_in_transaction_session_timeout). The service never leaves one
/// waiting on itself for more than a round trip and a few microseconds of
/// decisions, so this is reached only when the client is gone or cut off:
/// it bounds how long that client's row locks hold back other instances.
inline constexpr std::chrono::milliseconds kIdleInTransactionBound{5000};
/// Data sent and not acknowledged (tcp_user_timeout), and keep-alive probes
/// on a silent connection (after 2 s, every second, three lost end it): a
/// dead path shows within about five seconds on both ends, an idle
/// connection included. Both ends are told, so that the server also drops
/// a client whose path died.
inline constexpr std::chrono::milliseconds kUnacknowledgedBound{5000};
inline constexpr int kKeepaliveIdleSeconds = 2;
inline constexpr int kKeepaliveIntervalSeconds = 1;
inline constexpr int kKeepaliveCount = 3;

/// A value of a query assembled from optional filters.
using Value = std::variant<std::string, std::int64_t>;

/// Bound parameters, in order ($1, $2, ...). Text goes in binary format so
/// that its length is kept; bytes go as bytea in binary format.
class Params {
 public:
  /// Text that PostgreSQL cannot hold (bytes that are not UTF-8, NUL) is
  /// stored with U+FFFD in their place rather than failing the write.
  Params& text(std::string_view value);
  Params& i64(std::int64_t value);
  Params& i64(std::optional<std::int64_t> value);
  Params& boolean(bool value);
  /// Bytes stored exactly; they must outlive the query.
  Params& bytes(std::string_view value);
  /// One text[] parameter holding `values` (each made storable as text()).
  Params& textArray(const std::vector<std::string>& values);
  Params& value(const Value& v);
  Params& values(const std::vector<Value>& vs);

  int size() const { return static_cast<int>(types_.size()); }

 private:
  friend class Conn;
  void add(unsigned type, std::string owned, int format);
  std::vector<unsigned> types_;
  std::vector<std::string> owned_;
  std::vector<std::optional<std::string_view>> borrowed_;
  std::vector<bool> null_;
  std::vector<int> formats_;
};

/// Whether `text` can be stored as PostgreSQL text unchanged: valid UTF-8
/// without NUL. A key that cannot be stored unchanged matches nothing.
bool storableText(std::string_view text);

class Result {
 public:
  explicit Result(pg_result* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&&) = delete;
  Result(const Result&) = delete;
  ~Result();

  int rows() const;
  /// Rows changed by INSERT, UPDATE or DELETE.
  std::int64_t affected() const;
  std::string text(int row, int col) const;
  std::int64_t i64(int row, int col) const;
  bool boolean(int row, int col) const;
  bool isNull(int row, int col) const;

 private:
  pg_result* r_;
};

/// One statement of a pipeline.
struct Statement {
  std::string sql;
  Params params;
};

class Conn {
 public:
  /// Connects to `url` (a postgres:// URL or key=value string) within
  /// `connect_wait` (or the URL's connect_timeout when that is shorter),
  /// with the bounds above in force on both ends.
  static Expected<std::unique_ptr<Conn>> open(const std::string& url,
                                              std::chrono::milliseconds connect_wait = kConnectBound);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  /// Runs one statement, prepared once per connection and then reused; with
  /// `binary_result` the columns come back in binary format (for bytea).
  Expected<Result> exec(const std::string& sql, const Params& params = {}, bool binary_result = false);
  /// Runs SQL without parameters (several statements allowed).
  Error run(const std::string& sql);
  /// Sends every statement at once and then reads their answers, so that
  /// they cost one round trip together instead of one each (libpq's
  /// pipeline mode). The server stops at the first failure and skips the
  /// rest; that failure is returned. A transaction begun in the pipeline
  /// stays open (or aborted) for the caller to end. `answered`, when given,
  /// is set to the number of statements that succeeded.
  Expected<std::vector<Result>> pipeline(const std::vector<Statement>& statements, std::size_t* answered = nullptr);
  /// Whether a transaction is open (or aborted and not yet rolled back).
  bool inTransaction() const;

  /// How long each later call waits for its answers (kAnswerBound unless
  /// set): a probe that must answer quickly sets less.
  void setAnswerWait(std::chrono::milliseconds wait) { answer_wait_ = wait; }
  /// Lets each statement of the open transaction run for up to `bound`
  /// (SET LOCAL statement_timeout), and waits for the answers accordingly;
  /// once the transaction ends, the usual bounds hold again.
  Error allowLonger(std::chrono::milliseconds bound);
  /// True when the last call was given up because no answer came in time;
  /// the connection is then broken.
  bool timedOut() const { return timed_out_; }

  /// The SQLSTATE of the last failed statement, "" after a success.
  const std::string& lastState() const { return state_; }
  /// True once the connection is lost: it is never reused.
  bool broken() const;
  /// Reads whatever the server sent while idle, so that a connection the
  /// server closed shows as broken before it is used.
  void poll();

  /// The connection's socket, to wait on for notifications.
  int socket() const;
  /// Reads what the server sent and returns the payloads of the
  /// notifications (LISTEN) among it; fails when the connection is lost.
  Expected<std::vector<std::string>> notifications();

 private:
  struct Bound;
  explicit Conn(pg_conn* c) : c_(c) {}
  /// The error of a failed call (from `r`, libpq, or the time-out).
  Error failure(pg_result* r);
  /// Starts a call: its deadline, and the state of the last one cleared.
  void begin();
  /// Sends what libpq holds, waiting at most until the deadline.
  bool flush();
  /// The next result of the call, waiting at most until the deadline;
  /// null once the answers of a query are all read, or on failure.
  pg_result* next();
  /// Reads (and drops) the answer's results up to its closing null.
  void skipRest();
  /// Sends SQL without parameters and reads every answer until the
  /// deadline; the first failure is returned.
  Error simple(const std::string& sql);

  pg_conn* c_;
  bool poisoned_ = false;  ///< left in an unknown state of the protocol
  bool timed_out_ = false;
  std::chrono::milliseconds answer_wait_ = kAnswerBound;
  std::chrono::milliseconds wait_ = kAnswerBound;  ///< the current call's
  /// The bound allowLonger() set, until the transaction ends.
  std::optional<std::chrono::milliseconds> longer_;
  std::chrono::steady_clock::time_point deadline_;
  std::string state_;
  /// Prepared statement names by SQL text; the texts come from the code,
  /// never from input, so the cache stays small.
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace yav::server::pg
