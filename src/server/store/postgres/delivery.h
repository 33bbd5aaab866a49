#pragma once
/// A batch of deliveries on PostgreSQL, in one transaction whatever other
/// instances do at the same moment. The batch's mailboxes are locked (in ID
/// order, the order every delivery locks them in) and raised only within
/// their quotas, so deliveries to different mailboxes never wait on each
/// other; the bytes come out of this instance's allotment of the storage
/// cap (see Escrow), carved anew only when it falls short. Row locks are
/// taken in one order: `installation`, allotments, mailboxes, then the
/// namespaces of those in one (whose quota their deliveries share, so
/// that only a namespace's own deliveries wait for each other). A message's
/// seq is drawn after its mailbox's row is locked, so that within a mailbox
/// it follows the order of the commits, which retention goes by.
///
/// A mailbox that another transaction holds, or whose namespace another
/// transaction holds, is not waited for at first:
/// the deliveries to it are set aside, the others committed, and only then
/// are those waited for, a moment (kLockWait). So one mailbox held for long
/// (by an instance cut off between its delivery's two round trips, until
/// the server ends that transaction; by a purge) holds back no delivery to
/// any other, and once its wait has run out, deliveries to it are deferred
/// at once while it stays held.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/common/log.h"
#include "server/store/postgres/escrow.h"
#include "server/store/postgres/pool.h"
#include "server/store/rules.h"
#include "server/store/store.h"

namespace yav::server::pg {

/// What a committed batch did.
struct Delivered {
  std::vector<DeliveryResult> results;  ///< one per delivery, in order
  std::int64_t stored_bytes = 0;        ///< every copy stored
  std::map<std::string, Added> raised;  ///< what each mailbox received
};

/// The INSERT of one email log entry, its ID and time filled in when left
/// out.
Statement emailInsert(const EmailLogEntry& entry);

/// How long a delivery waits for a mailbox that another transaction holds.
/// Another instance's delivery holds one for two round trips and a WAL
/// flush, milliseconds; a second means a holder that stalled or was cut
/// off, or a long purge.
inline constexpr std::chrono::milliseconds kLockWait{1000};

/// The mailboxes a delivery waited for in vain, for kBusyFor or until one
/// is found free: meanwhile their deliveries are deferred without waiting.
class HeldMailboxes {
 public:
  using Clock = std::chrono::steady_clock;
  /// About the longest the server keeps the transaction of a client that
  /// vanished.
  static constexpr auto kBusyFor = kIdleInTransactionBound;

  void held(const std::set<std::string>& ids);
  bool isHeld(const std::string& id);
  /// Locked by a delivery: no longer held.
  void freed(const std::set<std::string>& ids);

 private:
  static constexpr std::size_t kMost = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> until_;
};

/// The mailboxes that deliveries found in no namespace. A mailbox's
/// namespace never changes, so a batch whose mailboxes are all known to be
/// in none skips the statement that locks namespaces: mail to plain
/// mailboxes pays nothing for them.
class PlainMailboxes {
 public:
  bool all(const std::set<std::string>& ids);
  void learn(const std::set<std::string>& ids);

 private:
  static constexpr std::size_t kMost = 65536;
  std::mutex mu_;
  std::unordered_set<std::string> plain_;
};

/// Stores `batch` under `cap` (see Store::deliver()) and tells the other
/// instances of the mailboxes that received mail, as `instance`; `log`
/// (may be null) hears when that news could not be sent.
Expected<Delivered> deliverBatch(Pool& pool, Escrow& escrow, HeldMailboxes& held, PlainMailboxes& plain,
                                 const std::string& instance, Log* log, const std::vector<Delivery>& batch,
                                 std::int64_t cap);

}  // namespace yav::server::pg
