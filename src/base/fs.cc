#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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

}  // namespace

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

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    tmp = dir + kTempPrefix + randomSuffix();
    fd = openExclusive(tmp);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return osError("open", tmp);

  Error err;
  // fchmod on the open file: the requested bits apply exactly, whatever the
  // umask, and no other name is ever involved.
  if (::fchmod(fd, mode) != 0) err = osError("chmod", tmp);
  if (!err) err = writeAll(fd, bytes, tmp);
  if (!err && ::fsync(fd) != 0) err = osError("sync", tmp);
  if (::close(fd) != 0 && !err) err = osError("close", tmp);

  // The error of a failed rename names both ends: "rename <old> <new>: ...".
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = osError("rename", tmp + " " + path);
  // A successful rename leaves nothing under the temporary name; only a
  // failure leaves a file to remove.
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace yav
