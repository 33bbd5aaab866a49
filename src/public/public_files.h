#pragma once
/// The read-only tree public/, compiled into the executable. Paths are
/// relative to public/, such as "skill.md"; nothing is read from disk.

#include <optional>
#include <string_view>

namespace yav {

/// The bytes of one embedded file, or nothing when no file has that path.
std::optional<std::string_view> publicFile(std::string_view path);

}  // namespace yav
