/*
 * Checks the local input rules against tables of accepted and refused texts: quota sizes, UUIDs
 * for deletions and RFC 3339 times. The functions are called directly, without a service. An Error
 * converts to true when it holds a failure, so EXPECT_FALSE on a check means that the input was
 * accepted.
 */
#include "cli/mailboxes.h"

#include <gtest/gtest.h>

#include "cli/time.h"

namespace yav::cli {
namespace {

// Covers both unit families, spacing, letter case, grouping commas and the upper bound, 4EiB =
// 2^62.
TEST(ParseQuota, AcceptedTexts) {
  const struct {
    const char* text;
    std::int64_t bytes;
  } cases[] = {
      {"512MiB", 536870912},
      {"1GiB", 1073741824},
      {"1.5GiB", 1610612736},
      {"512 MiB", 536870912},
      {"1,024", 1024},
      {"1,5GiB", 16106127360},  // a comma groups digits, never a decimal point
      {"2 gib ", 2147483648},
      {"1.9", 1},
      {"4EiB", 4611686018427387904},
      {"1k", 1000},
      {"1KB", 1000},
      {"1ki", 1024},
      {"1b", 1},
      {".5KiB", 512},
      {"5.", 5},
      {"3tb", 3000000000000},
      {"1pib", 1125899906842624},
  };
  // ASSERT ends the test at a refused text, since *got may only be read when there is a value.
  for (const auto& c : cases) {
    auto got = parseQuota(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

// 0 and 0.5 fall below one byte and 5EiB lies above 2^62. 1e3, 0x10, inf and nan are spellings
// that strtod alone would take.
TEST(ParseQuota, RefusedTexts) {
  // Beyond the range of a double either way: 1 followed by 400 zeros, and
  // 400 zeros after the decimal point before a 1.
  const std::string huge = "1" + std::string(400, '0') + "EiB";
  const std::string tiny = "0." + std::string(400, '0') + "1EiB";
  for (std::string text : {"", "0", "0.5", "-1", " 1GiB", "1e3", "5EiB", "16EiB", "1.2.3", ".",
                           "GiB", "1 xb", "1GiBs", "99999999999999999999999", "inf", "nan",
                           "0x10", huge.c_str(), tiny.c_str()}) {
    auto got = parseQuota(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().text(), "invalid quota; use e.g. 512MiB or 1GiB") << text;
  }
}

// The second accepted text pins down that only the version digit is checked, not the variant. Each
// bad text is tried alone for its message and then behind a good one, so checking only the first
// argument would fail.
TEST(RequireUUIDs, OnlyCanonicalVersionFour) {
  const std::string good = "2f1c7b9e-4a3d-4e8f-9b21-7c6d5e4f3a2b";
  EXPECT_FALSE(requireUUIDs({good}));
  EXPECT_FALSE(requireUUIDs({good, "00000000-0000-4000-0000-000000000000"}));
  for (const std::string& bad : {
           std::string("2F1C7B9E-4A3D-4E8F-9B21-7C6D5E4F3A2B"),  // upper case
           "{" + good + "}",                                      // braces
           "urn:uuid:" + good,                                    // URN
           std::string("2f1c7b9e4a3d4e8f9b217c6d5e4f3a2b"),      // no hyphens
           std::string("2f1c7b9e-4a3d-1e8f-9b21-7c6d5e4f3a2b"),  // version 1
           std::string("00000000-0000-0000-0000-000000000000"),  // nil
           std::string("signup@example.com"),
           std::string("example.org"),
           std::string(""),
       }) {
    EXPECT_EQ(requireUUIDs({bad}).text(),
              "deletion requires UUIDs from list/get/create; names and addresses are not accepted")
        << bad;
    EXPECT_TRUE(requireUUIDs({good, bad})) << "second argument " << bad;
  }
}

// A leap second of 60 and 29 February 2024 pass; second 61, hour 24, 29 February 2025 and a
// missing zone do not. The error has to quote the input.
TEST(RFC3339, ChecksDateTimes) {
  for (const char* ok : {"2026-01-01T00:00:00Z", "2026-03-04T05:06:07.12Z", "2026-01-01T00:00:00+02:00",
                         "2024-02-29T23:59:59-05:30", "2026-01-01t00:00:00z", "2016-12-31T23:59:60Z"}) {
    EXPECT_FALSE(checkRFC3339(ok)) << ok;
  }
  for (const char* bad : {"yesterday", "", "2026-01-01", "2026-01-01 00:00:00Z", "2026-13-01T00:00:00Z",
                          "2025-02-29T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:00:00",
                          "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zjunk", "2026-01-01T00:00:61Z"}) {
    const Error e = checkRFC3339(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_NE(e.text().find(std::string("\"") + bad + "\""), std::string::npos) << e.text();
  }
}

}  // namespace
}  // namespace yav::cli
