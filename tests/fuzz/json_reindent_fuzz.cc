// The re-indenter on any bytes: no memory error, and for every accepted
// document the printed text means the same JSON as the input, re-indents to
// itself, and printJSON writes exactly it and one newline.

#include <cstdint>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto out = yav::reindentJSON(input);
  std::ostringstream printed;
  yav::Error err = yav::printJSON(printed, input);
  if (!out) {
    // Refused: printJSON refuses too (an empty body aside) and prints nothing.
    if (!input.empty()) FUZZ_CHECK(err && printed.str().empty());
    return 0;
  }
  FUZZ_CHECK(!err && printed.str() == *out + "\n");
  auto again = yav::reindentJSON(*out);
  FUZZ_CHECK(again && *again == *out);
  // Where the library reader accepts the input (it refuses bytes that are
  // not UTF-8), both texts read as the same value.
  auto a = nlohmann::ordered_json::parse(input, nullptr, false);
  if (!a.is_discarded()) {
    auto b = nlohmann::ordered_json::parse(*out, nullptr, false);
    FUZZ_CHECK(!b.is_discarded());
    FUZZ_CHECK(a == b);
  }
  return 0;
}
