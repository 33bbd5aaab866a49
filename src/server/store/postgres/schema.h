#pragma once
/// The PostgreSQL engine's schema.

#include "server/store/postgres/db.h"

namespace yav::server::pg {

/// Brings the schema to this service's version in one transaction; a
/// schema newer than the service is an error. An advisory lock makes
/// instances that start together take turns: the first upgrades, the others
/// then find the schema current.
Error migrate(Conn& c);

}  // namespace yav::server::pg
