/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Both directions work on
 * an unsigned magnitude and treat the sign apart, since the most negative value has no positive
 * counterpart in 64 signed bits. Parsing adds up number-and-unit pairs with a range check before
 * each sum; formatting uses a single unit below one second and hours, minutes and seconds from
 * there.
 */
#include "base/duration.h"

#include <cstdint>

namespace yav {

Expected<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const Error invalid("invalid duration \"" + std::string(text) + "\"");
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, signed or not.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid;
  // 2^63 is the magnitude of the smallest int64; a positive total must stay below it, which is
  // checked after the loop.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    // The number: digits, then an optional fraction.
    std::uint64_t whole = 0;
    bool overflow = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // The flag is needed because the product may wrap and look small again.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    const bool hadWhole = i > 0;
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        hadFrac = true;
        if (scale <= (kMax - 9) / 10) {  // further digits are below a nanosecond
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!hadWhole && !hadFrac) return invalid;
    if (overflow) return invalid;
    s.remove_prefix(i);
    // The unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    // The unit runs to the next digit or dot, so "1m30s" yields "m" and leaves "30s" for the next
    // round.
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t factor = 0;
    if (unit == "ns") factor = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") factor = 1000;
    else if (unit == "ms") factor = 1000000;
    else if (unit == "s") factor = 1000000000;
    else if (unit == "m") factor = 60ull * 1000000000;
    else if (unit == "h") factor = 3600ull * 1000000000;
    else if (unit.empty()) return Error("missing unit in duration \"" + std::string(text) + "\"");
    else return Error("unknown unit \"" + std::string(unit) + "\" in duration \"" + std::string(text) + "\"");
    // Dividing the limit avoids a wrapping product; for hours the largest whole part is 2562047.
    if (whole > kMax / factor) return invalid;
    std::uint64_t v = whole * factor;
    if (frac > 0) {
      // Floating point, as frac * factor can exceed 64 bits. "1.5s" adds 5 * 1000000000 / 10 =
      // 500000000; anything below a nanosecond is cut off.
      v += static_cast<std::uint64_t>(static_cast<long double>(frac) * factor / scale);
      if (v > kMax) return invalid;
    }
    // Checked before adding: two halves of the range would wrap to zero.
    if (v > kMax - total) return invalid;
    total += v;
  }
  if (!negative && total > kMax - 1) return invalid;
  // Taking 1 off before the cast and again after negating reaches -2^63 without signed overflow.
  // For "-0s" the total wraps to -1 and comes back to 0.
  return std::chrono::nanoseconds(negative ? -static_cast<std::int64_t>(total - 1) - 1
                                           : static_cast<std::int64_t>(total));
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negates in unsigned arithmetic, because -ns would overflow for the smallest int64.
  std::uint64_t u = ns < 0 ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  auto withFraction = [](std::uint64_t v, std::uint64_t unit) {
    std::string s = std::to_string(v / unit);
    std::uint64_t rem = v % unit;
    if (rem != 0) {
      // Adding the unit puts a 1 in front that keeps leading zeros: rem 50 of unit 1000 gives
      // "1050", then "050", trimmed to "05".
      std::string f = std::to_string(rem + unit).substr(1);  // zero-padded
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + withFraction(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + withFraction(u, 1000000) + "ms";
  std::string out;
  const std::uint64_t h = u / 3600000000000ull;
  u %= 3600000000000ull;
  const std::uint64_t m = u / 60000000000ull;
  u %= 60000000000ull;
  if (h > 0) out += std::to_string(h) + "h";
  // Zero minutes are still printed after hours, so one hour reads "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += withFraction(u, 1000000000) + "s";
  return sign + out;
}

}  // namespace yav
