/*
 * Builds the mailbox commands and holds the local checks that run before a request. parseQuota
 * turns a typed size into bytes for create and update, and requireUUIDs stands in front of
 * deletions; the fault commands and the agent tools use these checks too. An action reads its
 * parsed options, builds a path and, where needed, a JSON body, and hands them to callAndPrint.
 * unofferedAs rewords one particular 404 for parts of the API that a service may lack.
 */
#include "cli/mailboxes.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/ascii.h"
#include "cli/run.h"

namespace yav::cli {

namespace {

const char kBadQuota[] = "invalid quota; use e.g. 512MiB or 1GiB";
const char kNeedUUIDs[] =
    "deletion requires UUIDs from list/get/create; names and addresses are not accepted";
const char kDefaultQuota[] = "512MiB";

// names holds the two lower-case spellings of a unit and factor its size in bytes. The empty name
// makes a bare number count as bytes.
struct Unit {
  const char* names[2];
  double factor;
};
// k, m, g are powers of 1000 and ki, mi, gi powers of 1024. All these factors are exact as
// doubles, so 4EiB comes out as exactly 2^62.
constexpr Unit kUnits[] = {
    {{"", "b"}, 1.0},
    {{"k", "kb"}, 1e3},
    {{"ki", "kib"}, 1024.0},
    {{"m", "mb"}, 1e6},
    {{"mi", "mib"}, 1048576.0},
    {{"g", "gb"}, 1e9},
    {{"gi", "gib"}, 1073741824.0},
    {{"t", "tb"}, 1e12},
    {{"ti", "tib"}, 1099511627776.0},
    {{"p", "pb"}, 1e15},
    {{"pi", "pib"}, 1125899906842624.0},
    {{"e", "eb"}, 1e18},
    {{"ei", "eib"}, 1152921504606846976.0},
};

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Takes the leading run of digits, points and commas as the number and the rest, trimmed and
// lower-cased, as the unit: 1.5GiB gives 1.5 * 1073741824 = 1610612736. A sign or a leading space
// leaves the run empty and is refused. In 1e3 the run is 1 and "e3" is no unit, so exponents are
// refused too.
Expected<std::int64_t> parseQuota(std::string_view text) {
  const Error bad(kBadQuota);
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.' || text[n] == ',')) ++n;
  std::string number;
  for (char c : text.substr(0, n)) {
    if (c != ',') number += c;  // a comma only groups digits
  }
  std::size_t points = 0, digits = 0;
  // At least one digit and at most one point means that strtod below consumes the whole text.
  for (char c : number) (c == '.' ? points : digits)++;
  if (digits == 0 || points > 1) return bad;

  std::string_view unitText = text.substr(n);
  while (!unitText.empty() && isSpace(unitText.front())) unitText.remove_prefix(1);
  while (!unitText.empty() && isSpace(unitText.back())) unitText.remove_suffix(1);
  const std::string unit = asciiLower(unitText);

  // strtod and not from_chars: libstdc++'s floating-point from_chars is the
  // only thing that would load the maths library at every start. The program
  // never leaves the "C" locale, so the decimal point is always '.'; values
  // too large or too small are refused by the bounds below.
  const double value = std::strtod(number.c_str(), nullptr);
  for (const Unit& u : kUnits) {
    if (unit != u.names[0] && unit != u.names[1]) continue;
    // Fractions of a byte are cut off: 1.9 gives 1, while 0.5 gives 0 and is refused.
    const double bytes = std::trunc(value * u.factor);
    // A number too large for a double is infinity here and fails this test. The tighter bound of
    // 2^62 on the next line keeps the cast to int64 defined.
    if (!(bytes < 18446744073709551616.0)) return bad;  // 2^64
    if (bytes < 1 || bytes > 4611686018427387904.0) return bad;  // 1 byte to 2^62
    return static_cast<std::int64_t>(bytes);
  }
  return bad;
}

// Wants 36 characters, hyphens at 8, 13, 18 and 23, and lower-case hex elsewhere. The variant
// digit at position 19 only has to be hex. The first bad argument ends the check, and an empty
// list passes.
Error requireUUIDs(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    bool ok = a.size() == 36;
    for (std::size_t i = 0; ok && i < a.size(); ++i) {
      const char c = a[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        ok = c == '-';
      } else {
        ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }
    }
    // ok is tested first, so a[14] is read only from a text of 36 characters.
    if (!ok || a[14] != '4') return Error(kNeedUUIDs);
  }
  return {};
}

namespace {

// The options write through the raw pointers given to addText and addBool, and the actions read
// the same objects through shared pointers, which keep them alive as long as the actions exist.
void addMailboxSubcommands(Command& group, Run& run) {
  auto listDomain = std::make_shared<std::string>();
  group.add("list", "List mailboxes, optionally within one domain", 0,
            [&run, listDomain](Command&, const std::vector<std::string>&) {
              return callAndPrint(run.api(), run.out, "GET",
                                  "/api/v1/mailboxes?" + encodeQuery({{"domain", *listDomain}}));
            })
      .addText("domain", listDomain.get(), "", "Domain name or ID");

  group.add("get MAILBOX", "Get mailbox details, byte quota and usage", 1,
            [&run](Command&, const std::vector<std::string>& args) {
              return callAndPrint(run.api(), run.out, "GET",
                                  "/api/v1/mailboxes/" + encodePathSegment(args[0]));
            });

  struct CreateOptions {
    std::string domain, name, quota;
  };
  auto create = std::make_shared<CreateOptions>();
  Command& createCmd = group.add(
      "create LOCAL_PART", "Create a mailbox on an existing domain", 1,
      [&run, create](Command&, const std::vector<std::string>& args) -> Error {
        // The default 512MiB is text too and goes through parseQuota, giving 536870912.
        auto quota = parseQuota(create->quota);
        if (!quota) return quota.error();
        const JsonObject body = {{"domain", create->domain},
                                 {"local_part", args[0]},
                                 {"name", create->name},
                                 {"quota_bytes", *quota}};
        return callAndPrint(run.api(), run.out, "POST", "/api/v1/mailboxes", &body);
      });
  createCmd.addText("domain", &create->domain, "", "Existing domain name or ID (required)").required = true;
  createCmd.addText("name", &create->name, "", "Optional description");
  createCmd.addText("quota", &create->quota, kDefaultQuota, "Mailbox storage limit, e.g. 512MiB or 1GiB");

  struct UpdateOptions {
    std::string localPart, name, quota;
    bool enabled = true;
  };
  auto update = std::make_shared<UpdateOptions>();
  Command& updateCmd = group.add(
      "update MAILBOX", "Change local part, description, quota or enabled state", 1,
      [&run, update](Command& self, const std::vector<std::string>& args) -> Error {
        // Only what the user typed goes out: a default is never a change.
        JsonObject body;
        if (self.given("local-part")) body.emplace("local_part", update->localPart);
        if (self.given("name")) body.emplace("name", update->name);
        if (self.given("enabled")) body.emplace("enabled", update->enabled);
        // The default here is empty, which parseQuota refuses, so it may only be parsed when the
        // option was typed.
        if (self.given("quota")) {
          auto quota = parseQuota(update->quota);
          if (!quota) return quota.error();
          body.emplace("quota_bytes", *quota);
        }
        if (body.empty()) return Error(kNoChange);
        return callAndPrint(run.api(), run.out, "PATCH",
                            "/api/v1/mailboxes/" + encodePathSegment(args[0]), &body);
      });
  updateCmd.addText("local-part", &update->localPart, "", "New local part");
  updateCmd.addText("name", &update->name, "", "New description");
  updateCmd.addText("quota", &update->quota, "", "New limit, e.g. 1GiB");
  updateCmd.addBool("enabled", &update->enabled, true, "Accept incoming email");

  auto yes = std::make_shared<bool>(false);
  group.add("delete MAILBOX_ID", "Delete a mailbox and all its messages", 1,
            [&run, yes](Command&, const std::vector<std::string>& args) -> Error {
              // --yes is asked for before the ID is looked at, and both before anything goes to
              // the service.
              if (!*yes) return Error(kNeedYes);
              if (Error e = requireUUIDs(args)) return e;
              return callAndPrint(run.api(), run.out, "DELETE",
                                  "/api/v1/mailboxes/" + encodePathSegment(args[0]));
            })
      .addBool("yes", yes.get(), false, "Confirm deletion of mailbox and messages");

  addFaultCommands(group, run);
}

}  // namespace

// Adds only the group; its subcommands come when fill is called. run is kept by reference and has
// to outlive the command tree.
void addMailboxCommands(Command& root, Run& run) {
  Command& group = root.add("mailboxes", "Manage mailbox addresses, read quota usage, or change limits",
                            -1, nullptr);
  group.fill = [&run](Command& self) { addMailboxSubcommands(self, run); };
}

// Status and exact message must both match, so a 404 for an unknown mailbox passes through
// unchanged.
Error unofferedAs(const Error& e, std::string_view feature) {
  if (e.status() == 404 && e.message() == "no such API path") {
    return Error::api(404, "this service does not offer " + std::string(feature));
  }
  return e;
}

}  // namespace yav::cli
