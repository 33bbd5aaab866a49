#pragma once
/// SHA-256, as the updater checks a download and the service keeps tokens.

#include <string>
#include <string_view>

namespace yav {

/// The SHA-256 of `bytes` in 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace yav
