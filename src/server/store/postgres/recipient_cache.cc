/*
 * Keeps two in-memory caches, each behind its own mutex, whose entries count only while younger
 * than kRcptLag. After a miss, the caller passes what it read to remember(), for recipients with
 * the generation find() set. Commits adjust the stored numbers in place, and forget() makes the
 * next find() miss.
 */
#include "server/store/postgres/recipient_cache.h"

namespace yav::server::pg {

std::optional<RecipientCache::Answer> RecipientCache::find(const std::string& key, Clock::time_point now,
                                                           std::uint64_t& generation) {
  std::lock_guard lock(mu_);
  generation = generation_;
  const auto k = known_.find(key);
  if (k == known_.end() || now - k->second.at >= kRcptLag) return std::nullopt;
  // A namespace that expired meanwhile ends here at once, as it does in
  // the database (whose clock this one is expected to follow).
  const Answer& a = k->second.answer;
  if (a && a->namespace_ends_at && nowMicros() >= *a->namespace_ends_at) return std::nullopt;
  return a;
}

void RecipientCache::remember(const std::string& key, const Answer& answer, std::uint64_t generation,
                              Clock::time_point now) {
  if (answer && !answer->accepts) return;
  std::lock_guard lock(mu_);
  // If find() gave out 4 and forget() has since moved on to 5, the answer is dropped.
  if (generation != generation_) return;
  if (known_.size() >= kMaxKnown) {
    // Both maps empty together: raise() indexes known_ by what address_ holds, and a leftover
    // address would insert a blank entry.
    known_.clear();
    address_.clear();
  }
  known_[key] = Known{answer, now};
  if (answer) address_[answer->mailbox_id] = key;
}

void RecipientCache::raise(const std::map<std::string, Added>& raised) {
  std::lock_guard lock(mu_);
  for (const auto& [id, add] : raised) {
    const auto address = address_.find(id);
    if (address == address_.end()) continue;
    Known& k = known_[address->second];
    // Empty if the address was since remembered as having no mailbox.
    if (k.answer) k.answer->used_bytes += add.bytes;
  }
}

void RecipientCache::forget() {
  std::lock_guard lock(mu_);
  known_.clear();
  address_.clear();
  ++generation_;
}

std::optional<std::int64_t> UsageCache::find(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!at_ || now - *at_ >= kRcptLag) return std::nullopt;
  return used_;
}

void UsageCache::remember(std::int64_t used, Clock::time_point now) {
  std::lock_guard lock(mu_);
  used_ = used;
  at_ = now;
}

void UsageCache::add(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  // at_ stays put, so additions do not prolong the count's life.
  used_ += bytes;
}

void UsageCache::forget() {
  std::lock_guard lock(mu_);
  at_.reset();
}

}  // namespace yav::server::pg
