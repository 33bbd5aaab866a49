#pragma once
/// Text that came from the network, made safe for the log and checked for
/// characters that only serve to deceive a reader (controls, invisible
/// direction changes, line separators).

#include <cstddef>
#include <string>
#include <string_view>

namespace yav::server {

/// Code points that change how a line reads without being seen: C1
/// controls, the line and paragraph separators, the directional marks,
/// embeddings, overrides and isolates, and the byte-order mark.
bool deceptiveCodePoint(char32_t cp);

/// `text` in double quotes, escaped so that it reads as one value of one
/// log line whatever it holds: `"` and `\` get a backslash, controls and
/// deceptive code points become \n, \r, \t or \uXXXX, and bytes that are not
/// UTF-8 become \xNN. Other UTF-8 (an internationalised address) is kept
/// as it is, so that it stays readable.
std::string logQuote(std::string_view text);

}  // namespace yav::server
