#pragma once
/// The command line of yav-server: `serve` (the default) runs the service
/// (server/service.h), `token` and `backup` are offline commands
/// (server/commands.h).

#include <ostream>
#include <string>
#include <vector>

#include "server/settings.h"

namespace yav::server {

/// Runs the command line; returns the exit status. Results go to `out`, the
/// commands' errors to `err`; the running service writes its lines (the
/// listening lines, the first tokens, errors) to standard error through
/// one Log.
int runServer(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace yav::server
