#include "server/http/health_probe.h"

namespace yav::server {

HealthProbe::HealthProbe(Store& store, Log& log, HealthTiming timing) : store_(store), log_(log), timing_(timing) {
  pinger_ = std::thread([this] { ping(); });
  {
    std::unique_lock lock(mu_);
    probe(lock);
  }
  watcher_ = std::thread([this] { watch(); });
}

HealthProbe::~HealthProbe() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  watcher_.join();
  pinger_.join();
}

void HealthProbe::probe(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t n = ++asked_;
  cv_.notify_all();
  const bool answered = cv_.wait_for(lock, timing_.bound, [&] { return stop_ || answered_ == n; }) && answered_ == n;
  if (stop_) return;
  const std::string fault = !answered ? "database: no answer within " + std::to_string(timing_.bound.count()) + " ms"
                            : answer_ ? "database: " + answer_.text()
                                      : "";
  up_.store(fault.empty(), std::memory_order_release);
  // The cause is logged when it changes, not at every probe.
  if (fault != fault_) log_.line("health check", fault.empty() ? "ok again" : fault);
  fault_ = fault;
}

void HealthProbe::watch() {
  std::unique_lock lock(mu_);
  for (;;) {
    // A ping that did not come back in time is waited for before the next
    // is asked for, so that hung pings never pile up.
    cv_.wait(lock, [&] { return stop_ || answered_ == asked_; });
    if (cv_.wait_for(lock, timing_.interval, [&] { return stop_; })) return;
    probe(lock);
  }
}

void HealthProbe::ping() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || asked_ > answered_; });
    if (stop_) return;
    const std::uint64_t n = asked_;
    lock.unlock();
    Error answer = store_.ping();
    lock.lock();
    answer_ = std::move(answer);
    answered_ = n;
    cv_.notify_all();
  }
}

}  // namespace yav::server
