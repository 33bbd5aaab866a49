#pragma once
/// The secret of a new API token: 32 random bytes as "yav_" and 43
/// base64url characters. It is shown once; only its SHA-256 hash is kept.

#include <string>

#include "base/error.h"

namespace yav::server {

Expected<std::string> newTokenSecret();

}  // namespace yav::server
