/*
 * Assembles the whole command tree and the step that prepares a run for its commands. New only
 * wires things up: it binds options to fields of the run and stores actions that refer to it, so
 * the run must outlive the tree. The pre-run step later fills in the configuration and the client,
 * which the actions then use.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/build_info.h"
#include "cli/mcp.h"
#include "cli/run.h"
#include "public/public_files.h"
#include "update/update.h"

namespace yav::cli {

namespace {

const char kRootShort[] = "Incoming mail for developers and coding agents";
const char kRootLong[] =
    "yav receives Internet email over SMTP and manages domains, mailboxes and messages via API.\n"
    "JSON is written to stdout; diagnostics go to stderr. Run 'yav skill' for the agent guide.";

// An unset variable and one set to nothing both give an empty string, so callers fall back to the
// next source in either case.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

/// Loads the configuration, resolves origin and token, builds the client and
/// ends with the automatic update check.
Error preRun(Run& run, Command& found) {
  // Loaded first because the origin, the token and the update decision below all draw on it.
  auto config = loadConfig();
  if (!config) return config.error();
  run.config = *config;

  // The first non-empty source wins: --server, then YAV_URL, then the saved configuration. With
  // YAV_URL set and no --server, the saved server is ignored.
  std::string origin = run.server;
  if (origin.empty()) origin = env("YAV_URL");
  if (origin.empty()) origin = run.config.Server;
  // The rule is checked on the text as chosen, before trailing slashes go.
  if (Error e = validateURL(origin)) return e;

  // There is no option for the token: YAV_TOKEN wins over the saved one, and if both are empty the
  // client is built with an empty token.
  std::string token = env("YAV_TOKEN");  // used verbatim
  if (token.empty()) token = run.config.Token;
  // From here on run.api() is usable. The client is given the transport that the run owns.
  run.client.emplace(*run.transport, trimOrigin(origin), token);

  // Reached only with a valid origin and a client in place. It is handed the error stream, so
  // standard output stays free for the command's answer.
  if (autoUpdateWanted(found.name(), run.noUpdate, run.config)) autoUpdate(run.err);
  return {};
}

}  // namespace

std::unique_ptr<Command> New(Run& run) {
  auto root = std::make_unique<Command>("yav", kRootShort);
  root->longHelp = kRootLong;
  root->setVersion(build::kVersion);
  root->addText("server", &run.server, "",
                std::string("API origin (default: saved config or ") + build::kDefaultOrigin +
                    "; env YAV_URL)");
  root->addBool("no-update", &run.noUpdate, false, "Skip the automatic CLI update check");
  root->makeGlobal("server");
  root->makeGlobal("no-update");
  root->preRun = [&run](Command& found) { return preRun(run, found); };

  addAccountCommands(*root, run);
  root->add("health", "Show service health and server version", 0,
            [&run](Command&, const std::vector<std::string>&) {
              return callAndPrint(run.api(), run.out, "GET", "/healthz");
            });
  addOperatorCommands(*root, run);
  root->add("version", "Show CLI version", 0, [&run](Command&, const std::vector<std::string>&) {
    return printJSON(run.out, encodeJSON({{"version", build::kVersion}}));
  });
  root->add("skill", "Print the complete coding-agent guide (also available at /skill.md)", 0,
            [&run](Command&, const std::vector<std::string>&) -> Error {
              const auto guide = publicFile("skill.md");
              if (!guide) return Error("read skill.md: file does not exist");
              // The guide is written as raw bytes, not as JSON. Flushing here makes a failed write
              // show up as this command's error instead of going unnoticed when the stream is
              // closed.
              if (!run.out.write(guide->data(), static_cast<std::streamsize>(guide->size())).flush()) {
                return Error("write standard output: " + std::string(std::strerror(errno)));
              }
              return {};
            });
  // config sits between skill and update in the tree; it lives with the
  // account commands, which attach it here.
  addConfigCommand(*root, run);

  struct UpdateOptions {
    bool check = false, enable = false, disable = false;
  };
  // Shared for the same reason as other option objects: the options point into it, and the action
  // keeps it alive after New returns.
  auto opts = std::make_shared<UpdateOptions>();
  Command& update = root->add(
      "update", "Install the newest signed CLI release", 0,
      [&run, opts](Command&, const std::vector<std::string>&) {
        // The three flags are passed on together; no combination is refused here.
        return runUpdateCommand(opts->check, opts->enable, opts->disable, run.config, run.out);
      });
  update.addBool("check", &opts->check, false,
                 "Show installed/latest versions and signed release notes without installing");
  update.addBool("enable", &opts->enable, false, "Enable automatic updates (default)");
  update.addBool("disable", &opts->disable, false, "Disable automatic updates");

  addDomainCommands(*root, run);
  addMailboxCommands(*root, run);
  addMessageCommands(*root, run);
  addNamespaceCommands(*root, run);
  addMCPCommand(*root, run);
  addHelpAndCompletion(*root, run.out);
  return root;
}

}  // namespace yav::cli
