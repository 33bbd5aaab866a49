/*
 * Turns wall-clock microseconds into RFC 3339 text and back, and makes and checks random
 * identifiers; the functions share no state.
 */
#include "server/common/clock.h"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include "base/ascii.h"
#include "base/rfc3339.h"

namespace yav::server {

Micros nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string formatTime(Micros t) {
  Micros secs = t / 1000000, frac = t % 1000000;
  // Division truncates toward zero, so a time before the epoch leaves a negative fraction and must
  // borrow a second: t = -1 gives 0 and -1, then -1 and 999999.
  if (frac < 0) frac += 1000000, --secs;
  return formatRFC3339(secs, static_cast<std::uint32_t>(frac * 1000), Fraction::kMicroseconds);
}

std::optional<Micros> parseTime(std::string_view text) {
  const auto t = parseRFC3339(text);
  if (!t || t->fraction_digits > 9) return {};
  return t->seconds * 1000000 + t->nanoseconds / 1000;
}

std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no randomness for a UUID");
  // The top four bits of byte 6 become the version and the top two of byte 8 the variant, so byte
  // 8 prints as 80 to bf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += kHex[b[k] >> 4];
    out += kHex[b[k] & 15];
  }
  return out;
}

bool isUUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t k = 0; k < 36; ++k) {
    const char c = s[k];
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // Character 14 is the high digit of byte 6, character 19 that of byte 8.
  const char variant = asciiLower(s[19]);
  return s[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace yav::server
