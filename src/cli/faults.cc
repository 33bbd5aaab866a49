/*
 * Turns fault plans typed as compact steps or given as JSON into checked PlanStep lists, encodes
 * them as one request body and adds the set, get and clear subcommands. Both input forms use
 * setDelay for durations and end in checkStep, so they obey the same limits. For set, the steps or
 * the file become a list, encodePlan makes the body and call() sends it with PUT; a single bad
 * step stops the command before that.
 */
#include "cli/faults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "cli/mailboxes.h"
#include "cli/run.h"

namespace yav::cli {

namespace {

using json = nlohmann::json;

// These limits are also spelled out in the error texts below and in kSetHelp, so a change here has
// to be made there as well.
constexpr auto kMaxDelay = std::chrono::minutes(5);
constexpr std::size_t kMaxText = 200;
constexpr std::int64_t kMaxTimes = 1000;

const char kCompactForm[] = "write STAGE:ACTION[*TIMES], e.g. end:reply=451*2";
const char kActions[] = "use reply=CODE[,TEXT], delay=DURATION, disconnect or disconnect-after=BYTES";

/// Decimal digits only, as a count or a size is written; nothing else.
Expected<std::int64_t> decimal(std::string_view text, const char* what) {
  const Error bad(std::string(what) + " must be a whole number");
  // Fifteen digits stay below 10^15, far under the int64 limit of about 9.2 * 10^18, so the sum in
  // the loop cannot overflow. Without the test for empty text, the loop would return 0 for it.
  if (text.empty() || text.size() > 15) return bad;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad;
    n = n * 10 + (c - '0');
  }
  return n;
}

/// The rules every step obeys, whichever form it was written in. The
/// service checks them too; checked here, a mistake is named before anything
/// is sent, in the words of the option that was typed.
Error checkStep(const PlanStep& s) {
  if (s.at != "rcpt" && s.at != "data" && s.at != "end") {
    return Error("unknown stage \"" + s.at + "\"; use rcpt, data or end");
  }
  if (s.times < 1 || s.times > kMaxTimes) return Error("times must be 1 to 1000");
  // Counts the actions by each field's unset value: reply 0, empty delay, false and -1 bytes. A
  // JSON step with reply 451 and delay 10s gives 2 and is refused; disconnectAfter 0 is an action,
  // -1 is none.
  const int actions = (s.reply != 0) + !s.delay.empty() + s.disconnect + (s.disconnectAfter >= 0);
  if (actions == 0) return Error(std::string("no action; ") + kActions);
  if (actions > 1) return Error("give one action per step");
  if (s.reply != 0 && (s.reply < 400 || s.reply > 599)) return Error("reply code must be 400 to 599");
  if (!s.text.empty() && s.reply == 0) return Error("a text goes with a reply only");
  if (s.text.size() > kMaxText) return Error("reply text is longer than 200 bytes");
  // unsigned char matters: where char is signed, UTF-8 bytes from 0x80 up would compare as
  // negative and be refused as control characters.
  for (unsigned char c : s.text) {
    // A line break would let the text pass for another SMTP reply.
    if (c < 0x20 || c == 0x7f) return Error("reply text may not hold control characters (CR, LF, tab...)");
  }
  if (s.disconnect && s.at != "end") return Error("disconnect is for stage end only");
  if (s.disconnectAfter >= 0 && s.at != "data") return Error("disconnect-after is for stage data only");
  return {};
}

// Stores the duration in the client's own spelling, however it was typed. The upper bound is
// inclusive: 5m passes, 0s does not. On failure s.delay is left alone.
Error setDelay(PlanStep& s, std::string_view text) {
  auto d = parseDuration(text);
  if (!d) return Error::wrap("delay: ", d.error());
  if (*d <= std::chrono::nanoseconds::zero() || *d > kMaxDelay) {
    return Error("delay must be more than 0 and at most 5m");
  }
  s.delay = formatDuration(*d);
  return {};
}

// Splits at the first colon, cuts a trailing count off the action, then reads name and value
// around the first '='. So end:reply=451*2 becomes stage end, times 2 and action reply=451. The
// stage is copied unchecked; checkStep judges it at the end.
Expected<PlanStep> parseCompact(std::string_view form) {
  const std::size_t colon = form.find(':');
  if (colon == std::string_view::npos) return Error(kCompactForm);
  PlanStep s;
  s.at = std::string(form.substr(0, colon));
  std::string_view action = form.substr(colon + 1);
  // The last '*' starts a count only when nothing but digits follows: reply=451,a*b keeps its text
  // whole, while reply=451,a*3 is the text "a" three times. A bare '*' at the end also enters here
  // and fails in decimal() as an empty number. The count has to come off before the value is read,
  // or it would end up in the reply text.
  const std::size_t star = action.rfind('*');
  if (star != std::string_view::npos &&
      action.find_first_not_of("0123456789", star + 1) == std::string_view::npos) {
    auto times = decimal(action.substr(star + 1), "times");
    if (!times) return times.error();
    s.times = *times;
    action = action.substr(0, star);
  }
  const std::size_t eq = action.find('=');
  const std::string_view name = action.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? "" : action.substr(eq + 1);
  // disconnect takes no value, so disconnect=1 falls through to the unknown action error at the
  // end. The other actions need an '=' and are refused by the next branch without one.
  if (name == "disconnect" && eq == std::string_view::npos) {
    s.disconnect = true;
  } else if (eq == std::string_view::npos) {
    return Error("unknown action \"" + std::string(name) + "\"; " + kActions);
  } else if (name == "reply") {
    const std::size_t comma = value.find(',');
    const std::string_view code = value.substr(0, comma);
    // Three characters also keep the number within int for the cast. 099 gets through as 99 and is
    // refused by checkStep.
    if (code.size() != 3) return Error("reply code must be 400 to 599");
    auto n = decimal(code, "reply code");
    if (!n) return Error("reply code must be 400 to 599");
    s.reply = static_cast<int>(*n);
    if (comma != std::string_view::npos) s.text = std::string(value.substr(comma + 1));
  } else if (name == "delay") {
    if (Error e = setDelay(s, value)) return e;
  } else if (name == "disconnect-after") {
    auto bytes = decimal(value, "disconnect-after");
    if (!bytes) return bytes.error();
    s.disconnectAfter = *bytes;
  } else {
    return Error("unknown action \"" + std::string(name) + "\"; " + kActions);
  }
  if (Error e = checkStep(s)) return e;
  return s;
}

// Fills the step member by member, in whatever order they come. A misspelled name is an error, not
// a setting silently lost. Missing members keep the PlanStep defaults, and only "at" is required.
Expected<PlanStep> stepFromJSON(const json& j) {
  if (!j.is_object()) return Error("a step must be an object");
  PlanStep s;
  s.times = 1;
  for (const auto& [key, v] : j.items()) {
    // A named copy: clang before 16 cannot capture a structured binding.
    const std::string& name = key;
    auto mustBe = [&name](const char* what) { return Error("\"" + name + "\" must be " + what); };
    if (key == "at") {
      if (!v.is_string()) return mustBe("a string");
      s.at = v.get<std::string>();
    } else if (key == "times" || key == "reply" || key == "disconnect_after_bytes") {
      if (!v.is_number_integer()) return mustBe("an integer");
      // Out of range either way; kept within int for the checks below.
      const std::int64_t n = v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX
                                 ? INT64_MAX
                                 : v.get<std::int64_t>();
      if (key == "times") s.times = n;
      // An out-of-range reply becomes 1 and not 0, because 0 means "no reply" in PlanStep and
      // would be reported as a missing action. With 1, checkStep names the allowed range.
      if (key == "reply") s.reply = n < 1 || n > 999 ? 1 : static_cast<int>(n);
      if (key == "disconnect_after_bytes") {
        // -1 marks disconnectAfter as unset, so a negative number let through could read as no
        // action at all.
        if (n < 0) return Error("disconnect_after_bytes must be 0 or more");
        s.disconnectAfter = n;
      }
    } else if (key == "text") {
      if (!v.is_string()) return mustBe("a string");
      s.text = v.get<std::string>();
    } else if (key == "delay") {
      if (!v.is_string()) return mustBe("a duration text such as \"10s\"");
      if (Error e = setDelay(s, v.get<std::string>())) return e;
    } else if (key == "disconnect") {
      if (!v.is_boolean()) return mustBe("true or false");
      s.disconnect = v.get<bool>();
    } else if (key != "remaining") {
      return Error("unknown member \"" + key + "\"");
    }
  }
  if (s.at.empty()) return Error("\"at\" is required");
  if (Error e = checkStep(s)) return e;
  return s;
}

}  // namespace

Expected<PlanStep> parseCompactStep(std::string_view form) {
  auto s = parseCompact(form);
  if (!s) return Error::wrap("invalid step \"" + std::string(form) + "\": ", s.error());
  return s;
}

// list points at the document itself or at its "steps" member, so both forms share the checks
// below. An object with a second member is refused, not read in part. An empty list is valid and
// gives an empty plan.
Expected<std::vector<PlanStep>> stepsFromJSON(const json& doc) {
  const json* list = &doc;
  if (doc.is_object()) {
    const auto it = doc.find("steps");
    if (it == doc.end() || doc.size() != 1) return Error("a plan is {\"steps\": [...]}");
    list = &*it;
  }
  if (!list->is_array()) return Error("a plan is {\"steps\": [...]}");
  if (list->size() > kMaxPlanSteps) return Error("a plan has at most 32 steps");
  std::vector<PlanStep> steps;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto s = stepFromJSON((*list)[i]);
    if (!s) return Error::wrap("invalid step " + std::to_string(i + 1) + ": ", s.error());
    steps.push_back(std::move(*s));
  }
  return steps;
}

// Writes only the members that are set, by the same unset values as checkStep. Stage end with
// reply 451 and times 2 gives {"steps":[{"at":"end","reply":451,"times":2}]}. Nothing is checked
// here, so the steps must have passed checkStep.
std::string encodePlan(const std::vector<PlanStep>& steps) {
  std::string out = "{\"steps\":[";
  for (const PlanStep& s : steps) {
    JsonObject o = {{"at", s.at}, {"times", s.times}};
    if (s.reply != 0) o.emplace("reply", s.reply);
    if (!s.text.empty()) o.emplace("text", s.text);
    if (!s.delay.empty()) o.emplace("delay", s.delay);
    if (s.disconnect) o.emplace("disconnect", true);
    if (s.disconnectAfter >= 0) o.emplace("disconnect_after_bytes", s.disconnectAfter);
    // The text ends in '[' before the first step and in '}' after an encoded one, so a comma goes
    // only between steps.
    if (out.back() == '}') out += ',';
    out += encodeJSON(o);
  }
  return out + "]}";
}

namespace {

const char kNeedSteps[] = "provide --step or --json";
const char kStepsOrJSON[] = "use either --step or --json, not both";

const char kSetHelp[] =
    "Replace a mailbox's fault plan: steps that its SMTP answers play, in order, before it\n"
    "behaves normally again. Each step applies to the next TIMES transactions that reach\n"
    "its stage, then the next step takes over. Mail to other mailboxes is never affected.\n"
    "\n"
    "A step is STAGE:ACTION[*TIMES] (TIMES 1-1000, default 1):\n"
    "  STAGE   rcpt (the recipient), data (the DATA command) or end (after the final dot)\n"
    "  ACTION  reply=CODE[,TEXT]   answer CODE (400-599) and TEXT instead (at end, nothing is stored)\n"
    "          delay=DURATION      wait (at most 5m), then answer normally\n"
    "          disconnect          at end: close without a reply; nothing is stored\n"
    "          disconnect-after=N  at data: read N bytes of the message, then close\n"
    "\n"
    "Examples:\n"
    "  yav mailboxes faults set BOX --step 'end:reply=451*2'     defer twice, then accept\n"
    "  yav mailboxes faults set BOX --step 'rcpt:reply=550,5.1.1 no such user'\n"
    "  yav mailboxes faults set BOX --step 'rcpt:delay=10s' --step end:disconnect\n"
    "  yav mailboxes faults set BOX --step 'data:disconnect-after=100'\n"
    "  yav mailboxes faults set BOX --json plan.json   (the API's {\"steps\": [...]}; - reads stdin)\n"
    "\n"
    "A plan has at most 32 steps; a text holds no control characters and at most 200 bytes.";

std::string faultsPath(const std::string& mailbox) {
  return "/api/v1/mailboxes/" + encodePathSegment(mailbox) + "/faults";
}

// body is null for GET and DELETE; a PUT body is already encoded text, hence requestEncoded.
// unofferedAs tells a service without fault plans apart from a missing mailbox.
Error call(Run& run, const char* method, const std::string& path, const std::string* body = nullptr) {
  auto answer = body ? run.api().requestEncoded(method, path, *body) : run.api().request(method, path);
  if (!answer) return unofferedAs(answer.error(), "fault plans");
  return printJSON(run.out, *answer);
}

/// A file's bytes, or standard input's for "-".
Expected<std::string> readInput(const std::string& path, int inFd) {
  const int fd = path == "-" ? inFd : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path);
  std::string bytes;
  char chunk[64 * 1024];
  Error failed;
  for (;;) {
    // A read interrupted by a signal is tried again, and 0 is the end of the input. The size is
    // tested after each chunk, so an endless input stops within one chunk past the limit; exactly
    // 1 MiB still passes.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = osError("read", path);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (bytes.size() > (1u << 20)) {
      failed = Error(path + ": a plan file is at most 1 MiB");
      break;
    }
  }
  // Standard input belongs to the caller and stays open; only a descriptor opened here is closed.
  if (fd != inFd) ::close(fd);
  if (failed) return failed;
  return bytes;
}

Expected<std::vector<PlanStep>> planFromFile(const std::string& path, int inFd) {
  auto bytes = readInput(path, inFd);
  if (!bytes) return bytes.error();
  const json doc = json::parse(*bytes, nullptr, false);
  if (doc.is_discarded()) return Error(path + ": not JSON");
  auto steps = stepsFromJSON(doc);
  if (!steps) return Error::wrap(path + ": ", steps.error());
  return steps;
}

// The options point into *set and *yes, while the actions hold the shared pointers and so keep
// that storage alive. run is captured by reference and has to outlive the commands.
void addFaultSubcommands(Command& group, Run& run) {
  struct SetOptions {
    std::vector<std::string> steps;
    std::string file;
  };
  auto set = std::make_shared<SetOptions>();
  Command& setCmd = group.add(
      "set MAILBOX", "Replace a mailbox's fault plan", 1,
      [&run, set](Command& self, const std::vector<std::string>& args) -> Error {
        // given() decides, not the file name, so --json with an empty path fails on opening
        // instead of asking for --step.
        const bool json = self.given("json");
        if (json && !set->steps.empty()) return Error(kStepsOrJSON);
        if (!json && set->steps.empty()) return Error(kNeedSteps);
        std::vector<PlanStep> steps;
        if (json) {
          auto read = planFromFile(set->file, run.inFd);
          if (!read) return read.error();
          steps = std::move(*read);
        } else {
          if (set->steps.size() > kMaxPlanSteps) return Error("a plan has at most 32 steps");
          for (const std::string& form : set->steps) {
            auto s = parseCompactStep(form);
            if (!s) return s.error();
            steps.push_back(std::move(*s));
          }
        }
        const std::string body = encodePlan(steps);
        return call(run, "PUT", faultsPath(args[0]), &body);
      });
  setCmd.longHelp = kSetHelp;
  setCmd.addTextList("step", &set->steps, "A step, e.g. end:reply=451*2 (repeat for more steps, in order)");
  setCmd.addText("json", &set->file, "", "A file with the plan as the API takes it (- for stdin)");

  group.add("get MAILBOX", "Show a mailbox's fault plan and the uses left of each step", 1,
            [&run](Command&, const std::vector<std::string>& args) {
              return call(run, "GET", faultsPath(args[0]));
            });

  auto yes = std::make_shared<bool>(false);
  Command& clear = group.add(
      "clear MAILBOX_ID", "Remove a mailbox's fault plan", 1,
      [&run, yes](Command&, const std::vector<std::string>& args) -> Error {
        // A missing --yes, or an address in place of a UUID, ends the command here with nothing
        // sent.
        if (!*yes) return Error(kNeedYes);
        if (Error e = requireUUIDs(args)) return e;
        return call(run, "DELETE", faultsPath(args[0]));
      });
  clear.longHelp =
      "Remove a mailbox's fault plan: its SMTP answers normally again at once.\n"
      "\n"
      "Like every deletion it takes the mailbox's UUID (from list, get or create), never an\n"
      "address, and --yes.";
  clear.addBool("yes", yes.get(), false, "Confirm removal of the plan");
}

}  // namespace

void addFaultCommands(Command& mailboxes, Run& run) {
  Command& group = mailboxes.add(
      "faults", "Make a mailbox's SMTP defer, refuse, stall or drop mail, as a test asks", -1, nullptr);
  group.fill = [&run](Command& self) { addFaultSubcommands(self, run); };
}

}  // namespace yav::cli
