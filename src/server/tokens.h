#pragma once
/// API tokens: made from 32 random bytes, handed out once, kept only as
/// their SHA-256 hash.

#include <string>

#include "base/error.h"
#include "server/common/log.h"
#include "server/store/store.h"

namespace yav::server {

/// A new token ("yav_" and 43 base64url characters) stored with `role`.
Expected<std::string> createToken(Store& store, const std::string& role);

/// At the first start (no token stored): creates an operator and an agent
/// token and shows each of them once, with how to use them, in one block
/// of `log` (as it is: supervisors and tests read it).
Error bootstrapTokens(Store& store, const std::string& origin, Log& log);

/// `token list`: {"data":[{"id","role","fingerprint","created_at"}]}, and
/// "namespace_id" and "access" for a token scoped to a namespace.
Expected<std::string> listTokensJSON(Store& store);

}  // namespace yav::server
