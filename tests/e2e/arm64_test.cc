// The Linux arm64 client, cross-built on the amd64 build machine, run under
// qemu-user: it behaves as the amd64 client does, speaks HTTPS through its
// own statically linked OpenSSL, and updates itself from a release that
// holds both platforms, each side installing its own asset.

#include <sys/stat.h>

#include "e2e/release_fixture.h"

namespace yav::test {
namespace {

const std::string kQemu = "/usr/bin/qemu-aarch64";
const std::string kArm64Libraries = "/usr/aarch64-linux-gnu";

std::string versionOutput(const std::string& version) {
  return "{\n  \"version\": \"" + version + "\"\n}\n";
}

/// The ELF header's machine field (little-endian, at offset 18).
unsigned elfMachine(const std::string& executable) {
  if (executable.size() < 20 || executable.compare(0, 4, "\x7f" "ELF") != 0) return 0;
  return static_cast<unsigned char>(executable[18]) | static_cast<unsigned char>(executable[19]) << 8;
}
constexpr unsigned kMachineX86_64 = 62;
constexpr unsigned kMachineAArch64 = 183;

class Arm64Test : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    if (IsSkipped()) return;
    arm64_source_ = variantBinary("release-arm64");
    if (arm64_source_.empty() || ::access(kQemu.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the arm64 variant or qemu-user is missing: run scripts/test, which builds it "
                      "with the cross toolchain";
    }
  }

  /// Runs an arm64 executable under qemu-user.
  RunResult arm64(const std::string& exe, std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), {"-L", kArm64Libraries, exe});
    options.binary = kQemu;
    return yav(args, options);
  }

  /// A copy of the arm64 variant at arm64/yav.
  std::string installArm64() {
    const std::string dir = dir_ / "arm64";
    std::filesystem::create_directory(dir);
    writeFile(dir + "/yav", readFile(arm64_source_));
    ::chmod((dir + "/yav").c_str(), 0755);
    return dir + "/yav";
  }

  std::string arm64_source_;
};

TEST_F(Arm64Test, AnswersAsTheAmd64ClientDoes) {
  const std::string amd64 = install();
  const std::string arm = installArm64();
  EXPECT_EQ(elfMachine(readFile(amd64)), kMachineX86_64);
  EXPECT_EQ(elfMachine(readFile(arm)), kMachineAArch64);

  const RunResult version = arm64(arm, {"version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, versionOutput("0.2.5"));
  const std::vector<std::vector<std::string>> commands = {
      {"--help"}, {"messages", "wait", "--help"}, {"skill"}, {"frobnicate"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const RunResult native = yav(args);
    const RunResult cross = arm64(arm, args);
    EXPECT_EQ(cross.exit_code, native.exit_code);
    EXPECT_EQ(cross.out, native.out);
    EXPECT_EQ(cross.err, native.err);
  }
}

TEST_F(Arm64Test, HttpsTrustsTheTestCaAndNothingElse) {
  const std::string arm = installArm64();
  FakeServer tls(FakeServer::Mode::kHttps);
  tls.on("GET", "/api/v1/me",
         ScriptedResponse::json(200, R"({"token_id":"t1","role":"agent","capabilities":["mailboxes:read"]})"));
  // An address literal: qemu-user 7.2 hangs in any guest thread start on this
  // kernel, and only a host name sends the client's lookup to a thread.
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port());
  RunOptions options;
  options.env = {"YAV_URL=" + url, "YAV_TOKEN=secret-token", "SSL_CERT_FILE=" + testCaFile()};
  RunResult r = arm64(arm, {"whoami"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"role\": \"agent\""), std::string::npos) << r.out;
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_EQ(tls.requests()[0].header("Authorization"), "Bearer secret-token");

  options.env = {"YAV_URL=" + url, "YAV_TOKEN=secret-token", "SSL_CERT_FILE=/dev/null",
                 "SSL_CERT_DIR=/nonexistent"};
  r = arm64(arm, {"whoami"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
  EXPECT_EQ(tls.requests().size(), 1u);
}

TEST_F(Arm64Test, UpdateFromATwoPlatformReleaseInstallsEachPlatformsOwnAsset) {
  const char* cut = std::getenv("YAV_CUT_RELEASE");
  if (cut == nullptr || *cut == '\0') GTEST_SKIP() << "no release cut by scripts/release (YAV_CUT_RELEASE)";
  const std::string site = cut;
  std::string version = readFile(site + "/releases/latest.txt");
  ASSERT_FALSE(version.empty());
  version.pop_back();
  for (const std::string& file :
       std::vector<std::string>{"latest.json", version + "/yav_linux_amd64", version + "/yav_linux_arm64"}) {
    server().on("GET", "/releases/" + file, ScriptedResponse{.body = readFile(site + "/releases/" + file)});
  }

  const std::string amd64 = install();
  RunResult r = yav({"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, versionOutput(version));
  EXPECT_TRUE(readFile(amd64) == readFile(site + "/releases/" + version + "/yav_linux_amd64"));
  r = yav({"version"});
  EXPECT_EQ(r.out, versionOutput(version));

  server().clearRequests();
  const std::string arm = installArm64();
  r = arm64(arm, {"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, versionOutput(version));
  EXPECT_EQ(releaseRequests(),
            (std::vector<std::string>{"/releases/latest.json", "/releases/" + version + "/yav_linux_arm64"}));
  EXPECT_TRUE(readFile(arm) == readFile(site + "/releases/" + version + "/yav_linux_arm64"));
  EXPECT_EQ(modeOf(arm), 0755u);
  r = arm64(arm, {"version"});
  EXPECT_EQ(r.out, versionOutput(version));

  // A release without an arm64 asset leaves the arm64 executable alone.
  const std::string before = readFile(installArm64());
  serve(publishRelease("9.9.9", "amd64 only"));
  r = arm64(arm, {"update"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no release for linux-arm64"), std::string::npos) << r.err;
  EXPECT_TRUE(readFile(arm) == before);
}

}  // namespace
}  // namespace yav::test
