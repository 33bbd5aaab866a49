/*
 * Runs each operation on the one writer or on a pooled reader, then lets noteFault() collect what
 * the connection learned about the file. write() arrives through inWriteTransaction(), read() and
 * snapshot() through onReader(). The thread of startCheck() reports into the same two strings,
 * corrupt_ and io_fault_, which health() reads under health_mu_. The pool's mutex is held only
 * while a reader is taken or returned, not while it works.
 */
#include "server/store/sqlite/connections.h"

#include <utility>

#include "server/store/sqlite/query.h"

namespace yav::server::sqlite {

Connections::Connections(std::string path, std::unique_ptr<Db> writer)
    : path_(std::move(path)), writer_(std::move(writer)) {}

// The flag makes the progress handler interrupt the check. The join must come before the members
// are destroyed, because the thread uses them.
Connections::~Connections() {
  stopping_ = true;
  if (checker_.joinable()) checker_.join();
}

Error Connections::health() {
  {
    // Released before the read below, whose noteFault() may take the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(health_mu_);
    if (!corrupt_.empty()) return Error(corrupt_);
    if (!io_fault_.empty()) return Error(io_fault_);
  }
  auto r = read<std::int64_t>([](Db& db) { return scalar(db, "SELECT 1"); });
  return r.error();
}

// Call it at most once: assigning to a std::thread that is still joinable ends the program.
void Connections::startCheck() {
  checker_ = std::thread([this] {
    auto db = openReader();
    if (!db) {
      std::lock_guard<std::mutex> lock(health_mu_);
      io_fault_ = db.error().text();
      return;
    }
    // SQLite calls this about every 1000 virtual machine instructions, and a nonzero result
    // interrupts the statement. The interruption is not recorded as a fault.
    sqlite3_progress_handler((*db)->handle(), 1000,
                             [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; },
                             &stopping_);
    auto check = Stmt::prepare(**db, "PRAGMA quick_check(1)");
    if (check) {
      auto row = check->step();
      if (row && *row && check->text(0) != "ok") {
        std::string found = check->text(0);
        for (char& c : found) c = c == '\n' ? ' ' : c;
        std::lock_guard<std::mutex> lock(health_mu_);
        if (corrupt_.empty()) corrupt_ = "database check: " + found;
      }
    }
    noteFault(**db, false);
  });
}

// BEGIN IMMEDIATE takes the write lock up front, so `fn` does not fail halfway on upgrading a read
// lock. `fn` must not start another write: write_mu_ is already held.
Error Connections::inWriteTransaction(const std::function<Error(Db&)>& fn) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (Error e = writer_->exec("BEGIN IMMEDIATE")) {
    noteFault(*writer_, false);
    return e;
  }
  if (Error e = fn(*writer_)) {
    // The operation's failure is the one to report; should the ROLLBACK
    // fail as well, the next BEGIN IMMEDIATE says so.
    (void)writer_->exec("ROLLBACK");
    noteFault(*writer_, false);
    return e;
  }
  if (Error e = writer_->exec("COMMIT")) {
    // A failed COMMIT may leave the transaction open or already rolled back; autocommit being off
    // means it is still open.
    if (!sqlite3_get_autocommit(writer_->handle())) (void)writer_->exec("ROLLBACK");
    noteFault(*writer_, false);
    return e;
  }
  noteFault(*writer_, true);
  return {};
}

Error Connections::onReader(const std::function<void(Db&)>& fn) {
  std::unique_ptr<Db> db;
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!readers_.empty()) {
      db = std::move(readers_.back());
      readers_.pop_back();
    }
  }
  if (!db) {
    auto opened = openReader();
    if (!opened) {
      std::lock_guard<std::mutex> lock(health_mu_);
      io_fault_ = opened.error().text();
      return opened.error();
    }
    db = std::move(*opened);
  }
  fn(*db);
  noteFault(*db, false);
  // A reader left in a transaction by a failed read is rolled back before
  // it is reused; if even that fails, the next read's BEGIN reports it.
  if (!sqlite3_get_autocommit(db->handle())) (void)db->exec("ROLLBACK");
  std::lock_guard<std::mutex> lock(pool_mu_);
  // With 16 readers idle, this one is closed as `db` leaves scope, after the lock, declared later,
  // is released.
  if (readers_.size() < kMaxIdleReaders) readers_.push_back(std::move(db));
  return {};
}

Expected<std::unique_ptr<Db>> Connections::openReader() {
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
  return Db::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
}

// The first corruption text is kept, while a newer I/O fault replaces the older one. A commit
// clears io_fault_ only if no fault was noted during its transaction.
void Connections::noteFault(Db& db, bool committed) {
  auto [code, text] = db.takeFault();
  if (code == 0 && !committed) return;  // a read went through: nothing to note, no lock taken
  std::lock_guard<std::mutex> lock(health_mu_);
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
    if (corrupt_.empty()) corrupt_ = "database damaged: " + text;
  } else if (code != 0) {
    io_fault_ = "database: " + text;
  } else if (committed) {
    io_fault_.clear();
  }
}

}  // namespace yav::server::sqlite
