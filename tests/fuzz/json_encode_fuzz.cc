// The compact encoder: what it writes is JSON that reads back as what went
// in (bytes that are not UTF-8 read back as U+FFFD), has nothing to
// re-escape for HTML, and passes the re-indenter.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fuzz/fuzz_check.h"
#include "json/json.h"

namespace {

// Splits the input at 0xFF bytes into keys and values; the byte before a
// value picks its kind.
yav::JsonObject objectFrom(std::string_view in) {
  yav::JsonObject object;
  std::string key;
  bool haveKey = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && static_cast<unsigned char>(in[i]) != 0xFF) continue;
    std::string part(in.substr(start, i - start));
    start = i + 1;
    if (!haveKey) {
      key = part, haveKey = true;
      continue;
    }
    haveKey = false;
    const unsigned kind = part.empty() ? 0 : static_cast<unsigned char>(part[0]) % 4;
    if (kind == 1) {
      std::int64_t v = 0;
      std::uint64_t u = 0;
      for (char c : part) u = u * 131 + static_cast<unsigned char>(c);
      v = static_cast<std::int64_t>(u);
      object.insert_or_assign(key, yav::JsonScalar(v));
    } else if (kind == 2) {
      object.insert_or_assign(key, yav::JsonScalar(part.size() % 2 == 0));
    } else {
      object.insert_or_assign(key, yav::JsonScalar(part));
    }
  }
  return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // One string: quoted, it reads back as itself when it is UTF-8.
  const std::string text(in);
  const std::string quoted = yav::quoteJSON(text);
  FUZZ_CHECK(quoted.find_first_of("<>&") == std::string::npos);
  auto back = nlohmann::json::parse(quoted, nullptr, false);
  FUZZ_CHECK(back.is_string());
  if (yav::validUTF8(text)) FUZZ_CHECK(back.get<std::string>() == text);

  // An object built from the input: every member comes back, keys in order.
  const yav::JsonObject object = objectFrom(in);
  const std::string encoded = yav::encodeJSON(object);
  FUZZ_CHECK(yav::reindentJSON(encoded).ok());
  auto doc = nlohmann::ordered_json::parse(encoded, nullptr, false);
  FUZZ_CHECK(doc.is_object() && doc.size() <= object.size());
  bool allUTF8 = true;
  for (const auto& member : object) allUTF8 = allUTF8 && yav::validUTF8(member.first);
  if (allUTF8) {  // keys come out in ascending byte order
    FUZZ_CHECK(doc.size() == object.size());
    auto want = object.begin();
    for (auto it = doc.begin(); it != doc.end(); ++it, ++want) FUZZ_CHECK(it.key() == want->first);
  }
  // Keys that are not UTF-8 read back as U+FFFD and may meet another key.
  for (const auto& [key, value] : object) {
    if (!allUTF8) break;
    FUZZ_CHECK(doc.contains(key));
    const auto& got = doc[key];
    const auto& v = value.get();
    if (const auto* s = std::get_if<std::string>(&v)) {
      FUZZ_CHECK(got.is_string());
      if (yav::validUTF8(*s)) FUZZ_CHECK(got.get<std::string>() == *s);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      FUZZ_CHECK(got.is_number_integer() && got.get<std::int64_t>() == *i);
    } else {
      FUZZ_CHECK(got.is_boolean() && got.get<bool>() == std::get<bool>(v));
    }
  }
  return 0;
}
