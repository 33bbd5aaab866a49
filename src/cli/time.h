#pragma once
/// RFC 3339 date-times as `messages wait` writes and checks them.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yav::cli {

/// UTC, to the second, then a fraction only when there is one (up to nine
/// digits, trailing zeros removed), then "Z": 2026-03-04T05:06:07.12Z.
std::string formatRFC3339(std::chrono::system_clock::time_point t);

/// Accepts an RFC 3339 date-time (fraction optional, zone Z or ±hh:mm);
/// the error names the refused text.
Error checkRFC3339(std::string_view text);

}  // namespace yav::cli
