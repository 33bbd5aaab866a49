// Runs of the built executable killed with SIGKILL while they save the
// configuration or install a release: the files stay whole, and neither a
// copy of the token nor a copy of the executable stays behind for good.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "config/config.h"
#include "e2e/release_fixture.h"

namespace yav::test {
namespace {

constexpr char kSavedServer[] = "https://saved.example";
constexpr char kSavedToken[] = "saved-token-7c1e9a";
constexpr int kKills = 100;

/// Kills the run `delay` after it started.
RunOptions killedAfter(RunOptions options, std::chrono::microseconds delay) {
  options.on_start = [delay](int pid) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
  };
  return options;
}

/// Makes every ".yav-tmp-*" file in `dir` look abandoned, as it is once
/// enough time has passed that no writer can still own it.
void ageTempFiles(const std::string& dir) {
  for (const std::string& name : tempFilesIn(dir)) {
    setModified(dir + "/" + name, -(kStaleTempAge + std::chrono::seconds(60)));
  }
}

class InterruptedSave : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir());
    writeFile(dir() + "/config.toml", encodeConfig(kSavedServer, kSavedToken, true));
    options_.home = home_.path();
  }

  std::string dir() const { return home_ / ".yav"; }

  /// `update --enable` and `--disable` in turn, each killed at a point of
  /// its run: the points spread over the time a whole run takes, most of
  /// which is starting the program and flushing the file to disk. After every
  /// one the file is one of the two whole versions and the next run reads it.
  void killSaves() {
    RunResult clean = run({"update", "--enable"}, options_);
    ASSERT_EQ(clean.exit_code, 0) << clean.err;
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(clean.elapsed);
    for (int i = 0; i < kKills; ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      run({"update", i % 2 ? "--enable" : "--disable"}, killedAfter(options_, span * i / kKills));
      const std::string text = readFile(dir() + "/config.toml");
      ASSERT_TRUE(text == encodeConfig(kSavedServer, kSavedToken, true) ||
                  text == encodeConfig(kSavedServer, kSavedToken, false))
          << text;
      RunResult config = run({"config"}, options_);
      ASSERT_EQ(config.exit_code, 0) << config.err;
      EXPECT_NE(config.out.find("\"token_saved\": true"), std::string::npos) << config.out;
    }
    // The new file gets its name only once it is whole and flushed, for the
    // instant before the rename; how many kills land in that instant depends
    // on the machine's speed, but whatever a kill leaves is a whole private
    // copy, never a partial one. (That a kill in the middle of the write
    // leaves nothing is shown, without timing, by the file-system tests.)
    for (const std::string& name : tempFilesIn(dir())) {
      const std::string copy = readFile(dir() + "/" + name);
      EXPECT_TRUE(copy == encodeConfig(kSavedServer, kSavedToken, true) ||
                  copy == encodeConfig(kSavedServer, kSavedToken, false))
          << name << ": " << copy;
      EXPECT_EQ(modeOf(dir() + "/" + name), 0600u) << name;
    }
  }

  TempDir home_;
  RunOptions options_;
};

TEST_F(InterruptedSave, OneCleanSaveLeavesOnlyTheConfiguration) {
  ASSERT_NO_FATAL_FAILURE(killSaves());
  // Copies younger than the stale age may belong to a save at work and stay;
  // once they are that old, the next save removes them.
  ageTempFiles(dir());
  RunResult r = run({"update", "--disable"}, options_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fileNames(dir()), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(readFile(dir() + "/config.toml"), encodeConfig(kSavedServer, kSavedToken, false));
  EXPECT_EQ(modeOf(dir() + "/config.toml"), 0600u);
}

TEST_F(InterruptedSave, LogoutLeavesNoCopyOfTheToken) {
  ASSERT_NO_FATAL_FAILURE(killSaves());
  // A fresh copy as a save killed just before its rename leaves it: logout
  // removes it at once, whatever its age.
  writeFile(dir() + "/.yav-tmp-0123456789abcdef", encodeConfig(kSavedServer, kSavedToken, true));

  RunResult r = run({"logout"}, options_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(fileNames(dir()), std::vector<std::string>{"config.toml"});
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(readFile(entry.path()).find(kSavedToken), std::string::npos) << entry.path();
  }
  const std::string text = readFile(dir() + "/config.toml");
  EXPECT_TRUE(text == encodeConfig(kSavedServer, "", true) ||
              text == encodeConfig(kSavedServer, "", false))
      << text;
}

class InterruptedUpdate : public ReleaseTest {};

// `update` killed at points spread over a whole installation: the executable
// is always one whole program, and once the next attempt has run no copy of
// it stays beside it.
TEST_F(InterruptedUpdate, KilledUpdatesLeaveNoCopyOfTheExecutable) {
  install();
  // The release is this program with bytes appended, so every run, the
  // installed release included, finds it newer and installs it again.
  const Release release = publishRelease("0.3.0", newerExecutable("0.3.0"));
  serve(release);
  RunResult clean = yav({"update"});
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(clean.elapsed);

  constexpr int kUpdateKills = 40;
  for (int i = 0; i < kUpdateKills; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    yav({"update"}, killedAfter(RunOptions{}, span * i / kUpdateKills));
    const std::string now = readFile(exe_);
    ASSERT_TRUE(now == release.executable || now == original_)
        << "a mixture of " << now.size() << " bytes";
    EXPECT_EQ(modeOf(exe_), 0755u);
  }

  ageTempFiles(bin_dir_);
  RunResult next = yav({"update"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out, "{\n  \"version\": \"0.3.0\"\n}\n");
  EXPECT_EQ(fileNames(bin_dir_), std::vector<std::string>{"yav"});
  EXPECT_TRUE(readFile(exe_) == release.executable);
  EXPECT_EQ(modeOf(exe_), 0755u);
}

}  // namespace
}  // namespace yav::test
