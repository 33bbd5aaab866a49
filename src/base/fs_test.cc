#include "base/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

}  // namespace
}  // namespace yav
