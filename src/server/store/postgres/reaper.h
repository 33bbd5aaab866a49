#pragma once
/// Deleting the rows of ended namespaces on PostgreSQL, a bounded number
/// per transaction, whichever instances reap at the same moment.

#include <cstdint>

#include "server/store/postgres/db.h"
#include "server/store/store.h"

namespace yav::server::pg {

/// Inside an open transaction: takes ended namespaces that no other
/// transaction holds (another instance reaping one, or a delivery in flight
/// finding it ended), one at a time, and deletes their messages with the
/// counters of their mailboxes and of the namespace; once one has none
/// left, its mailboxes, tokens and row. Stops once `limit` rows are
/// deleted (a namespace's last rows may take it past). See
/// Store::reapNamespaces().
Expected<Reaped> reapNamespaces(Conn& c, std::int64_t limit);

}  // namespace yav::server::pg
