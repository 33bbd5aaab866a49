#pragma once
/// Pieces shared by the message commands and `messages wait`.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace yav::cli {

struct Run;

/// `messagesPath`: "/api/v1/mailboxes/" + the first argument as one path
/// segment + "/messages".
std::string messagesPath(const std::vector<std::string>& args);

/// `outputFile`: with an empty path the bytes go to `out` unchanged;
/// otherwise a new file is created (never an existing file or link) with
/// mode 0600 under the umask and every byte is written to it.
Error outputFile(const std::string& path, std::string_view bytes, std::ostream& out);

/// Attaches `wait` to the `messages` group.
void addWaitCommand(Command& messages, Run& run);

}  // namespace yav::cli
