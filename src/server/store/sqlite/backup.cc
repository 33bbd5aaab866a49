// A consistent copy of a live SQLite database. SQLite's online backup copies
// the pages of one read snapshot; in WAL mode that snapshot does not stop
// the service's writer, so deliveries go on while the copy is made.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "server/store/sqlite/db.h"
#include "server/store/store.h"

namespace yav::server {
namespace {

using sqlite::Db;

/// Copies every page of `source` into `dest` in one step: one snapshot.
Error copyPages(Db& source, Db& dest) {
  sqlite3_backup* backup = sqlite3_backup_init(dest.handle(), "main", source.handle(), "main");
  if (backup == nullptr) return Error("backup: " + dest.lastError().text());
  int rc = SQLITE_OK;
  // A busy source (a checkpoint holding its lock) is waited out by the
  // busy handler of the source connection; a locked step is tried again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(100);
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return Error(std::string("backup: ") + sqlite3_errstr(rc));
  return {};
}

Error syncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return Error("fsync " + path + ": " + std::strerror(saved));
  return {};
}

}  // namespace

Error backupSQLite(const std::string& path, const std::string& copy) {
  // The source must exist: opening it read-only never creates an empty one.
  auto source = Db::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!source) return source.error();

  // The copy is written under a temporary name beside its final one, made
  // private before the first byte, and renamed into place only when it is
  // complete and on disk: the final name never holds a partial copy.
  const std::filesystem::path final_path(copy);
  const std::string dir = final_path.has_parent_path() ? final_path.parent_path().string() : ".";
  std::string temp = dir + "/." + final_path.filename().string() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error("create a file in " + dir + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
  const auto fail = [&](Error e) {
    ::unlink(temp.c_str());
    ::unlink((temp + "-journal").c_str());
    return e;
  };
  {
    auto dest = Db::open(temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!dest) return fail(dest.error());
    if (Error e = copyPages(**source, **dest)) return fail(e);
    // The copy stands alone: one file, no -wal beside it.
    if (Error e = (*dest)->exec("PRAGMA journal_mode = DELETE;")) return fail(e);
  }
  if (Error e = syncFile(temp)) return fail(e);
  if (::rename(temp.c_str(), copy.c_str()) != 0) {
    return fail(Error("rename to " + copy + ": " + std::strerror(errno)));
  }
  if (Error e = syncFile(dir)) return e;
  return {};
}

}  // namespace yav::server
