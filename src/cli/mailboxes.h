#pragma once
/// The local checks of the mailbox commands, shared with the other deleting
/// commands.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace yav::cli {

/// `parseQuota`: "512MiB", "1.5GiB", "2 gib", "1,024" into bytes, from 1 to
/// 2^62; anything else fails with "invalid quota; use e.g. 512MiB or 1GiB".
Expected<std::int64_t> parseQuota(std::string_view text);

/// `requireUUIDs`: every argument must be a canonical lower-case version-4
/// UUID, so that a deletion can never hit a resource re-created under the
/// same name or address.
Error requireUUIDs(const std::vector<std::string>& args);

inline constexpr char kNeedYes[] = "deletion requires --yes";
/// A change command given nothing to change.
inline constexpr char kNoChange[] = "provide a field to change";

/// A service that lacks an addition to the API (`feature`: "namespaces",
/// "fault plans") answers its paths as an unknown path (404 "no such API
/// path"); that answer becomes a 404 that says so in words, since a bare
/// 404 reads like a missing ID. Every other error comes back as it is.
Error unofferedAs(const Error& e, std::string_view feature);

}  // namespace yav::cli
