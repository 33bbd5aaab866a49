#pragma once
/// The offline commands of yav-server, run against the data directory or
/// database of the settings while the service may be running: `token
/// create|list|revoke` and `backup FILE`. Their results go to `out`, their
/// errors to `err`; each returns the exit status.

#include <ostream>

#include "server/settings.h"

namespace yav::server {

int tokenCommand(const Invocation& inv, std::ostream& out, std::ostream& err);

/// `backup FILE`: a consistent copy of the SQLite database, taken while
/// the service runs.
int backupCommand(const Invocation& inv, std::ostream& out, std::ostream& err);

}  // namespace yav::server
