#pragma once
/// RFC 3339 date-times (its "date-time" rule), read and written the one way
/// for the client and the service.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yav {

/// An instant read from a date-time.
struct RFC3339Time {
  std::int64_t seconds = 0;         ///< since the Unix epoch, UTC; a leap second (:60) counts as :59
  std::uint32_t nanoseconds = 0;    ///< the fraction, cut to nanoseconds
  std::size_t fraction_digits = 0;  ///< as many as were written, so that a reader may refuse more than it keeps
};

/// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)": "T" and "Z" in either
/// case, days checked against the month and leap years, a fraction of at
/// least one digit. Nothing for any other text.
std::optional<RFC3339Time> parseRFC3339(std::string_view text);

/// The fraction formatRFC3339 writes.
enum class Fraction {
  kNone,          ///< whole seconds: 2026-03-04T05:06:07Z
  kMicroseconds,  ///< always six digits: 2026-03-04T05:06:07.120000Z
  kTrimmed,       ///< up to nine, trailing zeros dropped, none on the second: 2026-03-04T05:06:07.12Z
};

/// The instant `seconds` since the Unix epoch plus `nanoseconds` (below one
/// second), in UTC with a four-digit year.
std::string formatRFC3339(std::int64_t seconds, std::uint32_t nanoseconds, Fraction fraction);
std::string formatRFC3339(std::chrono::system_clock::time_point t, Fraction fraction);

}  // namespace yav
