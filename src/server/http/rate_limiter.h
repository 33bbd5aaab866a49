#pragma once
/// A token bucket per caller (a token's fingerprint, or the remote address
/// of a caller without a valid token): `rate` requests per second on
/// average, bursts of twice as many.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace yav::server {

class RateLimiter {
 public:
  /// `rate` <= 0 lets everything through.
  explicit RateLimiter(double rate);

  /// Takes one request from `key`'s bucket at time `now` (seconds on a
  /// steady clock). 0 when the request may proceed, otherwise the whole
  /// seconds (at least 1) after which it would.
  std::int64_t take(const std::string& key, double now);

 private:
  struct Bucket {
    double tokens = 0;
    double updated = 0;
  };
  /// Drops the buckets that have filled up again, so that callers that come
  /// and go (one per remote address) do not grow the table without end.
  void forgetIdle(double now);

  double rate_;
  double burst_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace yav::server
