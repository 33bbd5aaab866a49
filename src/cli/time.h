#pragma once
/// RFC 3339 date-times as the commands check them.

#include <string_view>

#include "base/error.h"

namespace yav::cli {

/// Accepts an RFC 3339 date-time (fraction optional, of any length; zone Z
/// or ±hh:mm); the error names the refused text.
Error checkRFC3339(std::string_view text);

}  // namespace yav::cli
