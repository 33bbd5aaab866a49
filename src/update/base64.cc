#include "update/base64.h"

#include <array>
#include <cstdint>

namespace yav {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kTable = makeTable();

Error illegalAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

Expected<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum = 0;  // the sextets of the group being read
  int filled = 0;        // characters of the group read so far, "=" included
  int padding = 0;       // "=" characters of the group
  bool finished = false; // a padded group ended the data
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (finished) return illegalAt(i);
    if (c == '=') {
      // Padding may only fill the last one or two places of a group.
      if (filled < 2) return illegalAt(i);
      ++padding;
    } else {
      const int8_t v = kTable[c];
      if (v < 0 || padding > 0) return illegalAt(i);
      quantum |= static_cast<uint32_t>(v) << (6 * (3 - filled));
    }
    if (++filled < 4) continue;
    out.push_back(static_cast<char>(quantum >> 16));
    if (padding < 2) out.push_back(static_cast<char>((quantum >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(quantum & 0xff));
    finished = padding > 0;
    quantum = 0;
    filled = 0;
    padding = 0;
  }
  // A group cut short: unpadded text, or padding that stops after one "=".
  if (filled != 0) return illegalAt(text.size());
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(n >> (6 * k)) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace yav
