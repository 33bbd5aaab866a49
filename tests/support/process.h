#pragma once
/// Runs the built executable as a user would: a clean environment with its
/// own HOME, standard input from /dev/null unless bytes are piped in, and
/// standard output and error captured separately.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace yav::test {

/// A directory under $TMPDIR (or /tmp) that is removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunOptions {
  /// "NAME=value" entries added to the base environment (later wins).
  std::vector<std::string> env;
  /// The base environment is PATH, LANG=C, HOME=<home> and, unless
  /// `auto_update` is set, YAV_NO_UPDATE=1. Empty home: HOME left unset.
  std::string home;
  bool auto_update = false;
  /// Bytes written to standard input; when `pipe_stdin` is false, standard
  /// input is /dev/null.
  std::string stdin_data;
  bool pipe_stdin = false;
  /// Standard input read from this file instead (if not empty).
  std::string stdin_file;
  std::string binary = YAV_BINARY;
  std::string cwd;
  std::chrono::milliseconds timeout{60000};
  /// Called with the child's pid once it runs (to send it signals).
  std::function<void(int pid)> on_start;
};

struct RunResult {
  int exit_code = -1;   ///< -1 when killed by a signal or timed out
  int signal = 0;       ///< the signal that ended it, if any
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

/// Runs `binary args...` and waits for it (killing it after `timeout`).
RunResult run(const std::vector<std::string>& args, const RunOptions& options = {});

/// Reads a whole file; empty if it cannot be read.
std::string readFile(const std::string& path);
/// Writes a whole file (creating parents is the caller's job).
void writeFile(const std::string& path, const std::string& bytes);
/// The permission bits of `path` (links followed); 0 if it cannot be read.
unsigned modeOf(const std::string& path);
/// The names in a directory, in byte order.
std::vector<std::string> fileNames(const std::string& dir);

}  // namespace yav::test
