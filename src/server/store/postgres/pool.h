#pragma once
/// The PostgreSQL engine's connections: a small pool, and the policy for a
/// database that goes away. A connection that breaks, or whose database
/// gave no answer within its bound, is dropped, and the database counts as
/// down: every call then fails at once as unavailable rather than waiting
/// out a bound of its own, while one call at a time, now and then, tries a
/// new connection (a probe, bounded by kProbeBound) and ping() tries at
/// every call, so the service recovers by itself when the database
/// returns. The outage is logged once, when it begins, and once when it
/// ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/common/log.h"
#include "server/store/postgres/db.h"

namespace yav::server::pg {

/// How a call uses its connection.
enum class Tx {
  kNone,      ///< one statement, no transaction of its own
  kWrite,     ///< BEGIN ... COMMIT
  kSnapshot,  ///< reads that must agree with each other
};

class Pool {
 public:
  /// `ready`: whether calls may go to the database at once, or only once
  /// await() found its schema current. `log` may be null.
  Pool(std::string url, Log* log, bool ready);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& url() const { return url_; }
  /// Whether the last call found the database unreachable.
  bool down() const { return down_.load(std::memory_order_relaxed); }

  /// Whether the database answers a trivial query, on a connection of its
  /// own (no call in the pool keeps it waiting) within kProbeBound: cheap,
  /// and quick whatever the database does. While the database is down,
  /// this is a probe.
  Error ping();

  /// Runs `fn` on a pooled connection, inside a transaction as `tx` says.
  template <class T>
  Expected<T> run(Tx tx, const std::function<Expected<T>(Conn&)>& fn) {
    return runOn<T>([&](Conn& c, bool& committing) -> Expected<T> {
      if (tx == Tx::kNone) return fn(c);
      if (Error e = c.run(tx == Tx::kWrite ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) return e;
      Expected<T> r = fn(c);
      if (!r) return r;
      committing = true;
      if (Error e = c.run("COMMIT")) return e;
      return r;
    });
  }

  /// Runs `fn` on a pooled connection; `fn` ends any transaction it begins
  /// and sets `committing` before it sends COMMIT. A transaction left open
  /// by a failure is rolled back. A lost connection is dropped: the call is
  /// retried once on a new one when the lost one came from the pool and
  /// nothing can have been committed (the server closed it while idle);
  /// otherwise the call fails as unavailable. Deadlocks and serialization
  /// failures are retried.
  template <class T>
  Expected<T> runOn(const std::function<Expected<T>(Conn&, bool&)>& fn) {
    std::optional<Expected<T>> out;
    if (Error e = retrying([&](Conn& c, bool& committing) {
          out.emplace(fn(c, committing));
          return out->error();
        })) {
      return e;
    }
    return std::move(*out);
  }

  /// The statements in one transaction and one round trip.
  Error writeTogether(std::vector<Statement> statements);

  /// Returns once the database can be used (see Store::awaitDatabase()):
  /// connects again and again, each time running `prepare` (the schema's
  /// upgrade) on the new connection, until that succeeds.
  Error await(const std::function<bool(std::chrono::milliseconds)>& pause,
              const std::function<void(const std::string&)>& say, const std::function<Error(Conn&)>& prepare);

 private:
  /// runOn() without its result: fn's error, or the unavailable one.
  Error retrying(const std::function<Error(Conn&, bool&)>& fn);
  /// An idle connection that still looks alive, or a new one; waits while
  /// all kMaxOpen are in use, for as long as one call may take. While the
  /// database is down, fails at once unless this call is the probe.
  Expected<std::unique_ptr<Conn>> take(bool& reused);
  /// Whether this call may be the probe: none is under way and the last
  /// ended kProbeEvery ago; endProbe() when it is done.
  bool claimProbe();
  void endProbe();
  /// Back to the pool, unless it broke.
  void give(std::unique_ptr<Conn> c);
  /// Closes a connection taken from the pool (or frees the place of one
  /// that never opened).
  void discard(std::unique_ptr<Conn> c);
  void dropIdle();
  /// The failure of a call that could not reach the database; the cause is
  /// logged once, when the database goes away, not on every call while it
  /// is gone.
  Error unavailable(const Error& cause);
  /// unavailable() for a connection that broke or a database that did not
  /// answer: the idle connections most likely went the same way (a
  /// restart, a dead path) and are dropped.
  Error lost(const Error& cause);
  void up();

  /// Connections per instance: enough for the service's threads, few
  /// enough that several instances stay far below the server's limit.
  static constexpr std::size_t kMaxOpen = 8;
  /// A probe's bound, for connecting and for its answer: a database on the
  /// service's network answers both in milliseconds, so one that takes a
  /// second is not fit to serve.
  static constexpr std::chrono::milliseconds kProbeBound{1000};
  /// How often calls probe a database that is down; ping() probes whenever
  /// it is called.
  static constexpr std::chrono::milliseconds kProbeEvery{1000};

  const std::string url_;
  Log* const log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;  ///< idle and in use
  std::atomic<bool> down_{false};
  std::mutex probe_mu_;
  bool probing_ = false;
  std::chrono::steady_clock::time_point next_probe_;
  /// ping()'s connection.
  std::mutex ping_mu_;
  std::unique_ptr<Conn> ping_conn_;
  /// False until the schema is known to be current (await()).
  std::atomic<bool> ready_;
  /// Attempts of await() so far, and its next pause.
  int wait_attempts_ = 0;
  std::chrono::milliseconds wait_backoff_{250};
};

}  // namespace yav::server::pg
