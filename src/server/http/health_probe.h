#pragma once
/// The database's health as a thread of the service keeps finding it, for
/// /healthz and the yav_database_up gauge. They read the last verdict
/// instead of calling the store, so that they answer at once whatever the
/// database does: a request never waits for a ping, and a ping that does
/// not come back in time counts as a failure rather than a wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "server/common/log.h"
#include "server/store/store.h"

namespace yav::server {

struct HealthTiming {
  /// From the end of one ping to the start of the next.
  std::chrono::milliseconds interval{500};
  /// A ping not answered within this is a failure; its late answer does
  /// not make the database healthy again, the next ping in time does.
  std::chrono::milliseconds bound{1500};
};

class HealthProbe {
 public:
  /// Pings once before returning (waiting at most `timing.bound`), so that
  /// the verdict is known from the start, then again every interval until
  /// destroyed. Each change of verdict is one `health check` line of `log`.
  HealthProbe(Store& store, Log& log, HealthTiming timing = {});
  /// Waits for a ping under way to return (the store bounds its calls).
  ~HealthProbe();
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  /// Whether the database answered the last ping, in time. Never blocks.
  bool up() const { return up_.load(std::memory_order_acquire); }

 private:
  /// Asks the pinger for a ping and judges what comes back within the
  /// bound. Called with `mu_` held, by the constructor and then by the
  /// watcher only.
  void probe(std::unique_lock<std::mutex>& lock);
  void watch();
  void ping();

  Store& store_;
  Log& log_;
  const HealthTiming timing_;
  std::atomic<bool> up_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::uint64_t asked_ = 0, answered_ = 0;  ///< pings asked for, and the last one answered
  Error answer_;                            ///< what ping `answered_` found
  std::string fault_;                       ///< the verdict last logged, "" when healthy
  std::thread pinger_, watcher_;
};

}  // namespace yav::server
