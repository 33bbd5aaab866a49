#pragma once
/// Pieces shared by the message commands and `messages wait`.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/error.h"
#include "cli/command.h"

namespace yav::cli {

struct Run;

/// `messagesPath`: "/api/v1/mailboxes/" + the first argument as one path
/// segment + "/messages".
std::string messagesPath(const std::vector<std::string>& args);

/// `outputFile`: with an empty path the bytes go to `out` unchanged;
/// otherwise a new file is created (never an existing file or link) with
/// mode 0600 under the umask and every byte is written to it.
Error outputFile(const std::string& path, std::string_view bytes, std::ostream& out);

/// What `messages get` and `messages wait` print of a message: all of it
/// (`extract` empty), or only its links or its one-time code.
struct Extraction {
  std::string extract;  ///< "", "links" or "code"
  std::string pattern;  ///< --pattern, with "code" only
};

/// Adds --extract and --pattern to a command that prints one message.
void addExtractOptions(Command& cmd, Extraction& target);

/// Refuses an unknown --extract, a --pattern without --extract code and a
/// pattern that does not compile, before any request is made.
Error checkExtraction(const Extraction& extraction);

/// Prints the answer of GET …/messages/{id}: re-indented as it is, or the
/// extraction it asks for.
Error printMessage(std::ostream& out, const std::string& body, const Extraction& extraction);

/// The compact JSON of an extraction ("links" or "code") from the answer of
/// GET …/messages/{id}.
Expected<std::string> extractFromMessage(const std::string& body, const Extraction& extraction);

/// A download cut at the response cap is refused with this text.
inline constexpr char kDownloadTooLarge[] =
    "download exceeds the 32 MiB response limit; nothing was written";

/// The longest single poll of a wait; a shorter remaining time shortens it.
inline constexpr std::chrono::seconds kMaxPoll{30};
/// A held poll's time-out beyond its hold, for the answer to arrive.
inline constexpr std::chrono::seconds kHoldMargin{5};

/// Refuses a wait whose timeout is not positive or whose interval is under
/// 100ms.
Error checkWaitTiming(std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval);

/// The list request a wait polls: the newest message of `mailbox` received
/// since `since` (empty: now; checked as RFC 3339) that matches `subject`
/// and, with `unread`, is unread.
Expected<std::string> pollPath(const std::string& mailbox, std::string since, const std::string& subject,
                               bool unread);

/// The polls of a wait. The first is exactly the list request that
/// `pollPath` gives; when an answer offers holding (the service names its
/// longest hold in the Yav-Hold header), the next polls ask the service to
/// hold the request until a message matches, for at most what remains of
/// the wait, so that a message is heard of as soon as it is stored. A
/// service that offers nothing gets the plain polls only.
class Poller : public HttpTransport {
 public:
  /// Polls `path` with the server, token and transport of `shared`.
  Poller(const Client& shared, std::string path);

  /// Sends the next poll, allowed at most `remaining` (and no more than
  /// kMaxPoll for a plain poll). A held poll ends early, failing, once
  /// `cancel_fd` (when not -1) becomes readable.
  Expected<std::string> poll(std::chrono::nanoseconds remaining, int cancel_fd);
  /// After an empty answer: whether the next poll should wait for the
  /// interval first. Not when the next one will be held, unless the last
  /// held one came back early.
  bool pauseNext() const { return pause_; }

  /// How the last exchange ended: below HTTP (refused, reset, timed out),
  /// and the answer's Retry-After.
  bool transportFailed = false;
  std::string retryAfter;

  /// Sends through the poller, so that its answers are observed too.
  Client client;

  Expected<HttpResponse> roundTrip(const HttpRequest& request, std::chrono::nanoseconds timeout,
                                   std::size_t max_body) override;

 private:
  HttpTransport& inner_;
  const std::string path_;
  std::string holdHeader_;  ///< of the last answer
  std::chrono::nanoseconds offered_{};  ///< the longest hold offered; 0: none
  bool pause_ = true;
};

/// The `id` of the first message of a poll answer, or none when `data` is
/// missing, null or empty. Anything but that shape is an error.
Expected<std::optional<std::string>> firstMessageID(const std::string& body);

/// Attaches `wait` to the `messages` group.
void addWaitCommand(Command& messages, Run& run);

}  // namespace yav::cli
