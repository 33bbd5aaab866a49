#pragma once
/// RCPT's early answers on PostgreSQL, remembered for a second (kRcptLag)
/// instead of a round trip at every recipient: the mailboxes that accept
/// mail, and the installation's usage. Whatever this instance changes is
/// forgotten at once (forget()) and its own deliveries are added as they
/// commit; what other instances do shows within the lag. The delivery's
/// transaction is always exact.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/store/rules.h"
#include "server/store/store.h"

namespace yav::server::pg {

/// How long RCPT's early answers may lag behind what other instances did.
inline constexpr std::chrono::seconds kRcptLag{1};

/// Recipients that accept mail, by address key (local@domain, lower case).
/// Only those are remembered, so that a refusal (550) is never an old
/// answer.
class RecipientCache {
 public:
  using Clock = std::chrono::steady_clock;

  /// The recipient remembered for `key` within the lag, if any; else the
  /// generation to hand to remember() with what the database says.
  std::optional<Recipient> find(const std::string& key, Clock::time_point now, std::uint64_t& generation);
  /// Remembers what was read at `now`, unless a change of this instance
  /// came in since find() gave out `generation`: what was read may predate
  /// it. Refusals are not remembered.
  void remember(const std::string& key, const Recipient& r, std::uint64_t generation, Clock::time_point now);
  /// A commit of this instance added `raised` to these mailboxes.
  void raise(const std::map<std::string, Added>& raised);
  /// Forgets everything (a change of this instance may make any of it wrong).
  void forget();

 private:
  struct Known {
    Recipient recipient;
    Clock::time_point at;
  };
  static constexpr std::size_t kMaxKnown = 4096;

  std::mutex mu_;
  std::unordered_map<std::string, Known> known_;
  /// Each one's address by mailbox ID (a mailbox has one address at a time:
  /// a rename forgets them all), so that a commit finds its mailboxes'
  /// entries without looking through every one.
  std::unordered_map<std::string, std::string> address_;
  /// Moves on with every forget().
  std::uint64_t generation_ = 0;
};

/// The installation's usage as last counted: a sum over the mailboxes,
/// which no delivery waits for, rather than a row that every delivery
/// writes.
class UsageCache {
 public:
  using Clock = std::chrono::steady_clock;

  /// The usage counted within the lag, if any.
  std::optional<std::int64_t> find(Clock::time_point now);
  void remember(std::int64_t used, Clock::time_point now);
  /// A commit of this instance stored `bytes` more.
  void add(std::int64_t bytes);
  /// Counts again at the next find().
  void forget();

 private:
  std::mutex mu_;
  std::int64_t used_ = 0;
  std::optional<Clock::time_point> at_;
};

}  // namespace yav::server::pg
