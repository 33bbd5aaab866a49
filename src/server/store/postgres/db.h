#pragma once
/// Thin RAII owners of a libpq connection and its results, so the store's
/// queries read as SQL plus bound values and every failure becomes an
/// `Error` carrying the server's own message. libpq is the C library every
/// other PostgreSQL client builds on: in Debian, and no extra C++ layer.
///
/// libpq's header stays out of this one, so that the store's tests can set
/// up their own schema without the client library's include path.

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
  /// Connects to `url` (a postgres:// URL or key=value string) with a
  /// connect time-out of a few seconds unless the URL sets its own.
  static Expected<std::unique_ptr<Conn>> open(const std::string& url);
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
  explicit Conn(pg_conn* c) : c_(c) {}
  Error failure(pg_result* r);
  pg_conn* c_;
  bool poisoned_ = false;  ///< left in an unknown state of the protocol
  std::string state_;
  /// Prepared statement names by SQL text; the texts come from the code,
  /// never from input, so the cache stays small.
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace yav::server::pg
