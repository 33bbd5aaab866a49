#include "server/store/postgres/pool.h"

#include <algorithm>
#include <utility>

#include "server/common/log_text.h"

namespace yav::server::pg {
namespace {

constexpr char kDatabaseUnavailable[] = "database unavailable";

/// Class 08 is a connection failure, 57P01-57P03 a server going away.
bool lostState(std::string_view state) { return state.starts_with("08") || state.starts_with("57P"); }

}  // namespace

Pool::Pool(std::string url, Log* log, bool ready) : url_(std::move(url)), log_(log), ready_(ready) {}

Error Pool::writeTogether(std::vector<Statement> statements) {
  if (statements.empty()) return {};
  statements.insert(statements.begin(), Statement{"BEGIN", {}});
  statements.push_back({"COMMIT", {}});
  return retrying([&](Conn& c, bool& committing) -> Error {
    committing = true;
    auto r = c.pipeline(statements);
    return r.error();
  });
}

Error Pool::retrying(const std::function<Error(Conn&, bool&)>& fn) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    if (!ready_.load(std::memory_order_acquire)) return Error::unavailable(kDatabaseUnavailable);
    bool reused = false;
    auto conn = take(reused);
    if (!conn) return unavailable(conn.error());
    Conn& c = **conn;
    bool committing = false;
    const Error failed = fn(c, committing);
    const std::string state = c.lastState();
    if (!failed) {
      give(std::move(*conn));
      up();
      return {};
    }
    // The call's own failure is the one to report; a ROLLBACK that fails
    // too leaves a broken connection, which is discarded below.
    if (!c.broken() && c.inTransaction()) (void)c.run("ROLLBACK");
    if (c.broken() || lostState(state)) {
      const bool silent = c.timedOut();
      discard(std::move(*conn));
      // Closed by the server while idle (a restart), rather than a
      // database that stopped answering: once more, on a new connection.
      if (reused && !committing && attempt == 1 && !silent) {
        dropIdle();
        continue;
      }
      return lost(failed);
    }
    give(std::move(*conn));
    if ((state == "40001" || state == "40P01") && attempt < kAttempts) continue;
    return failed;
  }
}

Expected<std::unique_ptr<Conn>> Pool::take(bool& reused) {
  const bool probe = down_.load();
  if (probe && !claimProbe()) return Error::unavailable(kDatabaseUnavailable);
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A call waiting for a place gives up once the database is found down.
    const bool placed = cv_.wait_for(lock, kAnswerBound, [&] {
      return (!probe && down_.load()) || !idle_.empty() || open_ < kMaxOpen;
    });
    if (!placed || (!probe && down_.load())) return Error::unavailable(kDatabaseUnavailable);
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      c->poll();
      if (c->broken()) {
        --open_;
        continue;
      }
      reused = true;
      if (probe) endProbe();
      return c;
    }
    ++open_;
  }
  reused = false;
  auto c = Conn::open(url_, probe ? kProbeBound : kConnectBound);
  if (probe) endProbe();
  if (c) {
    // A message answered 250 must be on disk: a server configured not to
    // wait for its commits is overruled on this connection.
    auto sync = (*c)->exec(
        "SELECT set_config('synchronous_commit', 'on', false) WHERE current_setting('synchronous_commit') = 'off'");
    if (sync) return c;
    c = sync.error();
  }
  discard(nullptr);
  return c;
}

bool Pool::claimProbe() {
  std::lock_guard lock(probe_mu_);
  if (probing_ || std::chrono::steady_clock::now() < next_probe_) return false;
  probing_ = true;
  return true;
}

void Pool::endProbe() {
  std::lock_guard lock(probe_mu_);
  probing_ = false;
  next_probe_ = std::chrono::steady_clock::now() + kProbeEvery;
}

Error Pool::ping() {
  if (!ready_.load(std::memory_order_acquire)) return Error::unavailable(kDatabaseUnavailable);
  std::lock_guard lock(ping_mu_);
  for (int attempt = 1;; ++attempt) {
    const bool reused = ping_conn_ != nullptr;
    if (reused) ping_conn_->poll();
    if (!ping_conn_ || ping_conn_->broken()) {
      auto c = Conn::open(url_, kProbeBound);
      if (!c) return lost(c.error());
      ping_conn_ = std::move(*c);
      ping_conn_->setAnswerWait(kProbeBound);
    }
    auto r = ping_conn_->exec("SELECT 1");
    if (r) {
      up();
      return {};
    }
    const bool silent = ping_conn_->timedOut();
    ping_conn_.reset();
    // Closed by the server while idle (a restart): once more, anew.
    if (reused && !silent && attempt == 1) continue;
    return lost(r.error());
  }
}

void Pool::give(std::unique_ptr<Conn> c) {
  if (c->broken()) return discard(std::move(c));
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

void Pool::discard(std::unique_ptr<Conn> c) {
  c.reset();
  std::lock_guard<std::mutex> lock(mu_);
  --open_;
  cv_.notify_one();
}

void Pool::dropIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  open_ -= idle_.size();
  idle_.clear();
  cv_.notify_all();
}

Error Pool::unavailable(const Error& cause) {
  if (!down_.exchange(true)) {
    if (log_) log_->line("store", "database unavailable: " + logQuote(cause.text()));
    // What found it down was as good as a probe; and a call waiting for a
    // place gives up.
    {
      std::lock_guard lock(probe_mu_);
      next_probe_ = std::chrono::steady_clock::now() + kProbeEvery;
    }
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  return Error::unavailable(kDatabaseUnavailable);
}

Error Pool::lost(const Error& cause) {
  dropIdle();
  return unavailable(cause);
}

void Pool::up() {
  if (down_.load(std::memory_order_relaxed) && down_.exchange(false) && log_) {
    log_->line("store", "database reachable again");
  }
}

Error Pool::await(const std::function<bool(std::chrono::milliseconds)>& pause,
                  const std::function<void(const std::string&)>& say, const std::function<Error(Conn&)>& prepare) {
  if (ready_.load()) return {};
  // The count and the pause go on from a call that was told to stop.
  std::chrono::milliseconds& backoff = wait_backoff_;
  for (;;) {
    if (wait_attempts_ > 0) {
      if (!pause(backoff)) return Error("stopped while waiting for the database");
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
    }
    const int attempt = ++wait_attempts_;
    auto conn = Conn::open(url_);
    Error e = conn ? prepare(**conn) : conn.error();
    if (!e) {
      ready_.store(true, std::memory_order_release);
      say("database reachable; schema current");
      return {};
    }
    // Only an unreachable database is waited for; a schema newer than
    // this service, say, is not going to change by waiting.
    if (conn && !(*conn)->broken() && !lostState((*conn)->lastState())) return e;
    say("waiting for the database (attempt " + std::to_string(attempt) + ", next in " +
        std::to_string(backoff.count()) + " ms): " + e.text());
  }
}

}  // namespace yav::server::pg
