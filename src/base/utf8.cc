#include "base/utf8.h"

namespace yav {

std::size_t utf8Sequence(std::string_view s, std::size_t at, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // The second byte's range is narrowed where the lead byte alone does not
  // rule out an overlong form (E0, F0), a surrogate (ED) or a value past
  // U+10FFFF (F4).
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - at < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(k);
    if (b < lo || b > hi) return 0;
    cp = cp << 6 | (b & 0x3Fu);
    lo = 0x80, hi = 0xBF;
  }
  return n;
}

bool validUTF8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8Sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += utf8Continuation(c) ? 0 : 1;
  return n;
}

}  // namespace yav
