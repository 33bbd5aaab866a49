/*
 * Wraps SQLite's C interface so that destructors release connections and statements, and failures
 * come back as Error. Stmt::prepare() takes a statement out of the connection's cache or compiles
 * one, bind() fills its parameters in order, step() or run() executes it, and the destructor puts
 * it back. A bind failure is held until step() reports it. Failures that concern the file itself
 * are also noted on the Db for takeFault(). A Stmt points to its Db and must be destroyed before
 * it.
 */
#include "server/store/sqlite/db.h"

namespace yav::server::sqlite {

namespace {
// Long enough to ride out a checkpoint or another process's short write.
constexpr int kBusyTimeoutMs = 10000;
}  // namespace

Expected<std::unique_ptr<Db>> Db::open(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails, so it is closed here, after its
  // message has been copied. Closing a null handle does nothing.
  if (rc != SQLITE_OK) {
    Error error(std::string("open ") + path + ": " +
                (handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
    sqlite3_close_v2(handle);
    return error;
  }
  std::unique_ptr<Db> db(new Db(handle));
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  if (Error e = db->exec("PRAGMA foreign_keys = ON;")) return e;
  return db;
}

Db::~Db() {
  // Statements go first: sqlite3_close_v2() keeps a connection alive while any of its statements
  // is not finalized.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Error Db::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    Error error(message != nullptr ? message : sqlite3_errmsg(db_));
    noteFailure(error.text().c_str());
    sqlite3_free(message);
    return error;
  }
  return {};
}

// Call it right after the failure, since a later call on the connection can replace the error.
Error Db::lastError() {
  noteFailure(sqlite3_errmsg(db_));
  return Error(sqlite3_errmsg(db_));
}

void Db::noteFailure(const char* text) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ, 266, becomes 10,
  // SQLITE_IOERR.
  const int code = sqlite3_errcode(db_) & 0xff;
  switch (code) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
      fault_code_ = code;
      fault_text_ = text;
      break;
    default:
      break;
  }
}

std::pair<int, std::string> Db::takeFault() {
  std::pair<int, std::string> out{fault_code_, std::move(fault_text_)};
  fault_code_ = 0;
  fault_text_.clear();
  return out;
}

Expected<Stmt> Stmt::prepare(Db& db, std::string_view sql) {
  std::string text(sql);
  if (auto it = db.cache_.find(text); it != db.cache_.end()) {
    sqlite3_stmt* stmt = it->second;
    // Taken out while in use, so a nested prepare of the same SQL compiles a second statement
    // instead of disturbing this one.
    db.cache_.erase(it);
    return Stmt(db, stmt, std::move(text));
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db.handle(), text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    return db.lastError();
  }
  return Stmt(db, stmt, std::move(text));
}

Stmt::~Stmt() {
  // Null after a move: the new owner returns the statement.
  if (stmt_ == nullptr) return;
  // The reset ends the execution, which could otherwise hold a read transaction open; clearing the
  // bindings drops pointers to the caller's blobs.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // When a nested twin with the same SQL was returned first, the cache keeps that one and this one
  // is finalized.
  if (!db_->cache_.emplace(std::move(sql_), stmt_).second) sqlite3_finalize(stmt_);
}

Stmt& Stmt::bind(std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary may be passed. next_ advances even
  // on failure, and bind_rc_ keeps the first error.
  const int rc = sqlite3_bind_text64(stmt_, next_++, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, next_++, value);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(Blob blob) {
  // SQLITE_STATIC: SQLite reads the caller's bytes in place during step().
  const int rc = sqlite3_bind_blob64(stmt_, next_++, blob.bytes.empty() ? "" : blob.bytes.data(),
                                     blob.bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(std::optional<std::int64_t> value) {
  if (value) return bind(*value);
  const int rc = sqlite3_bind_null(stmt_, next_++);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(const Value& value) {
  return std::holds_alternative<std::string>(value) ? bind(std::get<std::string>(value))
                                                    : bind(std::get<std::int64_t>(value));
}

Stmt& Stmt::bindAll(const std::vector<Value>& values) {
  for (const Value& v : values) bind(v);
  return *this;
}

// A failed bind stops the statement before it executes. Do not call again after false: SQLite
// would start the statement over.
Expected<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return Error(std::string("bind: ") + sqlite3_errstr(bind_rc_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->lastError();
}

// Steps once, which completes a statement without rows; if there is a row, it is dropped unread.
Error Stmt::run() {
  auto row = step();
  if (!row) return row.error();
  return {};
}

std::string Stmt::text(int col) const {
  // The pointer is fetched before the length because fetching it may convert the value. Using the
  // length keeps embedded zero bytes; NULL and an empty value both give "".
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n));
}

}  // namespace yav::server::sqlite
