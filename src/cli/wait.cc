#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <locale>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/rfc3339.h"
#include "cli/messages.h"
#include "cli/run.h"
#include "cli/time.h"

namespace yav::cli {

namespace {

/// The longest pause between retries of failed polls (unless --interval is
/// longer still).
constexpr auto kMaxBackoff = std::chrono::seconds(30);

struct WaitOptions {
  std::string subject, since;
  bool unread = false, retry = false;
  std::chrono::nanoseconds timeout{}, interval{};
  Extraction extraction;
};

/// Whether a failed request may be sent again: the service was overloaded
/// or briefly away (429, 500, 502, 503, 504) or the exchange failed below
/// HTTP. A redirect refusal and every other answer are final.
bool transient(const Error& e, const Poller& observer) {
  if (const Error* api = e.find(ErrorKind::kAPI)) {
    const int s = api->status();
    return s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
  }
  return observer.transportFailed;
}

/// The pause a Retry-After value asks for: delay-seconds or an HTTP date
/// (IMF-fixdate). Nothing for a value that is neither.
std::optional<std::chrono::nanoseconds> retryAfter(const std::string& value) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return std::chrono::nanoseconds(kMaxBackoff * 1000);  // capped later
    return std::chrono::seconds(std::stoll(value));
  }
  std::tm tm{};
  std::istringstream in(value);
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S GMT");
  if (in.fail()) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  return std::max<std::chrono::nanoseconds>(at - std::chrono::system_clock::now(),
                                            std::chrono::nanoseconds::zero());
}

Error wait(Run& run, const WaitOptions& o, const std::vector<std::string>& args) {
  if (Error e = checkWaitTiming(o.timeout, o.interval)) return e;
  if (Error e = checkExtraction(o.extraction)) return e;
  const auto start = std::chrono::steady_clock::now();
  const auto poll = pollPath(args[0], o.since, o.subject, o.unread);
  if (!poll) return poll.error();
  Poller poller(run.api(), *poll);
  Client& client = poller.client;
  auto remaining = [&] { return o.timeout - (std::chrono::steady_clock::now() - start); };
  std::chrono::nanoseconds backoff = o.interval;

  // Sends one request (the next poll, or `path`); with --retry a passing
  // failure is announced on standard error and sent again after a pause,
  // while time remains. Returns the answer, the final failure, or nothing
  // when the time ran out.
  auto send = [&](const std::string* path) -> std::optional<Expected<std::string>> {
    for (;;) {
      if (remaining() <= std::chrono::nanoseconds::zero()) return std::nullopt;
      Expected<std::string> answer = std::string();
      if (path) {
        client.HTTP.setTimeout(std::min<std::chrono::nanoseconds>(remaining(), kMaxPoll));
        answer = client.request("GET", *path);
      } else {
        answer = poller.poll(remaining(), run.ctx.fd());
        // A held poll ends at once on an interrupt.
        if (!answer && run.ctx.canceled()) return Expected<std::string>(Error(kCanceled));
      }
      if (answer || !o.retry || !transient(answer.error(), poller)) {
        if (answer) backoff = o.interval;
        return answer;
      }
      // The service's own Retry-After first, else the backoff, which
      // doubles with each failure in a row.
      std::chrono::nanoseconds pause = backoff;
      if (auto asked = retryAfter(poller.retryAfter)) pause = *asked;
      backoff = std::max<std::chrono::nanoseconds>(
          o.interval, std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff));
      pause = std::min(pause, remaining());
      if (pause < std::chrono::nanoseconds::zero()) pause = std::chrono::nanoseconds::zero();
      run.err << "retrying in " << formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(pause))
              << ": " << answer.error().text() << std::endl;
      if (Error e = run.ctx.sleep(pause)) return Expected<std::string>(e);
    }
  };

  std::string id;
  for (;;) {
    auto answer = send(nullptr);
    if (!answer) return Error::waitTimeout();
    if (!*answer) return answer->error();
    auto found = firstMessageID(**answer);
    if (!found) return found.error();
    if (*found) {
      id = **found;
      break;
    }
    if (!poller.pauseNext()) continue;
    const auto left = remaining();
    if (Error e = run.ctx.sleep(std::min<std::chrono::nanoseconds>(o.interval, left))) return e;
  }
  const std::string path = messagesPath(args) + "/" + encodePathSegment(id);
  // A message was found: the fetch is tried even when the time has just run
  // out, and with --retry a passing failure of it is retried like a poll.
  std::optional<Expected<std::string>> body;
  if (o.retry) body = send(&path);
  if (!body) body = client.request("GET", path);
  if (!*body) return body->error();
  return printMessage(run.out, **body, o.extraction);
}

}  // namespace

Error checkWaitTiming(std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval) {
  if (timeout <= std::chrono::nanoseconds::zero() || interval < std::chrono::milliseconds(100)) {
    return Error("timeout must be positive and interval at least 100ms");
  }
  return {};
}

Expected<std::string> pollPath(const std::string& mailbox, std::string since, const std::string& subject,
                               bool unread) {
  if (since.empty()) since = formatRFC3339(std::chrono::system_clock::now(), Fraction::kTrimmed);
  if (Error e = checkRFC3339(since)) return e;
  return messagesPath({mailbox}) + "?" +
         encodeQuery({{"limit", "1"}, {"since", since}, {"subject", subject},
                      {"unread", unread ? "true" : "false"}});
}

Poller::Poller(const Client& shared, std::string path)
    : client(*this, shared.Server, shared.Token), inner_(shared.HTTP.transport()), path_(std::move(path)) {}

Expected<HttpResponse> Poller::roundTrip(const HttpRequest& request, std::chrono::nanoseconds timeout,
                                         std::size_t max_body) {
  auto resp = inner_.roundTrip(request, timeout, max_body);
  transportFailed = !resp;
  retryAfter = resp ? resp->header("Retry-After") : "";
  holdHeader_ = resp ? resp->header("Yav-Hold") : "";
  return resp;
}

Expected<std::string> Poller::poll(std::chrono::nanoseconds remaining, int cancel_fd) {
  // Whole milliseconds, rounded down, so that a hold never outlasts the
  // wait.
  const auto hold = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(remaining, offered_));
  const bool held = hold.count() > 0;
  std::string path = path_;
  if (held) {
    const std::size_t question = path.find('?');
    path.insert(question + 1, encodeQuery({{"hold", std::to_string(hold.count()) + "ms"}}) + "&");
  }
  // A held poll may take the whole hold, and then the answer.
  client.HTTP.setTimeout(held ? hold + kHoldMargin : std::min<std::chrono::nanoseconds>(remaining, kMaxPoll));
  client.HTTP.setCancel(held ? cancel_fd : -1);
  const auto sent = std::chrono::steady_clock::now();
  auto answer = client.request("GET", path);
  client.HTTP.setCancel(-1);
  if (answer) {
    auto offered = parseDuration(holdHeader_);
    offered_ = offered && *offered > std::chrono::nanoseconds::zero() ? *offered : std::chrono::nanoseconds::zero();
  }
  // Held polls follow one another at once, and the first follows the poll
  // that offered holding. A service that answered a held poll early (it
  // holds no more requests for now, or it is stopping) is polled at the
  // interval again.
  pause_ = held ? std::chrono::steady_clock::now() - sent < hold / 2 : offered_ == std::chrono::nanoseconds::zero();
  return answer;
}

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
  cmd.addBool("retry", &o->retry, false,
              "Keep polling through 429, 5xx answers and connection failures until the timeout");
  addExtractOptions(cmd, o->extraction);
}

}  // namespace yav::cli
