#pragma once
/// Deleting the rows of ended namespaces on PostgreSQL, one namespace and a
/// bounded number of its messages per transaction, whichever instances
/// reap at the same moment.

#include <cstdint>

#include "server/store/postgres/db.h"
#include "server/store/store.h"

namespace yav::server::pg {

/// Inside an open transaction: takes one ended namespace that no other
/// transaction holds (another instance reaping it, or a delivery in flight
/// finding it ended) and deletes up to `limit` of its messages with the
/// counters of their mailboxes and of the namespace; once it has none left,
/// its mailboxes, tokens and row. See Store::reapNamespaces().
Expected<Reaped> reapNamespace(Conn& c, std::int64_t limit);

}  // namespace yav::server::pg
