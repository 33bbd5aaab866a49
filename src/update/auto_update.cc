#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/build_info.h"
#include "base/fs.h"
#include "base/rfc3339.h"
#include "update/update.h"

namespace yav {
namespace {

constexpr std::chrono::hours kCheckInterval{24};
constexpr std::chrono::minutes kLockAbandonedAfter{10};

std::chrono::nanoseconds sinceModified(const struct stat& st) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
}

/// `path` and its missing parents as directories of mode 0700 (under the
/// umask); existing ones keep their mode.
bool makeDirectories(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// Removes the lock directory when the attempt ends, whatever its outcome.
class LockRelease {
 public:
  explicit LockRelease(std::string path) : path_(std::move(path)) {}
  ~LockRelease() { ::rmdir(path_.c_str()); }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  std::string path_;
};

}  // namespace

bool autoUpdateWanted(std::string_view commandName, bool noUpdateFlag, const Config& config) {
  if (commandName == "update" || commandName == "login" || commandName == "skill" ||
      commandName == "version") {
    return false;
  }
  if (noUpdateFlag || !config.AutoUpdate) return false;
  const char* env = std::getenv("YAV_NO_UPDATE");
  return env == nullptr || std::string_view(env) != "1";
}

void autoUpdate(std::ostream& err) {
  if (std::string_view(build::kVersion) == "dev" || *build::kReleasePublicKey == '\0') return;
  auto config_path = configPath();
  if (!config_path) return;
  const std::string dir = config_path->substr(0, config_path->rfind('/'));
  const std::string stamp = dir + "/update-check";

  // A modification time in the future also counts as recent.
  struct stat st;
  if (::stat(stamp.c_str(), &st) == 0 && sinceModified(st) < kCheckInterval) return;
  if (!makeDirectories(dir)) return;

  // A lock left by a process that died mid-attempt is broken by age alone.
  const std::string lock = dir + "/update.lock";
  if (::stat(lock.c_str(), &st) == 0 && sinceModified(st) > kLockAbandonedAfter) {
    std::remove(lock.c_str());
  }
  int made;
  do {
    made = ::mkdir(lock.c_str(), 0700);
  } while (made != 0 && errno == EINTR);
  if (made != 0) return;  // another process is attempting right now
  LockRelease release(lock);

  // Stamped before the attempt, so that a failing release server is asked
  // again only a day later.
  (void)atomicWrite(stamp, formatRFC3339(std::chrono::system_clock::now(), Fraction::kNone), 0600);

  auto version = performUpdate(kAutoUpdateTimeout);
  if (version && *version != build::kVersion) {
    err << "yav updated to " << *version << "; the next invocation uses this version.\n";
    err.flush();
  }
}

}  // namespace yav
