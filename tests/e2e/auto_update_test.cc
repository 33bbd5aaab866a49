// The automatic update check in front of commands of the built executable.

#include <sys/stat.h>

#include <regex>
#include <thread>

#include "base/sha256.h"
#include "e2e/release_fixture.h"
#include "update/manifest.h"

namespace yav::test {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Checks when an ordinary command first tries to update the program, and that the attempt never
// disturbs the command. Tests put a stamp file and a lock directory of chosen ages under the
// home's .yav, serve a signed release locally, and infer from requests, files and standard error
// whether an attempt took place. Runs through automatic have the check switched on, while baseline
// switches it off to obtain the output to compare with. Loops call resetHome for every case,
// because the stamp of one attempt would keep the next from being due.
class AutoUpdateTest : public ReleaseTest {
 protected:
  // A file whose modification time, not its text, decides whether a check is due.
  std::string stamp() const { return home_ + "/.yav/update-check"; }
  // A directory that exists while an attempt runs; its age decides whether another process may
  // take it over.
  std::string lock() const { return home_ + "/.yav/update.lock"; }

  RunResult automatic(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    RunOptions options;
    options.auto_update = true;
    options.env = std::move(env);
    return yav(args, options);
  }

  /// The output of `config` without the check: what the command prints.
  std::string baseline() {
    RunOptions options;
    options.env = {"YAV_NO_UPDATE=1"};
    return yav({"config"}, options).out;
  }

  // Counts attempts: each one asks for the manifest once, whereas the executable is requested only
  // when there is something to install.
  int manifestRequests() {
    int n = 0;
    for (const std::string& target : releaseRequests()) n += target == "/releases/latest.json";
    return n;
  }

  /// A stamp of this run: RFC 3339 in UTC with whole seconds, mode 0600,
  /// modified within the last minutes.
  void expectFreshStamp() {
    // The whole text must match, so even a trailing newline would fail.
    EXPECT_TRUE(std::regex_match(readFile(stamp()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << readFile(stamp());
    EXPECT_EQ(modeOf(stamp()), 0600u);
    struct stat st;
    // Fatal on failure, because st would otherwise be read without a value.
    ASSERT_EQ(::stat(stamp().c_str(), &st), 0);
    EXPECT_LT(std::abs(std::time(nullptr) - st.st_mtim.tv_sec), 300);
  }

  // Removes stamp, lock and configuration together and forgets earlier requests, so that counts
  // start at zero. The installed executable stays as it is.
  void resetHome() {
    std::filesystem::remove_all(home_ + "/.yav");
    server().clearRequests();
  }
};

TEST_F(AutoUpdateTest, RunsOnlyWhenDue) {
  install();
  // The same version as the installed one: a due run fetches the manifest, finds nothing newer and
  // stops before the download.
  serve(publishRelease("0.2.5", newerExecutable("0.2.5")));
  const std::string out = baseline();
  struct Case {
    std::string name;
    std::optional<seconds> stamp_age;
    bool due;
  };
  // The limit is 24 hours. The third case adds 5 seconds to lie clearly beyond it, and a stamp
  // from the future counts as recent.
  const std::vector<Case> cases = {
      {"no stamp", std::nullopt, true},
      {"23h59m old", hours(23) + minutes(59), false},
      {"24h old", hours(24) + seconds(5), true},
      {"in the future", -hours(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetHome();
    // resetHome removed the directory that both the stamp and the lock need.
    std::filesystem::create_directories(home_ + "/.yav");
    if (c.stamp_age) {
      // An old date in the text with a recent modification time would expose a check that trusted
      // the text.
      writeFile(stamp(), "2000-01-01T00:00:00Z");
      // The offset is relative to now, so the age is negated: an age of -1 hour becomes +1 hour,
      // in the future.
      setModified(stamp(), -*c.stamp_age);
    }
    // A lock old enough to break: a run that is not due never looks at it.
    std::filesystem::create_directory(lock());
    setModified(lock(), -minutes(11));

    RunResult r = automatic({"config"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");  // already the newest: no notice
    EXPECT_EQ(manifestRequests(), c.due ? 1 : 0);
    // A due run takes over the 11-minute-old lock and removes it at the end; any other run leaves
    // it in place.
    EXPECT_EQ(exists(lock()), !c.due);
    if (c.due) {
      expectFreshStamp();
    } else {
      EXPECT_EQ(readFile(stamp()), "2000-01-01T00:00:00Z");
    }
    expectUntouched();
  }
}

TEST_F(AutoUpdateTest, LockIsBrokenOnlyWhenAbandoned) {
  install();
  serve(publishRelease("0.2.5", newerExecutable("0.2.5")));
  // One age on either side of the 10-minute limit. With no stamp the check is due both times, so
  // the lock alone decides.
  for (int age : {9, 11}) {
    SCOPED_TRACE(std::to_string(age) + " minutes");
    resetHome();
    std::filesystem::create_directories(lock());
    setModified(lock(), -minutes(age));
    RunResult r = automatic({"config"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const bool taken_over = age > 10;
    EXPECT_EQ(manifestRequests(), taken_over ? 1 : 0);
    // A run that finds the lock held writes no stamp, so it does not postpone the next check.
    EXPECT_EQ(exists(stamp()), taken_over);
    EXPECT_EQ(exists(lock()), !taken_over);  // removed after the attempt
  }
}

TEST_F(AutoUpdateTest, SkippedByCommandNameOptionEnvironmentAndSetting) {
  install();
  serve(publishRelease("0.2.5", newerExecutable("0.2.5")));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string config;
    bool runs;
  };
  // The command's own name counts, not its parent's: "mailboxes update" is skipped like "update",
  // while "mailboxes get" is not. Of the YAV_NO_UPDATE values only exactly "1" switches the check
  // off; "true", "yes" and an empty value do not.
  const std::vector<Case> cases = {
      {{"config"}, {}, "", true},
      {{"version"}, {}, "", false},
      {{"skill"}, {}, "", false},
      {{"update", "--enable"}, {}, "", false},
      {{"login", "--token-stdin"}, {}, "", false},
      {{"mailboxes", "update", "box", "--name", "x"}, {}, "", false},
      {{"domains", "update", "example.com", "--enabled=false"}, {}, "", false},
      {{"mailboxes", "get", "box"}, {}, "", true},
      {{"config", "--no-update"}, {}, "", false},
      {{"--no-update=false", "config"}, {}, "", true},
      {{"config"}, {"YAV_NO_UPDATE=1"}, "", false},
      {{"config"}, {"YAV_NO_UPDATE=true"}, "", true},
      {{"config"}, {"YAV_NO_UPDATE=yes"}, "", true},
      {{"config"}, {"YAV_NO_UPDATE="}, "", true},
      {{"config"}, {}, "auto_update = false\n", false},
      {{"config"}, {}, "auto_update = true\n", true},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    for (const auto& e : c.env) trace += e + " ";
    SCOPED_TRACE(trace + c.config);
    resetHome();
    if (!c.config.empty()) writeConfig(c.config);
    // The result is ignored, since the check runs ahead of the command and its traces do not
    // depend on whether the command succeeds.
    automatic(c.args, c.env);
    EXPECT_EQ(manifestRequests(), c.runs ? 1 : 0);
    EXPECT_EQ(exists(stamp()), c.runs);
  }
}

TEST_F(AutoUpdateTest, NoticeOnceAndTheCommandsOutputUnchanged) {
  install();
  const Release release = publishRelease("0.3.0", newerExecutable("0.3.0"));
  serve(release);
  // Taken before the update, while the old executable is still in place.
  const std::string out = baseline();

  RunResult r = automatic({"config"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "yav updated to 0.3.0; the next invocation uses this version.\n");
  // Compared inside EXPECT_TRUE so that a failure does not print two whole executables.
  EXPECT_TRUE(readFile(exe_) == release.executable);
  EXPECT_EQ(modeOf(exe_), 0755u);
  // Replacing the executable must leave no temporary file beside it.
  EXPECT_EQ(tempFilesIn(bin_dir_), std::vector<std::string>{});
  EXPECT_FALSE(exists(lock()));
  expectFreshStamp();

  // The next run is not due.
  r = automatic({"config"});
  EXPECT_EQ(r.exit_code, 0);
  // This run is served by the newly installed executable and must still print the same output.
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  // Covers both runs: the second one found the fresh stamp and asked for nothing.
  EXPECT_EQ(manifestRequests(), 1);
}

TEST_F(AutoUpdateTest, UnreachableOriginIsSilentAndStillStamped) {
  install();  // and no server on the port
  const std::string out = baseline();
  // Neither install nor baseline may create the directory, or the mode tested below would not be
  // the one the check gives it.
  ASSERT_FALSE(exists(home_ + "/.yav"));
  RunResult r = automatic({"config"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(modeOf(home_ + "/.yav"), 0700u);
  EXPECT_FALSE(exists(home_ + "/.yav/config.toml"));
  EXPECT_FALSE(exists(lock()));
  // A failed attempt is stamped as well, so an unreachable origin is not tried again on each
  // command.
  expectFreshStamp();
  expectUntouched();
}

TEST_F(AutoUpdateTest, DevAndKeylessBuildsNeverTry) {
  // The release on offer is newer, so a build that did try would show up in the requests.
  serve(publishRelease("0.3.0", newerExecutable("0.3.0")));
  for (const std::string variant : {"dev", "nokey"}) {
    SCOPED_TRACE(variant);
    install(variant);
    resetHome();
    RunResult r = automatic({"config"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(stamp()));
    EXPECT_FALSE(exists(lock()));
    EXPECT_EQ(releaseRequests(), std::vector<std::string>{});
    expectUntouched();
  }
}

TEST_F(AutoUpdateTest, SlowDripEndsWithinTheTimeOut) {
  install();
  const std::string newer = newerExecutable("0.3.0");
  // The manifest arrives at once with a valid signature and the right checksum, leaving the slow
  // download as the only obstacle.
  server().on("GET", "/releases/latest.json",
              ScriptedResponse{.body = signManifest(manifestFor("0.3.0", build::kAssetName,
                                                                sha256Hex(newer)))});
  // One byte every 200 ms: the whole file would take days.
  server().on("GET", assetPath("0.3.0"),
              ScriptedResponse{.body = newer, .drip = std::chrono::milliseconds(200)});
  const std::string out = baseline();
  RunResult r = automatic({"config"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  // At five bytes a second, 5 seconds bring about 25 bytes. Data keeps arriving, so only a limit
  // on the total time can end the transfer.
  EXPECT_LT(r.elapsed, std::chrono::seconds(30));  // 5 s of downloads, generously
  EXPECT_FALSE(exists(lock()));
  expectUntouched();
}

TEST_F(AutoUpdateTest, TwentyProcessesMakeOneAttempt) {
  install();
  const Release release = publishRelease("0.3.0", newerExecutable("0.3.0"));
  serve(release);
  // A slow manifest keeps the one attempt going while the others start.
  server().on("GET", "/releases/latest.json",
              ScriptedResponse{.body = release.envelope, .delay = std::chrono::milliseconds(1500)});
  const std::string out = baseline();

  constexpr int kProcesses = 20;
  // Sized before the threads start: each writes its own element and nothing is reallocated, so no
  // mutex is needed.
  std::vector<RunResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i) {
    // The index is captured by value because the loop changes it while threads run.
    threads.emplace_back([&, i] { results[i] = automatic({"config"}); });
  }
  // The results may be read only after all threads have finished.
  for (auto& t : threads) t.join();

  int notices = 0;
  for (const RunResult& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, out);
    if (r.err == "yav updated to 0.3.0; the next invocation uses this version.\n") {
      ++notices;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(notices, 1);
  // A process that starts during the attempt meets the lock, and one that starts after it meets
  // the fresh stamp; neither contacts the server.
  EXPECT_EQ(manifestRequests(), 1);
  EXPECT_TRUE(readFile(exe_) == release.executable);
  EXPECT_EQ(modeOf(exe_), 0755u);
  EXPECT_EQ(tempFilesIn(bin_dir_), std::vector<std::string>{});
  EXPECT_FALSE(exists(lock()));
}

}  // namespace
}  // namespace yav::test
