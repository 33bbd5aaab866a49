/*
 * Runs one table of version pairs through compareVersions in both directions and through
 * isNewerVersion, so that each row checks the order, its mirror image and the strict test for a
 * newer version.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

namespace yav {
namespace {

TEST(CompareVersionsTest, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // sign of compareVersions(a, b)
  };
  // Numbers of different lengths are ranked by digit count, without conversion to an integer: 20
  // digits beat 19 in the row with the longest numbers.
  const Case cases[] = {
      {"0.2.5", "0.2.5", 0},
      {"0.2.6", "0.2.5", 1},
      {"0.3.0", "0.2.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.10.0", "0.9.0", 1},  // numerically, not as text
      {"12345678901234567890.0.0", "9999999999999999999.0.0", 1},
      {"1", "1.0.0", 0},
      {"1.2", "1.2.0", 0},
      {"2", "1.9.9", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-1", "1.0.0-a", -1},  // numeric identifiers rank lower
      {"1.0.0-A", "1.0.0-a", -1},  // ASCII order
      {"1.0.0+build.5", "1.0.0", 0},
      {"1.0.0-rc.1+x", "1.0.0-rc.1+y", 0},
      // Malformed: older than every well-formed version, equal to each other.
      {"01.2.3", "0.0.0", -1},
      {"1.02.3", "0.0.0", -1},
      {"1.2.03", "0.0.0", -1},
      {"1.2.3-01", "0.0.0", -1},
      {"1.2.3-", "0.0.0", -1},
      {"1.2.3-a..b", "0.0.0", -1},
      {"1.2.3+", "0.0.0", -1},
      {"1.2-rc.1", "0.0.0", -1},
      {"1.2.3.4", "0.0.0", -1},
      {"v1.2.3", "0.0.0", -1},
      {" 1.2.3", "0.0.0", -1},
      {"", "0.0.0", -1},
      {"dev", "0.0.1-0", -1},
      {"dev", "01.2.3", 0},
      {"", "v1", 0},
  };
  for (const Case& c : cases) {
    // The contract promises only a sign, so results are reduced to -1, 0 or 1 before they are
    // compared.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(compareVersions(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(compareVersions(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
    // A want of 0 must give false, or an installed release would be offered to itself again.
    EXPECT_EQ(isNewerVersion(c.a, c.b), c.want > 0) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace yav
