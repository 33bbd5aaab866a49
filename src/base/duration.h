#pragma once
/// Durations as people and the command line write them: a sequence of
/// decimal numbers, each with an optional fraction and a unit out of ns, us
/// (or µs), ms, s, m and h, optionally signed.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yav {

/// Durations such as 120s, 1m30s, 1.5s, 500ms, -5s or 0.
Expected<std::chrono::nanoseconds> parseDuration(std::string_view text);
/// Formats a duration as 2m0s, 1.5s, 100ms.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace yav
