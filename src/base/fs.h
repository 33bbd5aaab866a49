#pragma once
/// File-system helpers shared by the configuration, the downloads and the
/// self-update. Errors carry the operating system's wording and name the path,
/// as in "open /tmp/x: File exists".

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace yav {

/// Writes every byte to `fd`, continuing after short writes and EINTR.
/// `what` names the destination in the error ("write /path: ...").
Error writeAll(int fd, std::string_view bytes, std::string_view what);

/// `atomicWrite`: replaces the file at `path` with `bytes` and permission bits
/// `mode` (set on the open file, so the umask does not apply). The bytes go to
/// a new ".yav-tmp-*" file in the same directory, are flushed to stable
/// storage and renamed over the target; on any failure the target is untouched
/// and the temporary file is removed.
Error atomicWrite(const std::string& path, std::string_view bytes, mode_t mode);

/// Creates a new file at `path` (exclusively: an existing file or symbolic
/// link is refused) with permission bits 0600 under the umask, and writes
/// every byte of `bytes` to it.
Error createExclusive(const std::string& path, std::string_view bytes);

/// An error "<op> <path>: <strerror(errno)>" for the current errno.
Error osError(std::string_view op, std::string_view path);

}  // namespace yav
