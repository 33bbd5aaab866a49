#pragma once
/// `yav mcp`: the mail tools as a Model Context Protocol server on standard
/// input and output, for agents that call tools rather than parse a shell.
/// One JSON-RPC 2.0 message per line in each direction; standard output
/// carries nothing else, diagnostics go to standard error.

#include "cli/command.h"

namespace yav::cli {

struct Run;

/// Protocol revisions the server speaks, newest first. A client asking for
/// one of them gets it; any other request gets the newest.
inline constexpr const char* kMCPVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

/// Attaches `mcp` to the root. The server uses the run's configuration, token
/// and transport like every other command; each tool call gets its own
/// `Client` (the HTTP time-out is per client) and its own thread, so that a
/// long wait never holds up `ping` or the cancellation of another call.
void addMCPCommand(Command& root, Run& run);

}  // namespace yav::cli
