#pragma once
/// File-system helpers shared by the configuration, the downloads and the
/// self-update. Errors carry the operating system's wording and name the path,
/// as in "open /tmp/x: File exists".

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace yav {

/// Writes every byte to `fd`, continuing after short writes and EINTR.
/// `what` names the destination in the error ("write /path: ...").
Error writeAll(int fd, std::string_view bytes, std::string_view what);

/// `atomicWrite`: replaces the file at `path` with `bytes` and permission bits
/// `mode` (set on the open file, so the umask does not apply). The bytes go to
/// a new file in the same directory, are flushed to stable storage and renamed
/// over the target; on any failure the target is untouched and the temporary
/// file is removed. Where the kernel and file system allow it (Linux,
/// O_TMPFILE) the new file has no name until it is complete and gets its
/// ".yav-tmp-*" name only for the instant before the rename, so a process
/// killed while writing leaves nothing behind; elsewhere it is a named
/// ".yav-tmp-*" file from the start. Each call first removes ".yav-tmp-*"
/// files older than `kStaleTempAge` from the directory: copies of the
/// configuration (with its token) or of a whole executable that killed runs
/// left there.
Error atomicWrite(const std::string& path, std::string_view bytes, mode_t mode);

/// The age by modification time after which a ".yav-tmp-*" file counts as
/// abandoned. A writer touches its file last with its final write and renames
/// it within the moment a flush to disk takes, so a file this old has no
/// writer left; 10 minutes is also how long an update lock may live.
inline constexpr std::chrono::seconds kStaleTempAge{600};

/// Removes the regular files named ".yav-tmp-*" in `dir` (the current
/// directory when empty) whose modification time is at least `minAge` ago;
/// with `minAge` zero, all of them (`logout`, so that no copy of a token
/// stays). Best effort: failures are ignored.
void removeTempFiles(const std::string& dir, std::chrono::seconds minAge);

/// Creates a new file at `path` (exclusively: an existing file or symbolic
/// link is refused) with permission bits 0600 under the umask, and writes
/// every byte of `bytes` to it.
Error createExclusive(const std::string& path, std::string_view bytes);

/// An error "<op> <path>: <strerror(errno)>" for the current errno.
Error osError(std::string_view op, std::string_view path);

}  // namespace yav
