#pragma once
/// Precedence of semantic versions (Semantic Versioning 2.0.0) as the update
/// logic compares them: MAJOR.MINOR.PATCH with an optional pre-release part
/// and ignored build metadata, the short forms MAJOR and MAJOR.MINOR, and no
/// leading letter. A malformed text sorts below every well-formed version.

#include <string_view>

namespace yav {

/// Negative, zero or positive as `a` has lower, equal or higher precedence
/// than `b`. Two malformed texts compare equal.
int compareVersions(std::string_view a, std::string_view b);

/// True when `candidate` is strictly newer than `installed`.
inline bool isNewerVersion(std::string_view candidate, std::string_view installed) {
  return compareVersions(candidate, installed) > 0;
}

}  // namespace yav
