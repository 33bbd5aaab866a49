/*
 * Builds the commands that manage namespaces over the HTTP API. The group starts empty, and its
 * sub-commands are attached through its fill hook. Each action checks its options, turns its
 * arguments into a path and hands method, path and an optional JSON body to one helper, which
 * sends the request and prints the answer. Option values live in shared objects: the parser writes
 * into them through plain pointers, while the action that reads them holds the shared owner and so
 * keeps them alive.
 */
#include <chrono>
#include <memory>

#include "cli/mailboxes.h"
#include "cli/run.h"

namespace yav::cli {

namespace {

// List and create use this path as it stands; the other actions reach theirs through
// namespacePath.
const char kNamespaces[] = "/api/v1/namespaces";
const char kNeedYesToRevoke[] = "revocation requires --yes";

const char kCreateHelp[] =
    "Create a namespace: an isolated space of mailboxes with a lifetime and an optional byte\n"
    "quota, and a token that sees only it.\n"
    "\n"
    "The answer holds the namespace and its token. The token is shown this once (the service\n"
    "keeps only its hash): keep it secret, never log or commit it. Commands run with it see\n"
    "only this namespace and create their mailboxes in it:\n"
    "\n"
    "  YAV_TOKEN=<token> yav mailboxes create signup-1 --domain example.com\n"
    "\n"
    "At the end of its lifetime the namespace, its mailboxes, messages and tokens are deleted.";

// The ID is encoded as one path segment, so a slash typed in it cannot lead to another endpoint.
// This matters because get, update, token and tokens send the ID without the requireUUIDs check
// that delete and revoke make.
std::string namespacePath(const std::string& id) {
  return std::string(kNamespaces) + "/" + encodePathSegment(id);
}

/// One call and its printed answer.
Error call(Run& run, const char* method, const std::string& path, const JsonObject* body = nullptr) {
  // api() dereferences the client that the pre-run step builds, so this may run only after that
  // step has succeeded. A null body means the request carries none, as for GET and DELETE here.
  auto answer = run.api().request(method, path, body);
  if (!answer) return unofferedAs(answer.error(), "namespaces");
  return printJSON(run.out, *answer);
}

/// The members that `create` and `update` share, each sent only when given:
/// what is left out keeps the service's default or the current value.
struct Settings {
  std::string name, quota;
  std::chrono::nanoseconds expiresIn{};

  // Tests whether an option was given, not whether its value is empty: --name "" still sends an
  // empty name, while leaving --name out sends no such member. With no options the result is an
  // empty object, which create sends and update refuses.
  Expected<JsonObject> body(const Command& self) const {
    JsonObject body;
    if (self.given("name")) body.emplace("name", name);
    if (self.given("expires-in")) body.emplace("expires_in", formatDuration(expiresIn));
    if (self.given("quota")) {
      // The quota stays text until here, so one that does not parse ends the command before a
      // request is made.
      auto bytes = parseQuota(quota);
      if (!bytes) return bytes.error();
      body.emplace("quota_bytes", *bytes);
    }
    return body;
  }
};

// The actions capture run by reference, so it must outlive the command tree.
void addNamespaceSubcommands(Command& group, Run& run) {
  group.add("list", "List namespaces (a namespace's token sees only its own)", 0,
            [&run](Command&, const std::vector<std::string>&) { return call(run, "GET", kNamespaces); });

  group.add("get NAMESPACE_ID", "Get a namespace's lifetime, quota and usage", 1,
            [&run](Command&, const std::vector<std::string>& args) {
              return call(run, "GET", namespacePath(args[0]));
            });

  // Create and update each have their own Settings, so neither sees values parsed for the other.
  auto create = std::make_shared<Settings>();
  Command& createCmd = group.add(
      "create", "Create a namespace and its first token (shown once)", 0,
      [&run, create](Command& self, const std::vector<std::string>&) -> Error {
        auto body = create->body(self);
        if (!body) return body.error();
        return call(run, "POST", kNamespaces, &*body);
      });
  createCmd.longHelp = kCreateHelp;
  createCmd.addText("name", &create->name, "", "Optional description (at most 200 bytes)");
  createCmd.addDuration("expires-in", &create->expiresIn, {},
                        "Lifetime, e.g. 2h or 90m (default: the service's longest, if it sets one)");
  createCmd.addText("quota", &create->quota, "",
                    "Storage limit of all its mailboxes together, e.g. 1GiB (default: none)");

  auto update = std::make_shared<Settings>();
  Command& updateCmd = group.add(
      "update NAMESPACE_ID", "Change description, lifetime or quota", 1,
      [&run, update](Command& self, const std::vector<std::string>& args) -> Error {
        auto body = update->body(self);
        if (!body) return body.error();
        // With no option given there is nothing to change, so no PATCH is sent.
        if (body->empty()) return Error(kNoChange);
        return call(run, "PATCH", namespacePath(args[0]), &*body);
      });
  updateCmd.addText("name", &update->name, "", "New description");
  updateCmd.addDuration("expires-in", &update->expiresIn, {}, "New lifetime, counted from now, e.g. 2h");
  updateCmd.addText("quota", &update->quota, "", "New limit, e.g. 1GiB");

  auto yes = std::make_shared<bool>(false);
  group.add("delete NAMESPACE_ID", "Delete a namespace with its mailboxes, messages and tokens", 1,
            [&run, yes](Command&, const std::vector<std::string>& args) -> Error {
              // Confirmation is checked before the ID, and both before the request: without --yes
              // the command stops here whatever the ID looks like.
              if (!*yes) return Error(kNeedYes);
              if (Error e = requireUUIDs(args)) return e;
              return call(run, "DELETE", namespacePath(args[0]));
            })
      .addBool("yes", yes.get(), false, "Confirm deletion of the namespace and everything in it");

  auto readOnly = std::make_shared<bool>(false);
  group.add("token NAMESPACE_ID", "Create one more token for a namespace (shown once)", 1,
            [&run, readOnly](Command&, const std::vector<std::string>& args) {
              // The access level is always sent, and is "write" unless --read-only was given.
              const JsonObject body = {{"access", *readOnly ? "read" : "write"}};
              return call(run, "POST", namespacePath(args[0]) + "/tokens", &body);
            })
      .addBool("read-only", readOnly.get(), false, "A token that reads but changes nothing");

  group.add("tokens NAMESPACE_ID", "List a namespace's tokens (never their secrets)", 1,
            [&run](Command&, const std::vector<std::string>& args) {
              return call(run, "GET", namespacePath(args[0]) + "/tokens");
            });

  auto revokeYes = std::make_shared<bool>(false);
  group.add("revoke NAMESPACE_ID TOKEN_ID", "Revoke one token of a namespace", 2,
            [&run, revokeYes](Command&, const std::vector<std::string>& args) -> Error {
              if (!*revokeYes) return Error(kNeedYesToRevoke);
              // Covers both arguments, the namespace ID and the token ID.
              if (Error e = requireUUIDs(args)) return e;
              return call(run, "DELETE", namespacePath(args[0]) + "/tokens/" + encodePathSegment(args[1]));
            })
      .addBool("yes", revokeYes.get(), false, "Confirm revocation");
}

}  // namespace

void addNamespaceCommands(Command& root, Run& run) {
  Command& group = root.add(
      "namespaces", "Isolated, expiring spaces of mailboxes, each with tokens that see only it", -1, nullptr);
  // Only the hook is stored here; the sub-commands and their option objects come into being when
  // it is called.
  group.fill = [&run](Command& self) { addNamespaceSubcommands(self, run); };
}

}  // namespace yav::cli
