#pragma once
/// Time and identifiers as the service stores and prints them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yav::server {

/// Microseconds since the Unix epoch, UTC: the one clock of stored times.
using Micros = std::int64_t;

/// The current time.
Micros nowMicros();

/// RFC 3339 in UTC with six fractional digits: "2026-12-16T09:30:00.123456Z".
std::string formatTime(Micros t);

/// Parses an RFC 3339 date-time ("T" or "t", fraction of up to nine digits,
/// zone "Z", "z" or ±hh:mm) and rounds it down to the microsecond, so that a
/// lower bound written with nanoseconds still keeps what arrived in the same
/// microsecond. Nothing for any other text.
std::optional<Micros> parseTime(std::string_view text);

/// A new random version 4 UUID in canonical lower-case form.
std::string newUUID();

/// Whether `text` is a version 4 UUID written with hyphens (either letter
/// case); the only form deletions accept.
bool isUUIDv4(std::string_view text);

}  // namespace yav::server
