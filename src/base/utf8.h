#pragma once
/// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no
/// surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace yav {

/// The length of the well-formed UTF-8 sequence at `s[at]` (1 to 4) with its
/// code point in `cp`, or 0 when the bytes there are not one (a stray
/// continuation byte, a cut sequence, overlong forms, surrogates and values
/// above U+10FFFF included). `at` must be inside `s`.
std::size_t utf8Sequence(std::string_view s, std::size_t at, char32_t& cp);

/// Whether all of `s` is well-formed UTF-8.
bool validUTF8(std::string_view s);

/// Whether `c` continues a sequence rather than starting one.
constexpr bool utf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// The characters of UTF-8 text, counted by the bytes that do not continue
/// a sequence (so of other bytes, each of those counts one).
std::size_t codePoints(std::string_view s);

}  // namespace yav
