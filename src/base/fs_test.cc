#include "base/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace yav {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  std::string path(const std::string& name) const { return tmp_ / name; }

  test::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  mode_t oldMask_ = 0;
};

TEST_F(FsTest, OsErrorNamesOperationPathAndReason) {
  errno = EEXIST;
  EXPECT_EQ(osError("open", "/x/mail.eml").text(), "open /x/mail.eml: File exists");
}

TEST_F(FsTest, WriteAllReportsFailureWithDestination) {
  Error err = writeAll(-1, "abc", "/x/out");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "write /x/out: Bad file descriptor");
}

void noopHandler(int) {}

// A pipe drained by a reader while a fast repeating timer interrupts the
// writer: write(2) then returns short counts or fails with EINTR, and every
// byte must still arrive in order.
TEST_F(FsTest, WriteAllSurvivesShortWritesAndInterrupts) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string bytes(8 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 12));

  // The reader must not take the signals meant for the writer.
  sigset_t alrm, old;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alrm, &old), 0);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  });
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);

  struct sigaction sa {}, oldSa {};
  sa.sa_handler = noopHandler;  // no SA_RESTART: interrupted writes return
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &oldSa), 0);
  itimerval tick{{0, 200}, {0, 200}}, stop{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);

  Error err = writeAll(fds[1], bytes, "pipe");

  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &oldSa, nullptr);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(got == bytes) << "received " << got.size() << " of " << bytes.size() << " bytes";
}

TEST_F(FsTest, CreateExclusiveMakesPrivateNewFile) {
  std::string p = path("mail.eml");
  ASSERT_FALSE(createExclusive(p, "Subject: hi\r\n"));
  EXPECT_EQ(test::readFile(p), "Subject: hi\r\n");
  EXPECT_EQ(test::modeOf(p), 0600u);
}

TEST_F(FsTest, CreateExclusiveRefusesExistingFileAndSymlink) {
  std::string p = path("mail.eml");
  test::writeFile(p, "old");
  Error err = createExclusive(p, "new");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + p + ": File exists");
  EXPECT_EQ(test::readFile(p), "old");

  // A dangling link must not be followed to create its target.
  std::string link = path("link.eml"), target = path("target.eml");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  err = createExclusive(link, "new");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + link + ": File exists");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(target)));
}

TEST_F(FsTest, AtomicWriteReplacesWithExactMode) {
  std::string p = path("config.toml");
  test::writeFile(p, "old contents that are longer");
  ::chmod(p.c_str(), 0644);

  ASSERT_FALSE(atomicWrite(p, "new", 0600));
  EXPECT_EQ(test::readFile(p), "new");
  EXPECT_EQ(test::modeOf(p), 0600u);

  // The requested bits apply whatever the umask.
  ::umask(077);
  ASSERT_FALSE(atomicWrite(p, std::string("\0bin\xff", 5), 0755));
  EXPECT_EQ(test::readFile(p), std::string("\0bin\xff", 5));
  EXPECT_EQ(test::modeOf(p), 0755u);

  // A new target is created too, and nothing else is left beside it.
  ASSERT_FALSE(atomicWrite(path("fresh"), "", 0600));
  EXPECT_EQ(test::readFile(path("fresh")), "");
  EXPECT_EQ(test::fileNames(dir_), (std::vector<std::string>{"config.toml", "fresh"}));
}

TEST_F(FsTest, AtomicWriteFailsWhenDirectoryIsMissing) {
  std::string p = path("missing/config.toml");
  Error err = atomicWrite(p, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("open " + path("missing/.yav-tmp-"), 0), 0u) << err.text();
  EXPECT_NE(err.text().find(": No such file or directory"), std::string::npos) << err.text();
  EXPECT_TRUE(test::fileNames(dir_).empty());
}

// Renaming a file over a directory fails after the temporary file was
// written: that file must be removed and the target left as it was.
TEST_F(FsTest, AtomicWriteFailedRenameLeavesTargetAndNoTempFile) {
  std::string p = path("target");
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
  test::writeFile(p + "/inside", "keep");

  Error err = atomicWrite(p, "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("rename " + path(".yav-tmp-"), 0), 0u) << err.text();
  EXPECT_NE(err.text().find(" " + p + ": Is a directory"), std::string::npos) << err.text();
  EXPECT_EQ(test::fileNames(dir_), std::vector<std::string>{"target"});
  EXPECT_EQ(test::readFile(p + "/inside"), "keep");
}


// Sets the modification time of `p` to now + `offset` (negative: past).
void setModified(const std::string& p, std::chrono::seconds offset) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  times[1].tv_sec += offset.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Copies left by killed runs go once nobody can still be writing them; a
// fresh one may belong to a writer at work right now and stays. Files that
// are not ours stay whatever their age.
TEST_F(FsTest, AtomicWriteRemovesStaleTempFilesOnly) {
  using std::chrono::seconds;
  const seconds stale = kStaleTempAge + seconds(60), fresh = kStaleTempAge - seconds(60);
  struct Case {
    std::string name;
    seconds age;  // how long ago it was modified
    bool removed;
  };
  const std::vector<Case> cases = {
      {".yav-tmp-0123456789abcdef", stale, true},
      {".yav-tmp-anything", stale, true},
      {".yav-tmp-fedcba9876543210", fresh, false},
      {".yav-tmp-future", -seconds(3600), false},
      {"yav-tmp-other", stale, false},
      {"notes.txt", stale, false},
  };
  for (const Case& c : cases) {
    test::writeFile(path(c.name), "server = \"x\"\ntoken = \"secret\"\n");
    setModified(path(c.name), -c.age);
  }
  ASSERT_EQ(::mkdir(path(".yav-tmp-dir").c_str(), 0700), 0);  // not a file of ours
  setModified(path(".yav-tmp-dir"), -stale);

  ASSERT_FALSE(atomicWrite(path("config.toml"), "new", 0600));
  std::vector<std::string> want = {".yav-tmp-dir", "config.toml"};
  for (const Case& c : cases) {
    if (!c.removed) want.push_back(c.name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(test::fileNames(dir_), want);

  // logout: every copy goes, whatever its age.
  removeTempFiles(dir_, std::chrono::seconds(0));
  EXPECT_EQ(test::fileNames(dir_), (std::vector<std::string>{".yav-tmp-dir", "config.toml",
                                                             "notes.txt", "yav-tmp-other"}));
  EXPECT_EQ(test::readFile(path("config.toml")), "new");
}

// The file size limit makes the write fail half-way (SIGXFSZ ignored, so
// write(2) returns EFBIG): the target keeps its bytes and no file is left.
TEST_F(FsTest, AtomicWriteFailedWriteLeavesNothing) {
  std::string p = path("yav");
  test::writeFile(p, "old executable");
  struct sigaction ignore {}, oldSa {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldSa), 0);
  rlimit oldLimit{}, small{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  small = {4096, oldLimit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  Error err = atomicWrite(p, std::string(1 << 20, 'x'), 0755);

  setrlimit(RLIMIT_FSIZE, &oldLimit);
  sigaction(SIGXFSZ, &oldSa, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("write " + path(".yav-tmp-"), 0), 0u) << err.text();
  EXPECT_NE(err.text().find(": File too large"), std::string::npos) << err.text();
  EXPECT_EQ(test::fileNames(dir_), std::vector<std::string>{"yav"});
  EXPECT_EQ(test::readFile(p), "old executable");
}

void killSelf(int) { ::kill(::getpid(), SIGKILL); }

// A process killed while it writes (here by its own SIGKILL the moment the
// file size limit is reached, half-way through) leaves no file behind: the
// file being written has no name yet.
TEST_F(FsTest, AtomicWriteKilledWhileWritingLeavesNothing) {
  int probe = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0) GTEST_SKIP() << "no unnamed files in " << dir_ << ": " << std::strerror(errno);
  ::close(probe);
  std::string p = path("config.toml");
  test::writeFile(p, "token = \"old\"\n");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction sa {};
    sa.sa_handler = killSelf;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGXFSZ, &sa, nullptr);
    rlimit small{};
    getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    (void)atomicWrite(p, std::string(1 << 20, 'x'), 0600);
    ::_exit(0);  // not reached when the kill works
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  EXPECT_EQ(test::fileNames(dir_), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(test::readFile(p), "token = \"old\"\n");
}

}  // namespace
}  // namespace yav
