#pragma once
/// Shared ground of the self-update tests: the variant executables that
/// scripts/test builds (releases from a loopback origin on a fixed port,
/// signed with the test-only key of tests/fixtures), a copy of one of them in
/// a temporary directory, and a fake release server whose signed files come
/// from scripts/release, the same tool a maintainer publishes with.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "support/fake_server.h"
#include "support/process.h"

namespace yav::test {

inline const std::string kReleaseTool = YAV_SOURCE_DIR "/scripts/release";
inline const std::string kTestKeyFile = YAV_SOURCE_DIR "/tests/fixtures/release_test_key.pem";

/// A variant executable ("release", "dev" or "nokey"), or "" when scripts/test
/// has not built it (or YAV_VARIANTS_DIR is not set).
inline std::string variantBinary(const std::string& name) {
  const char* dir = std::getenv("YAV_VARIANTS_DIR");
  if (dir == nullptr || *dir == '\0') return "";
  std::string path = std::string(dir) + "/build-variant-" + name + "/yav";
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

/// The variants' release origin is http://127.0.0.1:<this port>.
inline uint16_t variantPort() {
  const char* port = std::getenv("YAV_VARIANT_PORT");
  return port ? static_cast<uint16_t>(std::atoi(port)) : 0;
}

/// Runs scripts/release; fails the test when the tool fails.
inline std::string releaseTool(const std::vector<std::string>& args) {
  RunOptions options;
  options.binary = kReleaseTool;
  RunResult r = run(args, options);
  EXPECT_EQ(r.exit_code, 0) << "scripts/release failed: " << r.err;
  return r.out;
}

/// The signed envelope of the exact `manifest` bytes.
inline std::string signManifest(const std::string& manifest) {
  TempDir dir;
  writeFile(dir / "manifest.json", manifest);
  return releaseTool({"sign", "--key", kTestKeyFile, dir / "manifest.json"});
}

/// A manifest with one asset for this build's platform.
inline std::string manifestFor(const std::string& version, const std::string& name,
                               const std::string& sha256, const std::string& notes = "") {
  return R"({"version":")" + version + R"(","release_notes":")" + notes + R"(","assets":{")" +
         build::kPlatformKey + R"(":{"name":")" + name + R"(","sha256":")" + sha256 + R"("}}})";
}

inline std::string assetPath(const std::string& version) {
  return "/releases/" + version + "/" + build::kAssetName;
}

/// A release as scripts/release publishes it.
struct Release {
  std::string version;
  std::string envelope;    ///< releases/latest.json
  std::string executable;  ///< releases/<version>/yav_<os>_<arch>
};

inline Release publishRelease(const std::string& version, const std::string& executable,
                              const std::string& notes = "") {
  TempDir dir;
  writeFile(dir / "exe", executable);
  releaseTool({"publish", "--key", kTestKeyFile, "--version", version, "--out", dir / "site",
               "--notes", notes, std::string(build::kPlatformKey) + "=" + (dir / "exe")});
  return {version, readFile(dir / "site/releases/latest.json"),
          readFile(dir / ("site" + assetPath(version)))};
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

/// Names in `dir` that a write of ours left behind.
inline std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".yav-tmp-")) found.push_back(name);
  }
  return found;
}

/// Sets the modification time of `path` to now + `offset` (negative: past).
inline void setModified(const std::string& path, std::chrono::seconds offset) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  times[1].tv_sec += offset.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

/// Every test here holds this file lock while it uses the fixed port, so the
/// test processes that ctest runs side by side take turns.
class PortLock {
 public:
  explicit PortLock(uint16_t port) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/yav-release-port-" +
                             std::to_string(port) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int fd_ = -1;
};

/// A copy of a variant executable in a temporary directory, a HOME of its own
/// and the release server on the variants' port.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (variantBinary("release").empty() || variantPort() == 0) {
      GTEST_SKIP() << "the variant builds are missing: run scripts/test, which builds them and "
                      "sets YAV_VARIANTS_DIR and YAV_VARIANT_PORT";
    }
    lock_ = std::make_unique<PortLock>(variantPort());
    bin_dir_ = dir_ / "bin";
    home_ = dir_ / "home";
    std::filesystem::create_directory(bin_dir_);
    std::filesystem::create_directory(home_);
  }

  /// Copies the variant to bin/yav (mode 0755) and returns its path.
  std::string install(const std::string& variant = "release") {
    const std::string source = variantBinary(variant);
    EXPECT_FALSE(source.empty()) << "variant " << variant << " missing";
    exe_ = bin_dir_ + "/yav";
    original_ = readFile(source);
    writeFile(exe_, original_);
    ::chmod(exe_.c_str(), 0755);
    return exe_;
  }

  /// Bytes of a newer release that still run: the installed program with
  /// bytes appended, so that whichever file a process starts behaves alike.
  std::string newerExecutable(const std::string& version) const {
    return original_ + "\n# release " + version + "\n";
  }

  FakeServer& server() {
    if (!server_) server_ = std::make_unique<FakeServer>(FakeServer::Mode::kHttp, variantPort());
    return *server_;
  }

  /// Serves the release's manifest and executable.
  void serve(const Release& release) {
    server().on("GET", "/releases/latest.json", ScriptedResponse{.body = release.envelope});
    server().on("GET", assetPath(release.version), ScriptedResponse{.body = release.executable});
  }

  /// The targets of the release requests received so far.
  std::vector<std::string> releaseRequests() {
    std::vector<std::string> targets;
    if (!server_) return targets;
    for (const auto& r : server_->requests()) targets.push_back(r.target);
    return targets;
  }

  RunResult yav(const std::vector<std::string>& args, RunOptions options = {}) {
    options.binary = options.binary.empty() || options.binary == YAV_BINARY ? exe_ : options.binary;
    if (options.home.empty()) options.home = home_;
    options.timeout = std::chrono::milliseconds(90000);
    return run(args, options);
  }

  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(home_ + "/.yav");
    writeFile(home_ + "/.yav/config.toml", text);
  }

  void expectUntouched() {
    EXPECT_TRUE(readFile(exe_) == original_) << "the installed executable changed";
    EXPECT_EQ(modeOf(exe_), 0755u);
    EXPECT_EQ(tempFilesIn(bin_dir_), std::vector<std::string>{});
  }

  TempDir dir_;
  std::string bin_dir_;
  std::string home_;
  std::string exe_;
  std::string original_;
  std::unique_ptr<PortLock> lock_;
  std::unique_ptr<FakeServer> server_;
};

}  // namespace yav::test
