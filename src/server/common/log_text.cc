/*
 * Turns arbitrary bytes into one quoted log value in a single pass. Printable ASCII is handled
 * directly; other bytes go through utf8Sequence, and deceptiveCodePoint helps decide whether a
 * decoded character is escaped or copied.
 */
#include "server/common/log_text.h"

#include <cstdio>

#include "base/utf8.h"

namespace yav::server {

bool deceptiveCodePoint(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

std::string logQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  char hex[8];
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8Sequence(text, i, cp);
    if (n == 0) {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
      // Moves on by one byte only, so ED A0 80 becomes three escapes.
      ++i;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || deceptiveCodePoint(cp)) {
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(cp));
      out += hex;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace yav::server
