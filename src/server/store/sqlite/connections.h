#pragma once
/// The SQLite engine's connections to one file: one writer for every change,
/// behind a mutex (BEGIN IMMEDIATE ... COMMIT; WAL with full sync, so a
/// returned commit is on disk), and a pool of readers, so that reads never
/// wait for the writer. They also keep what the file's faults said, for
/// ping().

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/store/sqlite/db.h"

namespace yav::server::sqlite {

class Connections {
 public:
  Connections(std::string path, std::unique_ptr<Db> writer);
  /// Stops the check of startCheck(), if it still runs.
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  /// Healthy only while the file can be read and written: a corruption
  /// seen by any operation or by the check at start stays until the
  /// service is restarted (the file does not mend itself); an I/O fault
  /// stays until a write commits again. A load balancer then takes an
  /// instance that cannot serve its data out of rotation.
  Error health();

  /// Starts PRAGMA quick_check on a connection of its own, so that damage
  /// in pages no request has touched yet shows in health() without delaying
  /// the start; a large file takes a while to read. It gives up when the
  /// connections close.
  void startCheck();

  /// Runs `fn` on the writer inside BEGIN IMMEDIATE ... COMMIT; any error
  /// rolls the whole transaction back.
  template <class T>
  Expected<T> write(const std::function<Expected<T>(Db&)>& fn) {
    std::optional<Expected<T>> out;
    if (Error e = inWriteTransaction([&](Db& db) {
          out.emplace(fn(db));
          return out->error();
        })) {
      return e;
    }
    return std::move(*out);
  }

  /// Runs `fn` on a reader connection of its own for the call.
  template <class T>
  Expected<T> read(const std::function<Expected<T>(Db&)>& fn) {
    std::optional<Expected<T>> out;
    if (Error e = onReader([&](Db& db) { out.emplace(fn(db)); })) return e;
    return std::move(*out);
  }

  /// read() in one read transaction, so that what `fn` reads agrees (a page
  /// and its total).
  template <class T>
  Expected<T> snapshot(const std::function<Expected<T>(Db&)>& fn) {
    return read<T>([&](Db& db) -> Expected<T> {
      if (Error e = db.exec("BEGIN")) return e;
      Expected<T> result = fn(db);
      db.exec("COMMIT");
      return result;
    });
  }

 private:
  /// fn's error, or the transaction's own.
  Error inWriteTransaction(const std::function<Error(Db&)>& fn);
  /// The error of opening a reader; none once `fn` ran.
  Error onReader(const std::function<void(Db&)>& fn);
  /// A reader connection for the pool; each is used by one thread at a time.
  Expected<std::unique_ptr<Db>> openReader();
  /// Keeps what `db`'s last operation said about the file for health();
  /// `committed`: a write transaction went through, so the file takes
  /// writes again.
  void noteFault(Db& db, bool committed);

  static constexpr std::size_t kMaxIdleReaders = 16;

  const std::string path_;
  std::mutex write_mu_;
  std::unique_ptr<Db> writer_;
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Db>> readers_;

  std::mutex health_mu_;
  std::string corrupt_;   // what showed the file damaged; "" while none did
  std::string io_fault_;  // the last read or write fault since a commit went through
  std::atomic<bool> stopping_{false};
  std::thread checker_;
};

}  // namespace yav::server::sqlite
