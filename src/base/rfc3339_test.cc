/*
 * Checks reading and writing of date-times against tables of literal instants, then the overload
 * that takes a clock time. The reading table and the refusal list fix what text is accepted; the
 * writing table covers each fraction style and feeds the trimmed text back to the reader, so both
 * directions are held to the same seconds and nanoseconds. The cases lean on edges: the epoch,
 * leap days, negative seconds and both ends of the four-digit years.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace yav {
namespace {

// Several rows write 1797413400 in different ways: 10:30 at +01:00 and 08:00 at -01:30 are both
// 09:30 UTC. The row with :60 expects the same second as :59.
TEST(RFC3339, ReadsDateTimes) {
  const struct {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    std::size_t digits;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"1970-01-01t00:00:01z", 1, 0, 0},
      {"2026-12-16T09:30:00.123456789Z", 1797413400, 123456789, 9},
      {"2026-12-16T09:30:00.5Z", 1797413400, 500000000, 1},
      // Digits past the nanosecond are read and counted, not kept.
      {"2026-12-16T09:30:00.1234567891234Z", 1797413400, 123456789, 13},
      {"2026-12-16T10:30:00+01:00", 1797413400, 0, 0},
      {"2026-12-16T08:00:00-01:30", 1797413400, 0, 0},
      {"2026-12-16T09:30:00-00:00", 1797413400, 0, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"2016-12-31T23:59:60Z", 1483228799, 0, 0},
      {"1969-12-31T23:59:59.999999Z", -1, 999999000, 6},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (const auto& c : cases) {
    const auto t = parseRFC3339(c.text);
    // Stops the test here on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanoseconds, c.nanoseconds) << c.text;
    EXPECT_EQ(t->fraction_digits, c.digits) << c.text;
  }
}

// The limits are probed just outside: hour 24, minute 60, second 61, offsets +24:00 and +01:60.
// 1900-02-29 is refused because a century year is leap only when 400 divides it, as it does 2000.
TEST(RFC3339, RefusesEverythingElse) {
  for (const char* text :
       {"", "yesterday", "2026-12-16", "2026-12-16T09:30:00", "2026-12-16 09:30:00Z", "2026-12-16_09:30:00Z",
        "26-12-16T09:30:00Z", "2026-1-16T09:30:00Z", "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z",
        "2026-12-00T00:00:00Z", "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2026-04-31T00:00:00Z",
        "2026-12-16T24:00:00Z", "2026-12-16T09:60:00Z", "2026-12-16T09:30:61Z", "2026-12-16T09:30:00.Z",
        "2026-12-16T09:30:00,5Z", "2026-12-16T09:30:00+0100", "2026-12-16T09:30:00+01", "2026-12-16T09:30:00+24:00",
        "2026-12-16T09:30:00+01:60", "2026-12-16T09:30:00Zx", "2026-12-16T09:30:00Z ", " 2026-12-16T09:30:00Z",
        "+2026-12-16T09:30:00Z", "2026-12-16T09:30:00UTC", "２026-12-16T09:30:00Z"}) {
    EXPECT_FALSE(parseRFC3339(text).has_value()) << text;
  }
}

TEST(RFC3339, WritesUTCWithTheFractionAsked) {
  const struct {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    const char *none, *micros, *trimmed;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000Z", "1970-01-01T00:00:00Z"},
      {1772600767, 120000000, "2026-03-04T05:06:07Z", "2026-03-04T05:06:07.120000Z", "2026-03-04T05:06:07.12Z"},
      {1772600767, 1, "2026-03-04T05:06:07Z", "2026-03-04T05:06:07.000000Z", "2026-03-04T05:06:07.000000001Z"},
      {1797413400, 123456789, "2026-12-16T09:30:00Z", "2026-12-16T09:30:00.123456Z",
       "2026-12-16T09:30:00.123456789Z"},
      {-1, 999999000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999Z"},
      {951782400, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000000Z", "2000-02-29T00:00:00Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000000Z", "0000-01-01T00:00:00Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000000Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.seconds, c.nanoseconds, Fraction::kNone), c.none);
    EXPECT_EQ(formatRFC3339(c.seconds, c.nanoseconds, Fraction::kMicroseconds), c.micros);
    EXPECT_EQ(formatRFC3339(c.seconds, c.nanoseconds, Fraction::kTrimmed), c.trimmed);
    // Only the trimmed style keeps all nine digits, so it is the one that can be read back without
    // loss; six digits would lose the single nanosecond of the third row.
    const auto back = parseRFC3339(c.trimmed);
    ASSERT_TRUE(back.has_value()) << c.trimmed;
    EXPECT_EQ(back->seconds, c.seconds);
    EXPECT_EQ(back->nanoseconds, c.nanoseconds);
  }
}

TEST(RFC3339, WritesAClockTime) {
  using namespace std::chrono;
  // A whole-second base, so that each sum below sets the fraction alone.
  const sys_seconds base = sys_days{year{2026} / March / 4} + hours(5) + minutes(6) + seconds(7);
  EXPECT_EQ(formatRFC3339(base, Fraction::kTrimmed), "2026-03-04T05:06:07Z");
  EXPECT_EQ(formatRFC3339(base + milliseconds(120), Fraction::kTrimmed), "2026-03-04T05:06:07.12Z");
  EXPECT_EQ(formatRFC3339(base + nanoseconds(1), Fraction::kTrimmed), "2026-03-04T05:06:07.000000001Z");
  EXPECT_EQ(formatRFC3339(base + milliseconds(999), Fraction::kNone), "2026-03-04T05:06:07Z");
  // One nanosecond before the epoch must borrow a second: -1 s and 999999999 ns, not a negative
  // fraction.
  EXPECT_EQ(formatRFC3339(sys_seconds{} - nanoseconds(1), Fraction::kTrimmed), "1969-12-31T23:59:59.999999999Z");
}

}  // namespace
}  // namespace yav
