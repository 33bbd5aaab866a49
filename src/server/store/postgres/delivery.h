#pragma once
/// A batch of deliveries on PostgreSQL, in one transaction whatever other
/// instances do at the same moment. The batch's mailboxes are locked (in ID
/// order, the order every delivery locks them in) and raised only within
/// their quotas, so deliveries to different mailboxes never wait on each
/// other; the bytes come out of this instance's allotment of the storage
/// cap (see Escrow), carved anew only when it falls short. Row locks are
/// taken in one order: `installation`, allotments, mailboxes.

#include <cstdint>
#include <map>
#include <string>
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

/// Stores `batch` under `cap` (see Store::deliver()) and tells the other
/// instances of the mailboxes that received mail, as `instance`; `log`
/// (may be null) hears when that news could not be sent.
Expected<Delivered> deliverBatch(Pool& pool, Escrow& escrow, const std::string& instance, Log* log,
                                 const std::vector<Delivery>& batch, std::int64_t cap);

}  // namespace yav::server::pg
