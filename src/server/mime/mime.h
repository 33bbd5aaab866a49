#pragma once
/// Decoding of received messages (GMime 3). Mail is untrusted input: every
/// function here takes any bytes, never fails and never throws; a message it
/// cannot fully make sense of still yields what could be read and a
/// `parse_warning`.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/common/log.h"

namespace yav::server {

/// Starts GMime once per process; safe to call more than once.
void initMime();

/// While one lives, GLib's and GMime's own messages (warnings, criticals)
/// are `mime` lines of `log` instead of text GLib writes to standard error
/// itself; their debug and info messages are dropped, as GLib's writer
/// drops them by default. One at a time.
class MimeLogRoute {
 public:
  explicit MimeLogRoute(Log& log);
  ~MimeLogRoute();
  MimeLogRoute(const MimeLogRoute&) = delete;
  MimeLogRoute& operator=(const MimeLogRoute&) = delete;
};

struct MimeAttachment {
  std::string filename;      ///< RFC 2231 and RFC 2047 names decoded to UTF-8; "" when none
  std::string content_type;  ///< "type/subtype", lower case
  std::string bytes;         ///< the content with its transfer encoding undone; an embedded message as received
};

struct ParsedMessage {
  std::string subject;  ///< decoded to UTF-8 (RFC 2047, any charset)
  std::string from;     ///< the From field decoded to UTF-8
  std::string text;     ///< the first text/plain body that is not an attachment, decoded to UTF-8
  std::string html;     ///< the first text/html body that is not an attachment, decoded to UTF-8
  /// Every header field of the top-level header, names grouped without
  /// regard to case (spelled as first seen, in order of first appearance),
  /// each value unfolded and decoded to UTF-8, in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  /// Every leaf part that is not `text` or `html`. First the parts with a
  /// file name, marked `Content-Disposition: attachment`, or embedded as a
  /// message (message/rfc822 without transfer encoding), then all others;
  /// each group in document order. A position here is the attachment index
  /// of the API: parts of the first group were the only ones listed once,
  /// and they keep their indexes.
  std::vector<MimeAttachment> attachments;
  std::string parse_warning;  ///< "" when the message parsed cleanly
};

/// Subject and From only, decoded: what the message list filters on.
struct MessageSummary {
  std::string subject;
  std::string from;
};

MessageSummary summarizeMessage(std::string_view raw);
ParsedMessage parseMessage(std::string_view raw);

/// Unicode case folding of UTF-8 text (invalid bytes become U+FFFD first),
/// so that "Straße" and "STRASSE" compare equal as substrings.
std::string foldCase(std::string_view utf8);

}  // namespace yav::server
