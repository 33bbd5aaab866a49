#pragma once
/// The entry point: signals, the command tree, the error on standard error
/// and the exit status.

namespace yav {

/// Runs one command line and returns the process exit status.
int runMain(int argc, char** argv);

}  // namespace yav
