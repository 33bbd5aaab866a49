#pragma once
/// Extraction of what a test or an agent wants from a verification mail: its
/// links and its one-time code, so that nobody parses a whole message.
/// Mail is untrusted input: HTML goes through a real HTML5 parser and every
/// expression is matched by an engine that runs in linear time.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yav::cli {

struct Link {
  std::string url;
  std::string text;
  std::string source;  ///< "html" or "text"
};

/// Links of a decoded message (the JSON of GET …/messages/{id}: its "html"
/// and "text" members): http(s) only, HTML anchors first then the text part,
/// each in document order, no URL twice, entities decoded.
std::vector<Link> extractLinks(std::string_view html, std::string_view text);

/// The one-time code; `pattern` empty = the default heuristic (a 4 to 10
/// character run of digits, or of letters and digits with at least one digit,
/// preferring one near words such as "code" or "OTP"; subject first, then
/// text, then the HTML's visible text). With a pattern: its first match, or
/// its first capture group when it has one. Errors: "no code found in the
/// message", or the expression engine's message for a bad pattern.
Expected<std::string> extractCode(std::string_view subject, std::string_view text,
                                  std::string_view html, std::string_view pattern);

/// Whether `pattern` is an expression `extractCode` accepts, so that a
/// command can refuse a bad one before it waits or calls the service.
Error checkPattern(std::string_view pattern);

/// {"links":[...]} and {"code":"..."} as the commands print them (compact;
/// printJSON re-indents).
std::string linksJSON(const std::vector<Link>& links);
std::string codeJSON(const std::string& code);

}  // namespace yav::cli
