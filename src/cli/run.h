#pragma once
/// The state of one run of the program, shared by every command's action,
/// and the cancellation that SIGINT and SIGTERM trigger.

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "api/client.h"
#include "base/error.h"
#include "cli/command.h"
#include "config/config.h"
#include "net/http.h"

namespace yav::cli {

/// The error of a command cut short by SIGINT or SIGTERM (or of a
/// cancelled tool call).
inline constexpr char kCanceled[] = "context canceled";

/// Cancelled by the first SIGINT or SIGTERM once `watchSignals` has run. Only
/// waits between calls observe it; a service call in progress runs to its end.
class Context {
 public:
  /// Starts turning SIGINT and SIGTERM into a cancellation (they no longer
  /// end the process).
  static Context watchSignals();
  /// Gives SIGINT and SIGTERM back their default effect.
  static void releaseSignals();

  bool canceled() const;
  /// A descriptor that becomes readable on cancellation (-1 if none), for
  /// waits that poll input as well.
  int fd() const { return fd_; }
  /// Sleeps for `d` (nothing when `d` <= 0) unless cancelled first, which
  /// fails with "context canceled". Uses no CPU while it waits.
  Error sleep(std::chrono::nanoseconds d) const;

 private:
  int fd_ = -1;  ///< read end of the signal pipe; -1: never cancelled
};

struct Run {
  Run(std::ostream& o, std::ostream& e, std::unique_ptr<HttpTransport> t)
      : out(o), err(e), transport(std::move(t)) {}

  std::ostream& out;
  std::ostream& err;
  int inFd = 0;  ///< standard input, read by login
  Context ctx;
  std::unique_ptr<HttpTransport> transport;

  std::string server;     ///< --server
  bool noUpdate = false;  ///< --no-update
  Config config;          ///< loaded by the pre-run step
  std::optional<Client> client;  ///< built by the pre-run step

  Client& api() { return *client; }
};

/// `New`: the root command with the whole tree attached; the groups
/// (domains, mailboxes, messages, namespaces, logs) add their sub-commands when first
/// reached. Reads nothing.
std::unique_ptr<Command> New(Run& run);

/// Groups of commands, each in its own file.
void addAccountCommands(Command& root, Run& run);
void addDomainCommands(Command& root, Run& run);
void addMailboxCommands(Command& root, Run& run);
/// `mailboxes faults`, attached to the mailboxes group.
void addFaultCommands(Command& mailboxes, Run& run);
void addMessageCommands(Command& root, Run& run);
void addNamespaceCommands(Command& root, Run& run);
void addOperatorCommands(Command& root, Run& run);
void addConfigCommand(Command& root, Run& run);

}  // namespace yav::cli
