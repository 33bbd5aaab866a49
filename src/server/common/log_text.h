#pragma once
/// Text that came from the network, made safe for the log and checked for
/// characters that only serve to deceive a reader (controls, invisible
/// direction changes, line separators).

#include <cstddef>
#include <string>
#include <string_view>

namespace yav::server {

/// The length of the well-formed UTF-8 sequence at `s[at]` (1 to 4) with its
/// code point in `cp`, or 0 when the bytes there are not one (overlong
/// forms, surrogates and values above U+10FFFF included).
std::size_t utf8Sequence(std::string_view s, std::size_t at, char32_t& cp);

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
