// The option value parsers: durations, integers, switches, quotas, UUIDs and
// RFC 3339 times. Any text: no memory error or undefined behaviour; an
// accepted duration prints and reads back as itself, an accepted quota is
// in range, an accepted UUID is canonical.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/mailboxes.h"
#include "cli/time.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto d = yav::cli::parseDuration(text)) {
    auto again = yav::cli::parseDuration(yav::cli::formatDuration(*d));
    FUZZ_CHECK(again && *again == *d);
  }
  (void)yav::cli::parseInteger(text);
  (void)yav::cli::parseBool(text);
  if (auto q = yav::cli::parseQuota(text)) FUZZ_CHECK(*q >= 1 && *q <= (std::int64_t{1} << 62));
  if (!yav::cli::requireUUIDs({text})) {
    FUZZ_CHECK(text.size() == 36 && text[14] == '4');
    for (char c : text) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
  }
  (void)yav::cli::checkRFC3339(text);
  return 0;
}
