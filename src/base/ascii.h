#pragma once
/// Letter case of ASCII only: protocol words, schemes, host names, header
/// names and stored keys are compared without regard to case, and no locale
/// may change what that means. Bytes outside A-Z and a-z are left as they are.

#include <string>
#include <string_view>

namespace yav {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);

/// Whether `a` and `b` are the same but for ASCII letter case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

/// Whether `text` begins with `prefix` but for ASCII letter case.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

}  // namespace yav
