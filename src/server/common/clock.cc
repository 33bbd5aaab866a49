/*
 * Converts between microsecond timestamps and RFC 3339 text, and makes and checks the identifiers
 * and digests the service uses. parseTime reads strictly from left to right with a shared cursor,
 * then computes the day number arithmetically, without the C library's time zone. formatTime
 * writes a form that parseTime reads back to the same value for four-digit years.
 */
#include "server/common/clock.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

namespace yav::server {

Micros nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string formatTime(Micros t) {
  std::int64_t secs = t / 1000000;
  std::int64_t frac = t % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives secs 0 and frac
  // -1, which become -1 and 999999, printed as 23:59:59.999999 on 1969-12-31.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  return buf;
}

std::optional<Micros> parseTime(std::string_view s) {
  std::size_t i = 0;
  // Reads exactly `width` digits at the cursor and checks the range. The cursor moves past them
  // even when the range test fails, which is harmless because callers then give up.
  auto number = [&](std::size_t width, int lo, int hi, int& out) -> bool {
    if (i + width > s.size()) return false;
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
  auto literal = [&](char a, char b = 0) {
    if (i < s.size() && (s[i] == a || (b && s[i] == b))) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!number(4, 0, 9999, year) || !literal('-') || !number(2, 1, 12, month) || !literal('-')) return {};
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month was range-checked above, so the index stays within the table.
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (!number(2, 1, days, day) || !literal('T', 't')) return {};
  // A leap second (60) counts as the last second of its minute.
  if (!number(2, 0, 23, hour) || !literal(':') || !number(2, 0, 59, minute) || !literal(':') ||
      !number(2, 0, 60, second)) {
    return {};
  }
  if (second == 60) second = 59;
  std::int64_t micros = 0;
  if (literal('.')) {
    std::size_t digits = 0;
    std::int64_t scale = 100000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (++digits > 9) return {};
      // The scale falls to 0 after six digits, so digits seven to nine are counted but add
      // nothing: ".123456789" gives 123456. Adding a positive fraction to whole seconds rounds
      // down before 1970 as well.
      if (scale > 0) micros += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (digits == 0) return {};
  }
  int offset = 0;
  if (literal('Z', 'z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!number(2, 0, 23, oh) || !literal(':') || !number(2, 0, 59, om)) return {};
    // The offset is subtracted later, since local time runs ahead of UTC when it is positive:
    // 10:30+01:00 is 09:30Z.
    offset = sign * (oh * 60 + om);
  } else {
    return {};
  }
  if (i != s.size()) return {};
  // Days from the civil date (Howard Hinnant's algorithm).
  const int y = year - (month <= 2);
  // Years here start in March, which puts the leap day last. January of year 0 makes y -1, and the
  // -399 rounds that down to era -1. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe
  // 135080, so 584388 + 135080 - 719468 gives day 0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t daysSinceEpoch = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  const std::int64_t secs = daysSinceEpoch * 86400 + hour * 3600 + minute * 60 + second - offset * 60;
  return secs * 1000000 + micros;
}

std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no randomness for a UUID");
  // The high half of byte 6 becomes version 4 and the top two bits of byte 8 become binary 10, the
  // variant; the other 122 bits stay random.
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
  // Setting bit 0x20 folds 'A' and 'B' to lower case and leaves digits alone, as they already have
  // it.
  const char variant = static_cast<char>(s[19] | 0x20);
  return s[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // SHA-256 yields 32 bytes, hence 64 digits.
  for (unsigned int k = 0; k < len; ++k) {
    out += kHex[md[k] >> 4];
    out += kHex[md[k] & 15];
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace yav::server
