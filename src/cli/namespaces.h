#pragma once
/// What the namespace commands and the agent tools share.

#include "base/error.h"

namespace yav::cli {

/// A service that has no namespaces answers each of their paths as an
/// unknown path (404 "no such API path"); that answer becomes a 404 that
/// says so in words, since a bare 404 reads like a missing ID. Every other
/// error comes back as it is.
Error namespaceError(const Error& e);

}  // namespace yav::cli
