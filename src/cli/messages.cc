/*
 * Builds the `messages` command group and the path, extraction and output steps its handlers
 * share. Handlers turn positional arguments into an API path, send the request through
 * `run.api()`, and either print the JSON answer or pass raw bytes on. Reading one message runs
 * through `getMessage`, which checks the options, fetches and then prints; `raw` and `attachment`
 * run through `download` and `outputFile` instead. Option values sit in shared objects that are
 * filled through pointers and read only when a handler runs.
 */
#include "cli/messages.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "cli/extract.h"
#include "cli/mailboxes.h"
#include "cli/run.h"

namespace yav::cli {

namespace {

const char kNeedYesPurge[] = "purge requires --yes";

// Reads `args[1]` here and `args[0]` in `messagesPath` without a size check, so a command using it
// must demand at least two arguments. For {"a", "b"} the result is /api/v1/mailboxes/a/messages/b.
std::string messagePath(const std::vector<std::string>& args) {
  return messagesPath(args) + "/" + encodePathSegment(args[1]);
}

/// The downloads: the whole body in memory first, then the destination. A
/// body cut at the cap is refused rather than written short.
Error download(Run& run, const std::string& path, const std::string& out) {
  auto body = run.api().requestBody("GET", path);
  if (!body) return body.error();
  // Tested before `outputFile`, so a refused download neither creates the destination nor puts
  // part of a message on standard output.
  if (body->truncated) return Error(kDownloadTooLarge);
  return outputFile(out, body->bytes, run.out);
}

/// The parts of a message detail that extraction reads; a missing member
/// reads as empty.
struct Parts {
  std::string subject, text, html;
};

Expected<Parts> decodeMessage(const std::string& body) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so bad
  // JSON and a valid array or string end in the same error.
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Error("decode message: the answer is not a JSON object");
  Parts parts;
  for (auto [name, target] : {std::pair{"subject", &parts.subject}, {"text", &parts.text},
                              {"html", &parts.html}}) {
    const auto member = doc.find(name);
    // A null or a number is skipped like an absent member: {"subject":"Hi","text":null} leaves
    // `subject` as "Hi" and the other two empty, without an error.
    if (member != doc.end() && member->is_string()) *target = member->get<std::string>();
  }
  return parts;
}

/// GET one message, then print it as `extraction` asks.
Error getMessage(Run& run, const std::vector<std::string>& args, const Extraction& extraction) {
  // `links` and `code` pass through here as well as `get`, so a `code --pattern` that does not
  // compile also fails before the request.
  if (Error e = checkExtraction(extraction)) return e;
  auto body = run.api().request("GET", messagePath(args));
  if (!body) return body.error();
  return printMessage(run.out, *body, extraction);
}

}  // namespace

void addExtractOptions(Command& cmd, Extraction& target) {
  cmd.addText("extract", &target.extract, "",
              "Print only the message's links or one-time code (links|code)");
  cmd.addText("pattern", &target.pattern, "",
              "With --extract code: RE2 expression; its first match or first group is the code");
}

Error checkExtraction(const Extraction& extraction) {
  if (!extraction.extract.empty() && extraction.extract != "links" && extraction.extract != "code") {
    return Error("--extract must be links or code");
  }
  if (extraction.pattern.empty()) return {};
  // Reached only with a pattern given. An empty `extract` differs from "code" too, so --pattern on
  // its own is refused just as it is with links.
  if (extraction.extract != "code") return Error("--pattern applies only to --extract code");
  return checkPattern(extraction.pattern);
}

// Every `extract` value other than "links" is handled as a code request, the empty one included.
// Callers therefore run `checkExtraction` first and deal with the empty case themselves, as
// `printMessage` does.
Expected<std::string> extractFromMessage(const std::string& body, const Extraction& extraction) {
  auto parts = decodeMessage(body);
  if (!parts) return parts.error();
  if (extraction.extract == "links") return linksJSON(extractLinks(parts->html, parts->text));
  auto code = extractCode(parts->subject, parts->text, parts->html, extraction.pattern);
  if (!code) return code.error();
  return codeJSON(*code);
}

Error printMessage(std::ostream& out, const std::string& body, const Extraction& extraction) {
  if (extraction.extract.empty()) return printJSON(out, body);
  // Extraction finishes before anything is printed, so a message that cannot be decoded or holds
  // no usable code leaves `out` untouched.
  auto extracted = extractFromMessage(body, extraction);
  if (!extracted) return extracted.error();
  return printJSON(out, *extracted);
}

std::string messagesPath(const std::vector<std::string>& args) {
  return "/api/v1/mailboxes/" + encodePathSegment(args[0]) + "/messages";
}

Error outputFile(const std::string& path, std::string_view bytes, std::ostream& out) {
  if (path.empty()) {
    // The explicit length keeps zero bytes inside an attachment. The flush belongs to the test,
    // because a buffered write can look successful until the data is pushed out.
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())).flush()) {
      return Error("write standard output: write failed");
    }
    return {};
  }
  return createExclusive(path, bytes);
}

namespace {

void addMessageSubcommands(Command& group, Run& run) {
  struct ListOptions {
    std::string subject, from, since;
    bool unread = false;
    std::int64_t limit = 50, offset = 0;
  };
  // The options below keep raw pointers into this object after the function has returned; the
  // handler's shared copy is what keeps those pointers valid.
  auto list = std::make_shared<ListOptions>();
  Command& listCmd = group.add(
      "list MAILBOX", "List newest messages first, with pagination and filters", 1,
      [&run, list](Command&, const std::vector<std::string>& args) {
        const std::string query = encodeQuery({
            {"from", list->from},
            {"limit", std::to_string(list->limit)},
            {"offset", std::to_string(list->offset)},
            {"since", list->since},
            {"subject", list->subject},
            {"unread", list->unread ? "true" : "false"},
        });
        return callAndPrint(run.api(), run.out, "GET", messagesPath(args) + "?" + query);
      });
  listCmd.addText("subject", &list->subject, "", "Subject contains text");
  listCmd.addText("from", &list->from, "", "From header contains text");
  listCmd.addText("since", &list->since, "", "Received since RFC 3339 timestamp");
  listCmd.addBool("unread", &list->unread, false, "Only unread messages");
  listCmd.addInt("limit", &list->limit, 50, "Page size (1\u2013200)");
  listCmd.addInt("offset", &list->offset, 0, "Pagination offset");

  // Separate from the extraction values of `links` and `code`, so options given to `get` cannot
  // reach those commands.
  auto getExtract = std::make_shared<Extraction>();
  Command& getCmd = group.add(
      "get MAILBOX MESSAGE_ID", "Read decoded text, HTML, headers and attachment metadata", 2,
      [&run, getExtract](Command&, const std::vector<std::string>& args) {
        return getMessage(run, args, *getExtract);
      });
  addExtractOptions(getCmd, *getExtract);

  group.add("links MAILBOX MESSAGE_ID", "Print the http(s) links of a message", 2,
            [&run](Command&, const std::vector<std::string>& args) {
              return getMessage(run, args, Extraction{"links", ""});
            });

  auto codePattern = std::make_shared<std::string>();
  group.add("code MAILBOX MESSAGE_ID", "Print the one-time code of a verification message", 2,
            [&run, codePattern](Command&, const std::vector<std::string>& args) {
              // Built inside the handler because the pattern is filled in after registration;
              // building it outside would capture the empty string.
              return getMessage(run, args, Extraction{"code", *codePattern});
            })
      .addText("pattern", codePattern.get(), "",
               "RE2 expression; its first match or first group is the code");

  // `read` is captured by value, since the loop variable is gone once the iteration ends. The two
  // commands differ only in the body they send: {"read":true} for `mark-read`, {"read":false} for
  // `mark-unread`.
  for (auto [name, read] : {std::pair{"mark-read", true}, {"mark-unread", false}}) {
    group.add(std::string(name) + " MAILBOX MESSAGE_ID", "Set the read state explicitly", 2,
              [&run, read](Command&, const std::vector<std::string>& args) {
                const JsonObject body = {{"read", read}};
                return callAndPrint(run.api(), run.out, "PATCH", messagePath(args), &body);
              });
  }

  auto rawOut = std::make_shared<std::string>();
  group.add("raw MAILBOX MESSAGE_ID", "Download the original RFC 5322 message", 2,
            [&run, rawOut](Command&, const std::vector<std::string>& args) {
              return download(run, messagePath(args) + "/raw", *rawOut);
            })
      .addText("out", rawOut.get(), "", "Destination file (default: stdout)");

  auto attachmentOut = std::make_shared<std::string>();
  // Unlike `raw`, this marks --out as required on the option that `addText` returns. INDEX is not
  // parsed as a number here; it is encoded as a path segment and left to the service.
  group.add("attachment MAILBOX MESSAGE_ID INDEX", "Download an attachment to an explicit destination",
            3,
            [&run, attachmentOut](Command&, const std::vector<std::string>& args) {
              return download(run, messagePath(args) + "/attachments/" + encodePathSegment(args[2]),
                              *attachmentOut);
            })
      .addText("out", attachmentOut.get(), "", "Destination file (required)")
      .required = true;

  auto deleteYes = std::make_shared<bool>(false);
  group.add("delete MAILBOX_ID MESSAGE_ID", "Delete one message permanently", 2,
            [&run, deleteYes](Command&, const std::vector<std::string>& args) -> Error {
              // Confirmation comes first, then the ID check on both arguments, and only then the
              // request. Without --yes a malformed ID is not even reported.
              if (!*deleteYes) return Error(kNeedYes);
              if (Error e = requireUUIDs(args)) return e;
              return callAndPrint(run.api(), run.out, "DELETE", messagePath(args));
            })
      .addBool("yes", deleteYes.get(), false, "Confirm deletion");

  auto purgeYes = std::make_shared<bool>(false);
  group.add("purge MAILBOX_ID", "Delete all messages in a mailbox", 1,
            [&run, purgeYes](Command&, const std::vector<std::string>& args) -> Error {
              if (!*purgeYes) return Error(kNeedYesPurge);
              if (Error e = requireUUIDs(args)) return e;
              // DELETE on the collection path removes the whole mailbox's messages, while `delete`
              // adds one more segment for a single message. Exchanging `messagesPath` and
              // `messagePath` would change how much is lost.
              return callAndPrint(run.api(), run.out, "DELETE", messagesPath(args));
            })
      .addBool("yes", purgeYes.get(), false, "Confirm deletion of all messages");

  addWaitCommand(group, run);
}

}  // namespace

void addMessageCommands(Command& root, Run& run) {
  Command& group = root.add("messages", "List, wait for, read, mark and delete received messages",
                            -1, nullptr);
  // The callback uses the group it is handed and captures only `run`, which must outlive the
  // command tree.
  group.fill = [&run](Command& self) { addMessageSubcommands(self, run); };
}

}  // namespace yav::cli
