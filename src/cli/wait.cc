#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/messages.h"
#include "cli/run.h"
#include "cli/time.h"

namespace yav::cli {

namespace {

const char kBadTiming[] = "timeout must be positive and interval at least 100ms";
constexpr auto kMinInterval = std::chrono::milliseconds(100);
constexpr auto kMaxPoll = std::chrono::seconds(30);

struct WaitOptions {
  std::string subject, since;
  bool unread = false;
  std::chrono::nanoseconds timeout{}, interval{};
};

/// The `id` of the first message of a poll answer, or "" when `data` is
/// missing, null or empty. Anything but that shape is an error.
Expected<std::optional<std::string>> firstMessageID(const std::string& body) {
  try {
    const auto doc = nlohmann::json::parse(body);
    if (doc.is_null()) return std::optional<std::string>();
    if (!doc.is_object()) return Error("decode message list: the answer is not a JSON object");
    const auto data = doc.find("data");
    if (data == doc.end() || data->is_null()) return std::optional<std::string>();
    if (!data->is_array()) return Error("decode message list: \"data\" is not an array");
    if (data->empty()) return std::optional<std::string>();
    // A message without its id could only be fetched as the list itself.
    const auto& first = data->front();
    if (!first.is_object()) return Error("decode message list: a message is not an object");
    const auto id = first.find("id");
    if (id == first.end() || !id->is_string() || id->get<std::string>().empty()) {
      return Error("decode message list: a message has no \"id\"");
    }
    return std::optional<std::string>(id->get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("decode message list: ") + e.what());
  }
}

Error wait(Run& run, const WaitOptions& o, const std::vector<std::string>& args) {
  if (o.timeout <= std::chrono::nanoseconds::zero() || o.interval < kMinInterval) {
    return Error(kBadTiming);
  }
  const auto start = std::chrono::steady_clock::now();
  std::string since = o.since;
  if (since.empty()) since = formatRFC3339(std::chrono::system_clock::now());
  if (Error e = checkRFC3339(since)) return e;

  const std::string poll =
      messagesPath(args) + "?" +
      encodeQuery({{"limit", "1"}, {"since", since}, {"subject", o.subject},
                   {"unread", o.unread ? "true" : "false"}});
  Client& client = run.api();
  std::string id;
  for (;;) {
    const auto remaining = o.timeout - (std::chrono::steady_clock::now() - start);
    if (remaining <= std::chrono::nanoseconds::zero()) return Error::waitTimeout();
    client.HTTP.setTimeout(std::min<std::chrono::nanoseconds>(remaining, kMaxPoll));
    auto answer = client.request("GET", poll);
    if (!answer) return answer.error();
    auto found = firstMessageID(*answer);
    if (!found) return found.error();
    if (*found) {
      id = **found;
      break;
    }
    const auto left = o.timeout - (std::chrono::steady_clock::now() - start);
    if (Error e = run.ctx.sleep(std::min<std::chrono::nanoseconds>(o.interval, left))) return e;
  }
  return callAndPrint(client, run.out, "GET", messagesPath(args) + "/" + encodePathSegment(id));
}

}  // namespace

void addWaitCommand(Command& messages, Run& run) {
  auto o = std::make_shared<WaitOptions>();
  Command& cmd = messages.add("wait MAILBOX", "Wait for a new matching message; exit 3 on timeout", 1,
                              [&run, o](Command&, const std::vector<std::string>& args) {
                                return wait(run, *o, args);
                              });
  cmd.addText("subject", &o->subject, "", "Subject contains text");
  cmd.addText("since", &o->since, "", "RFC 3339 lower bound (default: command start)");
  cmd.addBool("unread", &o->unread, false, "Only unread messages");
  cmd.addDuration("timeout", &o->timeout, std::chrono::seconds(120), "Maximum wait duration");
  cmd.addDuration("interval", &o->interval, std::chrono::seconds(2), "Polling interval");
}

}  // namespace yav::cli
