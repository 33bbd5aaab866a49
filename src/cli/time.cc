/*
 * Turns a clock reading into UTC RFC 3339 text, and checks such text from left to right without
 * converting it to a time. `pollPath` uses both: it fills an empty lower bound with the formatter,
 * then passes whichever bound it has through the checker.
 */
#include "cli/time.h"

#include <ctime>

namespace yav::cli {

std::string formatRFC3339(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ns,
  // `secs` 0 and `frac` -1 become -1 and 999999999, giving 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    // The added leading 1 keeps the zeros in front: 5000000 becomes "1005000000", then
    // "005000000", and is trimmed to "005".
    std::string f = std::to_string(frac + 1000000000).substr(1);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

Error checkRFC3339(std::string_view s) {
  const Error bad("parsing time \"" + std::string(s) + "\": not an RFC 3339 date-time");
  std::size_t i = 0;
  auto number = [&](std::size_t width, int lo, int hi) -> bool {
    if (i + width > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += width;
    return v >= lo && v <= hi;
  };
  // A mismatch leaves `i` where it was, so alternatives can be tried one after another with `||`.
  auto literal = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  const std::size_t yearAt = i;
  if (!number(4, 0, 9999) || !literal('-')) return bad;
  const int year = std::stoi(std::string(s.substr(yearAt, 4)));
  const std::size_t monthAt = i;
  if (!number(2, 1, 12) || !literal('-')) return bad;
  const int month = std::stoi(std::string(s.substr(monthAt, 2)));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Centuries need the 400 rule: 2000-02-29 passes, 1900-02-29 is refused.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Lower-case separators and a leap second are RFC 3339 too.
  if (!number(2, 1, days) || !(literal('T') || literal('t'))) return bad;
  if (!number(2, 0, 23) || !literal(':') || !number(2, 0, 59) || !literal(':') || !number(2, 0, 60)) {
    return bad;
  }
  if (literal('.')) {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return bad;
  }
  if (literal('Z') || literal('z')) return i == s.size() ? Error() : bad;
  if (!literal('+') && !literal('-')) return bad;
  if (!number(2, 0, 23) || !literal(':') || !number(2, 0, 59)) return bad;
  return i == s.size() ? Error() : bad;
}

}  // namespace yav::cli
