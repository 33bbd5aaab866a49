#pragma once
/// `yav-server serve` and the token commands: the wiring of the store, the
/// SMTP intake, the API and the listeners.

#include <ostream>
#include <string>
#include <vector>

#include "server/settings.h"

namespace yav::server {

/// Runs the command line; returns the exit status. Results go to `out`,
/// everything else (the listening lines, the first tokens, errors) to `err`.
int runServer(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace yav::server
