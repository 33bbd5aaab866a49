#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>

namespace yav {

namespace {

const char kTempPrefix[] = ".yav-tmp-";
// Tries before giving up on finding a free temporary name; with 64 random
// bits a collision is already unlikely on the first try.
constexpr int kTempAttempts = 100;

std::string randomSuffix() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::uint64_t v = (std::uint64_t{rd()} << 32) | rd();
  std::string s(16, '0');
  for (char& c : s) {
    c = kHex[v & 0xf];
    v >>= 4;
  }
  return s;
}

// Creates a new file exclusively: an existing file or symbolic link at
// `path` is refused, never followed or truncated.
int openExclusive(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Makes `fd` (still open for writing) hold exactly `bytes` with permission
// bits `mode`, flushed to stable storage. `name` is what errors call it.
Error fillFile(int fd, std::string_view bytes, mode_t mode, const std::string& name) {
  // fchmod on the open file: the requested bits apply exactly, whatever the
  // umask, and no other name is ever involved.
  if (::fchmod(fd, mode) != 0) return osError("chmod", name);
  if (Error err = writeAll(fd, bytes, name)) return err;
  if (::fsync(fd) != 0) return osError("sync", name);
  return Error();
}

// Gives the unnamed file `fd` a fresh temporary name in `dir` and stores it
// in `tmp`. Through /proc any user may do this; AT_EMPTY_PATH needs a
// privilege but also works where /proc is not mounted.
bool linkUnnamed(int fd, const std::string& dir, std::string& tmp) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    tmp = dir + kTempPrefix + randomSuffix();
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != EEXIST && ::linkat(fd, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Writes the file without any name: a process killed on the way leaves
// nothing behind, the kernel drops the file with its last descriptor. Only
// once it is complete does it get a ".yav-tmp-*" name, for the instant before
// the rename. Returns false, leaving nothing behind, where the file system or
// the kernel has no unnamed files or the file cannot be linked; the caller
// then takes the named way.
Expected<bool> writeUnnamed(const std::string& dir, std::string& tmp, std::string_view bytes,
                            mode_t mode) {
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    return osError("open", tmp);
  }
  Error err = fillFile(fd, bytes, mode, tmp);
  bool linked = false;
  if (!err) linked = linkUnnamed(fd, dir, tmp);
  if (::close(fd) != 0 && !err) {
    err = osError("close", tmp);
    if (linked) ::unlink(tmp.c_str());
  }
  if (err) return err;
  return linked;
}

// The portable way: a new ".yav-tmp-*" file, removed again when anything
// fails. A process killed before the rename leaves it behind.
Error writeNamed(const std::string& dir, std::string& tmp, std::string_view bytes, mode_t mode) {
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    tmp = dir + kTempPrefix + randomSuffix();
    fd = openExclusive(tmp);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return osError("open", tmp);
  Error err = fillFile(fd, bytes, mode, tmp);
  if (::close(fd) != 0 && !err) err = osError("close", tmp);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

void removeTempFiles(const std::string& dir, std::chrono::seconds minAge) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  while (const dirent* entry = ::readdir(d)) {
    if (std::strncmp(entry->d_name, kTempPrefix, sizeof kTempPrefix - 1) != 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    // A modification time in the future never counts as old.
    if (minAge.count() > 0 && now.tv_sec - st.st_mtim.tv_sec < minAge.count()) continue;
    ::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

Error osError(std::string_view op, std::string_view path) {
  int err = errno;
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(err));
  return Error(std::move(text));
}

Error writeAll(int fd, std::string_view bytes, std::string_view what) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", what);
    }
    if (n == 0) {
      // write(2) never returns 0 for a nonempty buffer on a regular file or
      // pipe; treat it as an I/O error rather than spinning.
      errno = EIO;
      return osError("write", what);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Error();
}

Error createExclusive(const std::string& path, std::string_view bytes) {
  int fd = openExclusive(path);
  if (fd < 0) return osError("open", path);
  // The file stays in place when writing fails: it is ours and new, and the
  // error names it so the user can see what is left.
  Error err = writeAll(fd, bytes, path);
  if (::close(fd) != 0 && !err) err = osError("close", path);
  return err;
}

Error atomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  // The temporary file lives beside the target so that the rename stays on
  // one file system and is atomic.
  std::string dir;
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash + 1);
  removeTempFiles(dir, kStaleTempAge);

  // Named up front so that a failure to create the file names where it was
  // meant to go.
  std::string tmp = dir + kTempPrefix + randomSuffix();
  Expected<bool> unnamed = writeUnnamed(dir, tmp, bytes, mode);
  if (!unnamed) return unnamed.error();
  if (!*unnamed) {
    if (Error err = writeNamed(dir, tmp, bytes, mode)) return err;
  }
  // The error of a failed rename names both ends: "rename <old> <new>: ...".
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = osError("rename", tmp + " " + path);
    ::unlink(tmp.c_str());
    return err;
  }
  return Error();
}

}  // namespace yav
