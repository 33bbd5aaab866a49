/*
 * Wires signals, streams and transport into a command tree, executes it, and turns the resulting
 * error into a message and an exit status.
 */
#include "cli/app.h"

#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"

namespace yav {

int runMain(int argc, char** argv) {
  cli::Context ctx = cli::Context::watchSignals();
  std::ios::sync_with_stdio(false);
  cli::Run run(std::cout, std::cerr, newDefaultTransport());
  run.ctx = ctx;
  auto root = cli::New(run);
  // argv[0], the program name, is left out.
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Error error = cli::execute(*root, args, std::cout);
  std::cout.flush();
  if (error) {
    std::cerr << error.text() << '\n';
    std::cerr.flush();
    return ExitCode(error);
  }
  cli::Context::releaseSignals();
  return 0;
}

}  // namespace yav
