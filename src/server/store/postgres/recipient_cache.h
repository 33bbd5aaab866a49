#pragma once
/// RCPT's early answers on PostgreSQL, remembered for a second (kRcptLag)
/// instead of a round trip at every recipient: the mailboxes that accept
/// mail, the addresses that have none, and the installation's usage.
/// Whatever this instance changes is forgotten at once (forget()) and its
/// own deliveries are added as they commit; what other instances do shows
/// within the lag. The delivery's transaction is always exact.
///
/// SQLite has none of this: its lookups are local and as cheap as the
/// cache's, and every change would have to forget.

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

/// What RCPT found for an address key (local@domain, lower case): a
/// recipient that accepts mail, or none (no such mailbox), so that a flood
/// of mail to addresses that do not exist costs no round trip each. A
/// mailbox that refuses mail (disabled) is read again each time, as before.
/// A mailbox of a namespace is remembered with the moment its namespace
/// expires, so that an expiry shows here at once; a namespace that another
/// instance deletes shows within the lag, as a deleted mailbox does (and
/// the delivery's transaction stores nothing for it either way).
class RecipientCache {
 public:
  using Clock = std::chrono::steady_clock;
  /// A recipient, or none at that address.
  using Answer = std::optional<Recipient>;

  /// The answer remembered for `key` within the lag, if any; either way
  /// `generation` is set, to hand to remember() with what the database says.
  std::optional<Answer> find(const std::string& key, Clock::time_point now, std::uint64_t& generation);
  /// Remembers what was read at `now`, unless a change of this instance
  /// came in since find() gave out `generation`: what was read may predate
  /// it.
  void remember(const std::string& key, const Answer& answer, std::uint64_t generation, Clock::time_point now);
  /// A commit of this instance added `raised` to these mailboxes.
  void raise(const std::map<std::string, Added>& raised);
  /// Forgets everything (a change of this instance may make any of it wrong).
  void forget();

 private:
  struct Known {
    Answer answer;
    Clock::time_point at;
  };
  static constexpr std::size_t kMaxKnown = 4096;

  std::mutex mu_;
  std::unordered_map<std::string, Known> known_;
  /// Each recipient's address by mailbox ID (a mailbox has one address at
  /// a time: a rename forgets them all), so that a commit finds its
  /// mailboxes' entries without looking through every one.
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
