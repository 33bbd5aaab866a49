// The origin and token rules. An accepted origin is a scheme and an
// authority and nothing after its host once trimmed: no user, path, query
// or fragment. An accepted token is trimmed, one word, and stays as it is.

#include <cstdint>
#include <string>

#include "config/config.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (!yav::validateURL(text)) {
    const std::string origin = yav::trimOrigin(text);
    const auto scheme = origin.find("://");
    FUZZ_CHECK(scheme == 4 || scheme == 5);
    const std::string rest = origin.substr(scheme + 3);
    FUZZ_CHECK(!rest.empty());
    FUZZ_CHECK(rest.find_first_of("/?#@\\ ") == std::string::npos);
    FUZZ_CHECK(!yav::validateURL(origin));
  }

  if (auto token = yav::cleanToken(text)) {
    FUZZ_CHECK(!token->empty());
    FUZZ_CHECK(token->find_first_of(" \t\r\n") == std::string::npos);
    auto again = yav::cleanToken(*token);
    FUZZ_CHECK(again && *again == *token);
  }
  return 0;
}
