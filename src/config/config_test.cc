/*
 * Runs the configuration functions against real files under a temporary HOME and compares values,
 * error texts, file bytes, permission bits and directory listings exactly. The fixture points HOME
 * at its own directory before each test, so `configPath` resolves to the fixture's `file_`; a test
 * then plants a file or calls `saveConfig`, and looks at what loading returns and what is left on
 * disk. HOME and the umask belong to the whole process, so these tests must not run in parallel
 * threads. A changed message or output layout in the code under test has to be changed here too.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

#include "base/ascii.h"
#include "base/build_info.h"

namespace yav {
namespace {

namespace stdfs = std::filesystem;

// A fresh HOME for each test; the real one is put back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the following `setenv` may invalidate the pointer that `getenv`
    // returned.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Creating the directory here and not in `SetUp` leaves it absent for the tests that check
  // whether loading or saving makes it. It may be called repeatedly in one test, since an existing
  // directory is no error.
  void writeFile(const std::string& text) {
    stdfs::create_directories(dir_);
    test::writeFile(file_, text);
  }
  std::vector<std::string> names() const { return test::fileNames(dir_); }

  // Declaration order matters: `home_` is built from `tmp_`, `dir_` from `home_` and `file_` from
  // `dir_`. Moving one above its source would read an object not yet constructed.
  test::TempDir tmp_;
  const std::string home_ = tmp_.path();
  const std::string dir_ = home_ + "/.yav";
  const std::string file_ = dir_ + "/config.toml";
  // Empty when HOME was unset before the test, which `TearDown` must tell apart from HOME set to
  // an empty string.
  std::optional<std::string> oldHome_;
};

TEST_F(ConfigTest, PathIsCleanedAndNeedsHome) {
  auto p = configPath();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, file_);

  ::setenv("HOME", "/a//b/../c/./", 1);
  // With the suffix joined on, the doubled "/" collapses, ".." removes "b" and "." drops out,
  // leaving "/a/c". The cleaning is purely lexical, so none of these directories has to exist.
  EXPECT_EQ(*configPath(), "/a/c/.yav/config.toml");

  for (bool unset : {true, false}) {
    if (unset) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", "", 1);
    }
    EXPECT_EQ(configPath().error().text(), "$HOME is not defined");
    EXPECT_EQ(loadConfig().error().text(), "$HOME is not defined");
    EXPECT_EQ(saveConfig("https://a.example", "", true).text(), "$HOME is not defined");
  }
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndCreatesNothing) {
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Server, build::kDefaultOrigin);
  EXPECT_EQ(cfg->Token, "");
  EXPECT_TRUE(cfg->AutoUpdate);
  // Loading saves only after it has replaced a legacy origin, so plain defaults must not even
  // create the directory.
  EXPECT_FALSE(stdfs::exists(dir_));
}

TEST_F(ConfigTest, AbsentKeysKeepDefaultsAndOtherKeysAreIgnored) {
  writeFile("token = \"tok_1\"\n");
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Server, build::kDefaultOrigin);
  EXPECT_EQ(cfg->Token, "tok_1");
  EXPECT_TRUE(cfg->AutoUpdate);

  // The last `token` belongs to table `x`. Were it looked up as the top-level key, its integer
  // value would fail the load with a type error.
  writeFile("# hand edited\nauto_update = false\nextra = 3\nserver = 'https://b.example'\n[x]\ntoken = 1\n");
  cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Server, "https://b.example");
  // Each load starts again from the defaults, so "tok_1" from the previous file does not linger.
  EXPECT_EQ(cfg->Token, "");
  EXPECT_FALSE(cfg->AutoUpdate);
}

TEST_F(ConfigTest, LegacyOriginMovesToDefaultAndIsSaved) {
  const std::string legacy = build::kLegacyOrigin;
  writeFile("auto_update = false\ntoken = \"tok_1\"\nserver = \"" + legacy + "\"\n");
  ::chmod(dir_.c_str(), 0755);
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Server, build::kDefaultOrigin);
  EXPECT_EQ(cfg->Token, "tok_1");
  EXPECT_FALSE(cfg->AutoUpdate);
  // The move rewrites the file through `saveConfig`, so the keys come out in its fixed order,
  // whatever order they were read in.
  EXPECT_EQ(test::readFile(file_), std::string("server = \"") + build::kDefaultOrigin +
                                 "\"\ntoken = \"tok_1\"\nauto_update = false\n");
  EXPECT_EQ(test::modeOf(dir_), 0700u);
  EXPECT_EQ(test::modeOf(file_), 0600u);

  // Only the exact bytes match: other spellings are left alone.
  const std::string upper = asciiUpper(legacy);
  for (const std::string& near : {legacy + "/", upper, legacy + ":443"}) {
    const std::string text = "server = \"" + near + "\"\n";
    writeFile(text);
    cfg = loadConfig();
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->Server, near);
    EXPECT_EQ(test::readFile(file_), text);
  }
}

TEST_F(ConfigTest, BadFilesFailWithReaderMessageAndStayUntouched) {
  const struct {
    // A `std::string` and not a C string, because one case holds a NUL byte and needs its explicit
    // length of 4.
    std::string text;
    // For a wrong type the position is that of the value, not the key: `auto_update = ` fills 14
    // columns, so "yes" is reported at column 15.
    std::string want;  // after "<path>: "
  } cases[] = {
      {"server = \"https://a.example\"\ntoken = \"t\"\nauto_update = \"yes\"\n",
       "line 3, column 15: auto_update must be a boolean, not a string"},
      {"server = 443\n", "line 1, column 10: server must be a string, not an integer"},
      {"token = [\"a\"]\n", "line 1, column 9: token must be a string, not an array"},
      {"server = \"https://a.example\"\ntoken = \"unterminated\n",
       "line 2, column 22: Error while parsing string: "
       "unescaped control characters other than TAB (U+0009) are explicitly prohibited"},
      {"auto_update = yes\n",
       "line 1, column 15: Error while parsing value: could not determine value type"},
      // Ill-formed where the library's internal checks assume otherwise:
      // refused by the library's own next step.
      {"[[\n", "line 1, column 3: Error while parsing key: expected bare key starting character or string "
                "delimiter, saw '\\n'"},
      {"d = 1979-05-27tok:32:00Z\n", "line 1, column 16: Error while parsing time: expected 2-digit hour, "
                                     "saw 'o'"},
      // Refused before the TOML library sees them: each would take it into
      // undefined behaviour or through a failing internal check.
      {"a=\xc3\xa9\n", "line 1, column 3: non-ASCII characters are allowed only in strings and comments"},
      {"token = \"t\"\xd0\x80\n",
       "line 1, column 12: non-ASCII characters are allowed only in strings and comments"},
      {std::string("[\0]\n", 4), "line 1, column 2: NUL bytes are not allowed in TOML"},
      // A quote inside a bare value does not open a string for the library.
      {"a =0x\"\xef\xb3\xbf\"\n", "line 1, column 7: non-ASCII characters are allowed only in strings and comments"},
      {"a.\"\xc3\xa9\" = 1\n", "line 1, column 4: non-ASCII characters are allowed only in strings and comments"},
      {"token = \"\"\"a\\\xc3\xa9\"\"\"\n",
       "line 1, column 14: a non-ASCII character may not follow a backslash in a multi-line string"},
      {"token = \"\"\"a\\\n  \xc2\xa1\"\"\"\n",
       "line 2, column 3: a non-ASCII character may not follow a line-ending backslash"},
  };
  for (const auto& c : cases) {
    writeFile(c.text);
    auto cfg = loadConfig();
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().text(), file_ + ": " + c.want);
    EXPECT_EQ(test::readFile(file_), c.text);
    EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
  }

  // Opening a directory read-only succeeds and only the read fails, hence "read" and not "open" in
  // the message.
  stdfs::remove(file_);
  stdfs::create_directory(file_);
  EXPECT_EQ(loadConfig().error().text(), "read " + file_ + ": Is a directory");
}

TEST_F(ConfigTest, SaveWritesThreeLinesPrivately) {
  // An existing directory with wider bits is narrowed; the file is private.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  ::chmod(dir_.c_str(), 0755);
  // With the umask cleared, the modes checked below come from the code itself and not from a
  // strict umask in the environment. It is restored before the first assertion, since a failing
  // ASSERT returns at once and would leak it into later tests.
  mode_t old = ::umask(0);
  Error err = saveConfig("https://a.example", "tok_1", true);
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(test::readFile(file_), "server = \"https://a.example\"\ntoken = \"tok_1\"\nauto_update = true\n");
  EXPECT_EQ(test::modeOf(dir_), 0700u);
  EXPECT_EQ(test::modeOf(file_), 0600u);

  ASSERT_FALSE(saveConfig("https://a.example", "", false));
  EXPECT_EQ(test::readFile(file_), "server = \"https://a.example\"\ntoken = \"\"\nauto_update = false\n");
  EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigTest, SaveCreatesMissingParents) {
  const std::string nested = home_ + "/deep/er/home";
  ::setenv("HOME", nested.c_str(), 1);
  ASSERT_FALSE(saveConfig("https://a.example", "t", true));
  // The final directory gets an explicit `chmod`, so this holds under any umask; the parents above
  // it are only created with 0700 under the umask.
  EXPECT_EQ(test::modeOf(nested + "/.yav"), 0700u);
  EXPECT_EQ(test::modeOf(nested + "/.yav/config.toml"), 0600u);
}

TEST_F(ConfigTest, NonASCIIInStringsAndCommentsIsRead) {
  // Non-ASCII text where TOML allows it, and brackets that open values.
  writeFile("\xEF\xBB\xBF# caf\xc3\xa9 \xd0\x80\n"
            "server = 'https://b.example' # \xe3\x80\x80\n"
            "token = \"\"\"\xc3\xa9\\\n   t\xc3\xa9\"\"\"\n"
            "list = [[1], [ {a = '\xc3\xa9'} ], [\n  '[\xc3\xa9'\n]]\n"
            "[[t. \"\xc3\xa9\"]]\n"
            "x = '''\xc3\xa9'''''\n");
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Server, "https://b.example");
  // The line-ending backslash swallows the line break and three spaces, joining "é" and "té". The
  // screen lets it through because the first character after the gap is the ASCII "t".
  EXPECT_EQ(cfg->Token, "\xc3\xa9t\xc3\xa9");
}

TEST_F(ConfigTest, EscapedValuesRoundTrip) {
  const std::string token = "q\"b\\s\tn\x01\x7f\x1f é\xe2\x80\xa8";
  EXPECT_EQ(encodeConfig("https://a.example", token, true),
            "server = \"https://a.example\"\n"
            "token = \"q\\\"b\\\\s\\tn\\u0001\\u007F\\u001F é\xe2\x80\xa8\"\n"
            "auto_update = true\n");
  ASSERT_FALSE(saveConfig("https://a.example", token, false));
  auto cfg = loadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Token, token);
  EXPECT_FALSE(cfg->AutoUpdate);
}

TEST_F(ConfigTest, FailedSaveLeavesOldFileAndNoTemporaryFile) {
  // Renaming over a directory fails after the temporary file was written.
  ASSERT_TRUE(stdfs::create_directories(file_));
  Error err = saveConfig("https://a.example", "t", true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(": Is a directory"), std::string::npos) << err.text();
  // The one entry is the directory that blocked the rename; a leftover temporary file would show
  // up as a second name.
  EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
  // Clears the blocking directory so that `writeFile` can put a regular file at the same path.
  stdfs::remove(file_);

  // A value the file could not hold is refused before anything is written.
  const std::string text = "server = \"https://a.example\"\ntoken = \"old\"\nauto_update = true\n";
  writeFile(text);
  // The byte 0xff never occurs in UTF-8. The server is checked first and passes, so the error
  // names the token.
  err = saveConfig("https://a.example", "tok\xff", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "cannot save token: not valid UTF-8");
  EXPECT_EQ(test::readFile(file_), text);
  EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
}

}  // namespace
}  // namespace yav
