#pragma once
/// The files served outside the API: the embedded public pages and the
/// release files of a directory on disk.

#include <optional>
#include <string>
#include <string_view>

#include "server/http/api.h"

namespace yav::server {

/// The answer for a public page ("/", "/operator", "/openapi.json", ...),
/// or nothing when `path` names none. HTML pages carry the
/// Content-Security-Policy of their own meta element as a header too.
std::optional<ApiResponse> publicPage(std::string_view path);

/// The policy of an HTML page's <meta http-equiv="Content-Security-Policy">,
/// "" when it has none.
std::string pageCsp(std::string_view html);

/// The regular file at `relative` (the path after "/releases/", as
/// received) below `dir`, or nothing. Only segments of [A-Za-z0-9._-] that
/// do not start with a dot are accepted, and the resolved file must lie
/// inside `dir`, so that neither "..", an escape nor a symbolic link leads
/// out of it.
std::optional<ApiResponse> releaseFile(const std::string& dir, std::string_view relative);

}  // namespace yav::server
