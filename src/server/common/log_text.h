#pragma once
/// Text that came from the network, made safe for the log and checked for
/// characters that only serve to deceive a reader (controls, invisible
/// direction changes, line separators).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace yav::server {

/// Code points that change how a line reads without being seen: C1
/// controls, the line and paragraph separators, the directional marks,
/// embeddings, overrides and isolates, and the byte-order mark.
bool deceptiveCodePoint(char32_t cp);

/// Failed accepts of one listener (out of descriptors, mostly), logged once
/// per burst instead of at every retry: the first failure with its cause,
/// and how many there were once accepting works again. Called from the
/// listener's one strand.
class AcceptFailureLog {
 public:
  explicit AcceptFailureLog(std::string listener) : listener_(std::move(listener)) {}
  void failed(const std::string& cause);
  void accepted();

 private:
  const std::string listener_;
  std::size_t failures_ = 0;
};

/// `text` in double quotes, escaped so that it reads as one value of one
/// log line whatever it holds: `"` and `\` get a backslash, controls and
/// deceptive code points become \n, \r, \t or \uXXXX, and bytes that are not
/// UTF-8 become \xNN. Other UTF-8 (an internationalised address) is kept
/// as it is, so that it stays readable.
std::string logQuote(std::string_view text);

}  // namespace yav::server
