#include "server/common/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace yav::server {
namespace {

TEST(LogTextTest, QuotesNetworkValuesAsOneField) {
  const std::pair<std::string, std::string> cases[] = {
      {"a@b.test", R"("a@b.test")"},
      {"", R"("")"},
      // A quoted local part that tries to close the field and add others.
      {R"("a> to=<admin@x.test> peer=203.0.113.9 id=f"@o.test)",
       R"("\"a> to=<admin@x.test> peer=203.0.113.9 id=f\"@o.test")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\r\nsmtp accepted", R"("line\r\nsmtp accepted")"},
      {"tab\tnul" + std::string(1, '\0') + "esc\x1b[31mdel\x7f", R"("tab\tnul\u0000esc\u001B[31mdel\u007F")"},
      // UTF-8 stays readable; what hides or reorders text does not.
      {"j\xc3\xb6rg@b\xc3\xbc.test", "\"j\xc3\xb6rg@b\xc3\xbc.test\""},
      {"c1\xc2\x85nel\xc2\x9b" "csi", R"("c1\u0085nel\u009Bcsi")"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"("ls\u2028ps\u2029")"},
      {"rlo\xe2\x80\xaetxt.exe", R"("rlo\u202Etxt.exe")"},
      {"iso\xe2\x81\xa6x\xe2\x81\xa9 bom\xef\xbb\xbf", R"("iso\u2066x\u2069 bom\uFEFF")"},
      // Bytes that are not UTF-8, one escape each.
      {"raw\x85\x9b\xff", R"("raw\x85\x9B\xFF")"},
      {"cut\xc3", R"("cut\xC3")"},
      {"overlong\xc0\xaf", R"("overlong\xC0\xAF")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\xED\xA0\x80")"},
      {"big\xf4\x90\x80\x80", R"("big\xF4\x90\x80\x80")"},
      {"emoji\xf0\x9f\x93\xa7", "\"emoji\xf0\x9f\x93\xa7\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(logQuote(in), want) << in;
  }
}

}  // namespace
}  // namespace yav::server
