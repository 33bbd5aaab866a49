/*
 * Refills a caller's bucket for the time since its last use, then takes one token or answers how
 * long to wait, all under one mutex.
 */
#include "server/http/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace yav::server {
namespace {
constexpr std::size_t kMaxBuckets = 10000;
}

// A burst of at least one request, so that a rate below one every two
// seconds still lets requests through.
RateLimiter::RateLimiter(double rate) : rate_(rate), burst_(std::max(1.0, 2 * rate)) {}

std::int64_t RateLimiter::take(const std::string& key, double now) {
  if (rate_ <= 0) return 0;
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxBuckets) forgetIdle(now);
    it = buckets_.emplace(key, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  b.tokens = std::min(burst_, b.tokens + std::max(0.0, now - b.updated) * rate_);
  b.updated = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return 0;
  }
  // With rate 0.5 and 0.25 tokens left, 0.75 / 0.5 gives 1.5 seconds, returned as 2.
  const double wait = (1 - b.tokens) / rate_;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait)));
}

// The caller must hold mu_. A full bucket equals a newly made one, so erasing it changes no
// answer.
void RateLimiter::forgetIdle(double now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (it->second.tokens + (now - it->second.updated) * rate_ >= burst_) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace yav::server
