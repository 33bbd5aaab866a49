#include <memory>

#include "cli/mailboxes.h"
#include "cli/run.h"

namespace yav::cli {

namespace {
const char kNoDomainChange[] = "provide --name or --enabled";
const char kDomains[] = "/api/v1/domains";

std::string domainPath(const std::string& domain) {
  return std::string(kDomains) + "/" + encodePathSegment(domain);
}
}  // namespace

namespace {

void addDomainSubcommands(Command& group, Run& run) {
  group.add("list", "List configured domains", 0, [&run](Command&, const std::vector<std::string>&) {
    return callAndPrint(run.api(), run.out, "GET", kDomains);
  });

  group.add("get DOMAIN", "Get a domain by name or ID", 1,
            [&run](Command&, const std::vector<std::string>& args) {
              return callAndPrint(run.api(), run.out, "GET", domainPath(args[0]));
            });

  group.add("create NAME", "Create a managed domain (operator)", 1,
            [&run](Command&, const std::vector<std::string>& args) {
              const JsonObject body = {{"name", args[0]}};
              return callAndPrint(run.api(), run.out, "POST", kDomains, &body);
            });

  struct UpdateOptions {
    std::string name;
    bool enabled = true;
  };
  auto update = std::make_shared<UpdateOptions>();
  Command& updateCmd = group.add(
      "update DOMAIN", "Rename or enable/disable a domain (operator)", 1,
      [&run, update](Command& self, const std::vector<std::string>& args) -> Error {
        JsonObject body;
        if (self.given("name")) body.emplace("name", update->name);
        if (self.given("enabled")) body.emplace("enabled", update->enabled);
        if (body.empty()) return Error(kNoDomainChange);
        return callAndPrint(run.api(), run.out, "PATCH", domainPath(args[0]), &body);
      });
  updateCmd.addText("name", &update->name, "", "New domain name (changes mailbox addresses)");
  updateCmd.addBool("enabled", &update->enabled, true, "Accept mail for this domain");

  struct DeleteOptions {
    bool cascade = false, yes = false;
  };
  auto del = std::make_shared<DeleteOptions>();
  Command& deleteCmd = group.add(
      "delete DOMAIN_ID", "Delete a domain; --cascade also deletes mailboxes and messages", 1,
      [&run, del](Command&, const std::vector<std::string>& args) -> Error {
        if (!del->yes) return Error(kNeedYes);
        if (Error e = requireUUIDs(args)) return e;
        return callAndPrint(run.api(), run.out, "DELETE",
                            domainPath(args[0]) + "?" +
                                encodeQuery({{"cascade", del->cascade ? "true" : "false"}}));
      });
  deleteCmd.addBool("cascade", &del->cascade, false, "Delete all mailboxes and their messages");
  deleteCmd.addBool("yes", &del->yes, false, "Confirm deletion");
}

}  // namespace

void addDomainCommands(Command& root, Run& run) {
  Command& group =
      root.add("domains", "List domains; domain changes require domains:write", -1, nullptr);
  group.fill = [&run](Command& self) { addDomainSubcommands(self, run); };
}

}  // namespace yav::cli
