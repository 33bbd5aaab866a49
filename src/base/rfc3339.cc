/*
 * Converts between RFC 3339 text and seconds since the Unix epoch, with a count of days in
 * between. Reading gives up at the first mismatch and reduces the checked fields to UTC; writing
 * splits the seconds into a day and a time of day. The two day conversions undo each other, so
 * they must change together.
 */
#include "base/rfc3339.h"

#include <cstdio>

namespace yav {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days between the civil date and 1970-01-01, and back (Howard Hinnant's
// algorithms, exact for every year of the proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1 and yoe
  // 399, not a negative yoe.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 this is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing: the last day, 146096, becomes 145999 and so year 399,
  // not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::optional<RFC3339Time> parseRFC3339(std::string_view s) {
  std::size_t i = 0;
  auto number = [&](std::size_t width, int lo, int hi, int& out) {
    if (s.size() - i < width) return false;
    int v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += width;
    out = v;
    return v >= lo && v <= hi;
  };
  // A mismatch leaves the position alone, so optional parts can be probed with it.
  auto literal = [&](char a, char b = 0) {
    if (i < s.size() && (s[i] == a || (b != 0 && s[i] == b))) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, 0, 9999, year) || !literal('-') || !number(2, 1, 12, month) || !literal('-')) return {};
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is already known to be 1 to 12 here, which keeps the index inside the table.
  const int days = kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (!number(2, 1, days, day) || !literal('T', 't')) return {};
  if (!number(2, 0, 23, hour) || !literal(':') || !number(2, 0, 59, minute) || !literal(':') ||
      !number(2, 0, 60, second)) {
    return {};
  }
  RFC3339Time t;
  if (literal('.')) {
    // The first digit is worth 100000000 ns; after nine digits the scale is 0, so later ones only
    // count.
    std::uint32_t scale = 100000000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++t.fraction_digits) {
      t.nanoseconds += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
    }
    if (t.fraction_digits == 0) return {};
  }
  int offset = 0;
  if (!literal('Z', 'z')) {
    if (i == s.size() || (s[i] != '+' && s[i] != '-')) return {};
    const int sign = s[i++] == '-' ? -1 : 1;
    int oh, om;
    if (!number(2, 0, 23, oh) || !literal(':') || !number(2, 0, 59, om)) return {};
    offset = sign * (oh * 60 + om);
  }
  if (i != s.size()) return {};
  // Local time minus offset is UTC: 10:30 at +01:00 loses 3600 seconds and gives 09:30.
  t.seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
              hour * 3600 + minute * 60 + (second == 60 ? 59 : second) - offset * 60;
  return t;
}

std::string formatRFC3339(std::int64_t seconds, std::uint32_t nanoseconds, Fraction fraction) {
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  // The remainder takes the sign of the seconds: -1 gives day 0, rest -1, corrected to day -1,
  // rest 86399 (23:59:59).
  if (rest < 0) rest += kSecondsPerDay, --days;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                        static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (fraction == Fraction::kMicroseconds) {
    n = std::snprintf(buf, sizeof buf, ".%06u", nanoseconds / 1000);
    out.append(buf, static_cast<std::size_t>(n));
  } else if (fraction == Fraction::kTrimmed && nanoseconds != 0) {
    // Nonzero nanoseconds guarantee a digit where the trimming stops: .120000000 becomes .12.
    n = std::snprintf(buf, sizeof buf, ".%09u", nanoseconds);
    while (buf[n - 1] == '0') --n;
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

std::string formatRFC3339(std::chrono::system_clock::time_point t, Fraction fraction) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Floor, not truncation, keeps the remainder nonnegative before the unsigned cast: 1 ns before
  // the epoch is -1 s plus 999999999 ns.
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  return formatRFC3339(whole.count(), static_cast<std::uint32_t>((since - whole).count()), fraction);
}

}  // namespace yav
