/*
 * Turns the arguments and the process environment into one invocation, then prints help or
 * version, starts the service, or runs the token or backup command, and returns the exit status.
 */
#include "server/serve.h"

#include <map>

#include "base/build_info.h"
#include "server/commands.h"
#include "server/common/log.h"
#include "server/service.h"

extern char** environ;

namespace yav::server {

int runServer(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::size_t eq = kv.find('=');
    // Splits at the first '=', so A=b=c gives A the value "b=c"; an entry without one is skipped.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  auto inv = parseInvocation(args, env);
  if (!inv) {
    err << "yav-server: " << inv.error().text() << "\n";
    return 2;
  }
  if (inv->help) {
    out << helpText();
    return 0;
  }
  if (inv->version) {
    out << "yav-server " << build::kVersion << "\n";
    return 0;
  }
  // No words means serve; "serve" with a further word falls through to the unknown-command error.
  if (inv->words.empty() || (inv->words[0] == "serve" && inv->words.size() == 1)) {
    // The service's own lines, from all its threads, go to standard error
    // through one sink that writes each whole.
    Log log;
    return serve(inv->settings, log);
  }
  if (inv->words[0] == "token") return tokenCommand(*inv, out, err);
  if (inv->words[0] == "backup") return backupCommand(*inv, out, err);
  err << "yav-server: unknown command \"" << inv->words[0] << "\"; see yav-server --help\n";
  return 2;
}

}  // namespace yav::server
