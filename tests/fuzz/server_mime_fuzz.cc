// The service's MIME decoding on any message: it never fails, throws or
// misbehaves, and the summary agrees with the full parse.

#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/mime/mime.h"

using namespace yav::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  initMime();
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const ParsedMessage message = parseMessage(raw);
  const MessageSummary summary = summarizeMessage(raw);
  FUZZ_CHECK(summary.subject == message.subject && summary.from == message.from);
  (void)foldCase(raw);
  return 0;
}
