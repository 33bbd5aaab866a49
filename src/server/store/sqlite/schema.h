#pragma once
/// The SQLite engine's schema.

#include <string>

#include "server/store/sqlite/db.h"

namespace yav::server::sqlite {

/// Puts the database at `path`, open as `db`, in WAL mode with full
/// synchronisation and brings its schema to this service's version in one
/// transaction; a schema newer than the service is an error.
Error prepareFile(Db& db, const std::string& path);

}  // namespace yav::server::sqlite
