// The path and query encoders: their output uses only the characters a URL
// may carry unescaped, decodes back to the input, and a path segment is
// never "." or ".." however it is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "fuzz/fuzz_check.h"

namespace {

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // the encoders write upper-case hex only
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool onlyUrlCharacters(std::string_view s, std::string_view extra) {
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~%").find(c) != std::string_view::npos ||
                       extra.find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string segment = yav::encodePathSegment(in);
  FUZZ_CHECK(segment != "." && segment != "..");
  FUZZ_CHECK(onlyUrlCharacters(segment, "$&+:=@"));
  auto decoded = percentDecode(segment, false);
  FUZZ_CHECK(decoded && *decoded == in);

  // A query of two pairs from the two halves of the input.
  const std::string a(in.substr(0, size / 2)), b(in.substr(size / 2));
  const std::string query = yav::encodeQuery({{b, a}, {a, b}});
  FUZZ_CHECK(onlyUrlCharacters(query, "+=&"));
  const auto amp = query.find('&');
  FUZZ_CHECK(amp != std::string::npos && query.find('&', amp + 1) == std::string::npos);
  const std::string first = query.substr(0, amp), second = query.substr(amp + 1);
  const auto eq1 = first.find('='), eq2 = second.find('=');
  FUZZ_CHECK(eq1 != std::string::npos && eq2 != std::string::npos);
  auto k1 = percentDecode(first.substr(0, eq1), true), v1 = percentDecode(first.substr(eq1 + 1), true);
  auto k2 = percentDecode(second.substr(0, eq2), true), v2 = percentDecode(second.substr(eq2 + 1), true);
  FUZZ_CHECK(k1 && v1 && k2 && v2);
  FUZZ_CHECK(*k1 <= *k2);  // sorted by key
  const bool aFirst = *k1 == a && *v1 == b && *k2 == b && *v2 == a;
  FUZZ_CHECK(aFirst || (*k1 == b && *v1 == a && *k2 == a && *v2 == b));
  return 0;
}
