#pragma once
/// Thin RAII owners of a SQLite connection and a prepared statement, so the
/// store's queries read as SQL plus bound values and every failure becomes an
/// `Error` carrying SQLite's own message.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"

namespace yav::server::sqlite {

/// Bytes bound as a BLOB without a copy; they must outlive the statement's
/// execution.
struct Blob {
  std::string_view bytes;
};

/// A value of a query assembled from optional filters.
using Value = std::variant<std::string, std::int64_t>;

class Db {
 public:
  /// Opens `path` with `flags` (SQLITE_OPEN_*), sets the busy time-out and
  /// turns foreign keys on.
  static Expected<std::unique_ptr<Db>> open(const std::string& path, int flags);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* handle() const { return db_; }
  /// Runs SQL that returns no rows (several statements allowed).
  Error exec(const char* sql);
  /// The connection's last error. A failure that says the file cannot be
  /// read or written is also kept for takeFault().
  Error lastError();
  std::int64_t changes() const { return sqlite3_changes64(db_); }

  /// The last failure since the previous call that says the database file
  /// cannot be read or written (corruption, an I/O error, a full disk, a
  /// file that cannot be opened or written), as SQLite's primary result
  /// code and text; {0, ""} when there was none. Busy and constraint
  /// failures are the callers' business and not kept.
  std::pair<int, std::string> takeFault();

 private:
  friend class Stmt;
  explicit Db(sqlite3* db) : db_(db) {}
  void noteFailure(const char* text);
  sqlite3* db_;
  int fault_code_ = 0;
  std::string fault_text_;
  /// Prepared statements kept for reuse, by SQL text. A statement in use is
  /// out of the cache, so the same SQL may run nested. The texts come from
  /// the code, never from input, so the cache stays small.
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

class Stmt {
 public:
  static Expected<Stmt> prepare(Db& db, std::string_view sql);
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_), sql_(std::move(other.sql_)) {
    other.stmt_ = nullptr;
  }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  /// Resets the statement and hands it back to its connection's cache.
  ~Stmt();

  /// Binds the next parameter (1, 2, ... in call order).
  Stmt& bind(std::string_view text);
  Stmt& bind(const std::string& text) { return bind(std::string_view(text)); }
  Stmt& bind(const char* text) { return bind(std::string_view(text)); }
  Stmt& bind(std::int64_t value);
  Stmt& bind(int value) { return bind(static_cast<std::int64_t>(value)); }
  Stmt& bind(bool value) { return bind(static_cast<std::int64_t>(value ? 1 : 0)); }
  Stmt& bind(Blob blob);
  Stmt& bind(std::optional<std::int64_t> value);
  Stmt& bind(const Value& value);
  Stmt& bindAll(const std::vector<Value>& values);

  /// Advances: true with a row, false when done.
  Expected<bool> step();
  /// Runs a statement that returns no rows.
  Error run();

  std::int64_t i64(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool boolean(int col) const { return i64(col) != 0; }
  bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) const;

 private:
  Stmt(Db& db, sqlite3_stmt* stmt, std::string sql) : db_(&db), stmt_(stmt), sql_(std::move(sql)) {}
  Db* db_;
  sqlite3_stmt* stmt_;
  std::string sql_;
  int next_ = 1;
  int bind_rc_ = SQLITE_OK;
};

}  // namespace yav::server::sqlite
