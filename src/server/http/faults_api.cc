/*
 * Turns the JSON body of a fault plan into checked steps, and stores, returns or clears the plan
 * of one mailbox. readFaultPlan walks the "steps" array and hands each element to readStep, which
 * refuses bad input with a 400 error or returns a filled FaultStep. The FaultsApi methods do no
 * checking of their own: set passes its steps straight to the store, so they should come from
 * readFaultPlan. Store errors go back to the caller unchanged.
 */
#include "server/http/faults_api.h"

#include <algorithm>
#include <chrono>

#include "base/duration.h"
#include "server/http/api_input.h"
#include "server/http/api_json.h"

namespace yav::server {
namespace {

// The limits here are also spelled out as literals in the error messages below, so change both
// together.
constexpr std::size_t kMaxSteps = 32;
constexpr std::int64_t kMaxTimes = 1000;
/// A reply's text: one line the session sends after the code, so it can
/// never hold another SMTP line.
constexpr std::size_t kMaxTextBytes = 200;
constexpr std::chrono::minutes kMaxDelay{5};

// Members a client may send in a step; a new one must be added here as well as read in readStep,
// or it is refused as unknown.
const std::vector<std::string> kStepMembers = {"at",    "times",      "reply",
                                               "text",  "delay",      "disconnect",
                                               "disconnect_after_bytes"};

/// No C0 or C1 control character, DEL included (the JSON reader has
/// checked that the text is UTF-8).
bool printable(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are encoded in UTF-8 as 0xc2 followed by 0x80 to 0x9f, so c2 85 is refused
    // while c2 a0 (no-break space) passes.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
  }
  return true;
}

// Reads every member for its type first, then checks values and combinations. An absent member
// comes back as an empty optional, distinct from an error, hence the double dereferences.
Expected<FaultStep> readStep(const nlohmann::json& j) {
  auto bad = [](const std::string& why) { return Error::api(400, why); };
  if (!j.is_object()) return bad("must be an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Would fail the lookup below anyway; tested first to give a clearer message.
    if (it.key() == "remaining") return bad("remaining is read-only");
    if (std::find(kStepMembers.begin(), kStepMembers.end(), it.key()) == kStepMembers.end()) {
      return bad("unknown member \"" + it.key() + "\"");
    }
  }
  auto at = stringMember(j, "at");
  if (!at) return at.error();
  auto times = integerMember(j, "times");
  if (!times) return times.error();
  auto reply = integerMember(j, "reply");
  if (!reply) return reply.error();
  auto text = stringMember(j, "text");
  if (!text) return text.error();
  auto delay = stringMember(j, "delay");
  if (!delay) return delay.error();
  auto disconnect = boolMember(j, "disconnect");
  if (!disconnect) return disconnect.error();
  auto cut = integerMember(j, "disconnect_after_bytes");
  if (!cut) return cut.error();

  FaultStep s;
  if (!*at || (**at != "rcpt" && **at != "data" && **at != "end")) return bad("at must be rcpt, data or end");
  s.at = **at;
  s.times = times->value_or(1);
  if (s.times < 1 || s.times > kMaxTimes) return bad("times must be from 1 to 1000");
  // A new step starts with its full count left.
  s.remaining = s.times;
  // Counts presence, not value: "disconnect": false counts as an action here and is refused
  // further down.
  const int actions = (*reply ? 1 : 0) + (*delay ? 1 : 0) + (*disconnect ? 1 : 0) + (*cut ? 1 : 0);
  if (actions != 1) return bad("needs exactly one action: reply, delay, disconnect or disconnect_after_bytes");
  if (*text && !*reply) return bad("text goes with reply only");
  if (*reply) {
    if (**reply < 400 || **reply > 599) return bad("reply must be an SMTP code from 400 to 599");
    s.reply = static_cast<int>(**reply);
    // Absent and empty text are treated alike and get the default below, so 451 yields "4.0.0
    // fault plan".
    s.text = text->value_or("");
    if (s.text.size() > kMaxTextBytes) return bad("text must be at most 200 bytes");
    if (!printable(s.text)) return bad("text must not hold control characters (CR, LF, tab, ...)");
    // A reply with nothing to say still says what it is, as SMTP replies
    // do, with an enhanced status code of its class.
    if (s.text.empty()) s.text = std::to_string(s.reply / 100) + ".0.0 fault plan";
  }
  if (*delay) {
    auto d = parseDuration(**delay);
    if (!d || *d <= std::chrono::nanoseconds::zero() || *d > kMaxDelay) {
      return bad("delay must be a duration above 0 and at most 5m, such as 10s");
    }
    // The cast truncates, so 500 microseconds would become 0; the floor of 1 ms keeps an accepted
    // delay from vanishing.
    s.delay_ms = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
  }
  if (*disconnect) {
    if (!**disconnect) return bad("disconnect must be true");
    if (s.at != "end") return bad("disconnect is for at \"end\" only (disconnect_after_bytes cuts the data)");
    s.disconnect = true;
  }
  if (*cut) {
    if (**cut < 0) return bad("disconnect_after_bytes must be at least 0");
    if (s.at != "data") return bad("disconnect_after_bytes is for at \"data\" only");
    s.disconnect_after_bytes = **cut;
  }
  return s;
}

}  // namespace

Expected<std::vector<FaultStep>> readFaultPlan(const nlohmann::json& body) {
  // On a body that is not an object, find returns end(), so that case gets the "required" error
  // too.
  const auto it = body.find("steps");
  if (it == body.end()) return Error::api(400, "member \"steps\" is required");
  if (!it->is_array() || it->size() > kMaxSteps) {
    return Error::api(400, "steps must be an array of at most 32 steps");
  }
  std::vector<FaultStep> steps;
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto s = readStep((*it)[i]);
    // The first bad step ends the read, named by its zero-based index: a fault in the second
    // starts with "steps[1]: ".
    if (!s) return Error::api(400, "steps[" + std::to_string(i) + "]: " + s.error().message());
    steps.push_back(std::move(*s));
  }
  return steps;
}

// Answers with the steps it was given, without reading them back from the store.
Expected<ApiResponse> FaultsApi::set(const std::string& mailbox_id, const std::vector<FaultStep>& steps) {
  if (Error e = store_.setFaultPlan(mailbox_id, steps)) return e;
  return jsonAnswer(200, faultPlanJson(steps));
}

Expected<ApiResponse> FaultsApi::get(const std::string& mailbox_id) {
  auto steps = store_.faultPlan(mailbox_id);
  if (!steps) return steps.error();
  return jsonAnswer(200, faultPlanJson(*steps));
}

// Clearing is storing an empty plan, the same store call that set makes for "steps": [], but
// answered with 204 and no body.
Expected<ApiResponse> FaultsApi::clear(const std::string& mailbox_id) {
  if (Error e = store_.setFaultPlan(mailbox_id, {})) return e;
  return ApiResponse{204, "", "", {}, {}};
}

}  // namespace yav::server
