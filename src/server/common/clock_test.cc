/*
 * Checks the time and UUID functions against fixed values and against each other. Times are
 * parsed, formatted and sent round both ways, while UUIDs go from the generator to the validator.
 */
#include "server/common/clock.h"

#include <gtest/gtest.h>

#include <set>

namespace yav::server {
namespace {

TEST(ParseTime, AcceptsRFC3339AndRoundsDownToTheMicrosecond) {
  // The cases reach both sides of the epoch, both offset signs, a leap day and a leap second; the
  // nine-digit fraction must lose its last three digits.
  const struct {
    const char* text;
    Micros want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:01z", 1000000},
      {"2026-12-16T09:30:00.123456789Z", 1797413400123456},
      {"2026-12-16T10:30:00.5+01:00", 1797413400500000},
      {"2026-12-16T08:00:00-01:30", 1797413400000000},
      {"2024-02-29T00:00:00Z", 1709164800000000},
      {"2016-12-31T23:59:60Z", 1483228799000000},
      {"1969-12-31T23:59:59.999999Z", -1},
  };
  for (const auto& c : cases) {
    const auto got = parseTime(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseTime, RefusesEverythingElse) {
  // Most texts break one rule of an otherwise valid time, such as ten fraction digits, an offset
  // without a colon or a trailing character.
  for (const char* text : {"", "2026-12-16", "2026-12-16T09:30:00", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                           "2026-12-16 09:30:00Z", "2026-12-16T09:30:00.Z", "2026-12-16T09:30:00.1234567890Z",
                           "2026-12-16T09:30:00+0100", "2026-12-16T24:00:00Z", "2026-12-16T09:30:00Zx"}) {
    EXPECT_FALSE(parseTime(text).has_value()) << text;
  }
}

TEST(FormatTime, UTCWithSixDigitsAndBackAgain) {
  EXPECT_EQ(formatTime(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(formatTime(1797413400123456), "2026-12-16T09:30:00.123456Z");
  EXPECT_EQ(formatTime(-1), "1969-12-31T23:59:59.999999Z");
  const Micros now = nowMicros();
  // This holds for any current time because both directions keep full microseconds.
  EXPECT_EQ(parseTime(formatTime(now)), now);
}

TEST(UUID, NewOnesAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newUUID();
    EXPECT_TRUE(isUUIDv4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(isUUIDv4("2F1C7B9E-4A3D-4E8F-9B21-7C6D5E4F3A2B"));
  // These include a wrong version digit (1), a wrong variant digit (7), missing hyphens and a
  // final letter outside hexadecimal.
  for (const char* bad : {"", "2f1c7b9e-4a3d-1e8f-9b21-7c6d5e4f3a2b", "2f1c7b9e-4a3d-4e8f-7b21-7c6d5e4f3a2b",
                          "2f1c7b9e4a3d4e8f9b217c6d5e4f3a2b", "x@example.com", "2f1c7b9e-4a3d-4e8f-9b21-7c6d5e4f3a2g"}) {
    EXPECT_FALSE(isUUIDv4(bad)) << bad;
  }
}

}  // namespace
}  // namespace yav::server
