// The update command of the built executable against a fake release server.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/ascii.h"
#include "base/sha256.h"
#include "config/config.h"
#include "e2e/release_fixture.h"
#include "net/http.h"
#include "update/manifest.h"
#include "update/update.h"

namespace yav::test {
namespace {

// The complete standard output of an update, indentation and final newline included. Tests compare
// it as a whole, so a change in the JSON layout fails them.
std::string versionOutput(const std::string& version) {
  return "{\n  \"version\": \"" + version + "\"\n}\n";
}

// The loopback address of the fake server, without a trailing slash: callers append paths such as
// "/releases/latest.json" to build the URLs expected in errors and output.
std::string origin() { return "http://127.0.0.1:" + std::to_string(variantPort()); }

// Adds nothing of its own; the paths and server the tests use, such as exe_, home_ and server(),
// are inherited from ReleaseTest.
class UpdateTest : public ReleaseTest {};

TEST_F(UpdateTest, NothingNewerFetchesOnlyTheManifest) {
  install();
  // The saved server, --server, YAV_URL and YAV_TOKEN name the service, never
  // the release origin, and no token goes to the release server.
  writeConfig("server = \"https://saved.example\"\ntoken = \"saved-token\"\n");
  // The installed copy reports 0.2.5, so these are an equal version, an older one and one with a
  // leading zero. The last would be newer if read as 1.2.3, yet it must count as nothing newer and
  // not as an error.
  for (const std::string version : {"0.2.5", "0.2.4", "01.2.3"}) {
    SCOPED_TRACE(version);
    // The manifest carries the true digest of these bytes, so a download would pass the checksum;
    // the version alone has to stop the update.
    const std::string newer = newerExecutable("9.9.9");
    server().clearRequests();
    server().on("GET", "/releases/latest.json",
                ScriptedResponse{.body = signManifest(manifestFor(version, build::kAssetName,
                                                                  sha256Hex(newer)))});
    server().on("GET", assetPath(version), ScriptedResponse{.body = newer});
    RunOptions options;
    options.env = {"YAV_URL=https://env.example", "YAV_TOKEN=env-token"};
    RunResult r = yav({"update", "--server", "https://flag.example"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, versionOutput("0.2.5"));
    EXPECT_EQ(r.err, "");
    // This must be an ASSERT: the next statement takes element 0 of the recorded requests, which
    // would be undefined behaviour on an empty list.
    ASSERT_EQ(releaseRequests(), std::vector<std::string>{"/releases/latest.json"});
    const RecordedRequest request = server().requests()[0];
    EXPECT_EQ(request.count("Authorization"), 0);
    EXPECT_NE(request.header("Accept"), "application/json");
    EXPECT_FALSE(request.header("User-Agent").starts_with("yav/"));
    expectUntouched();
  }
}

TEST_F(UpdateTest, NewerReleaseReplacesTheExecutable) {
  install();
  const Release release = publishRelease("0.3.0", newerExecutable("0.3.0"));
  serve(release);
  ::umask(077);  // the new file's mode does not depend on the umask
  // The child process inherits the umask. Under 077 a file created with mode 0755 would end up as
  // 0700, so the mode check below passes only if the command sets the mode explicitly.
  RunResult r = yav({"update"});
  ::umask(022);
  // The umask belongs to the whole test process, so it is put back before any check and does not
  // leak into later tests.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, versionOutput("0.3.0"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(releaseRequests(), (std::vector<std::string>{"/releases/latest.json", assetPath("0.3.0")}));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole executables into the
  // log, as EXPECT_EQ would.
  EXPECT_TRUE(readFile(exe_) == release.executable);
  EXPECT_EQ(modeOf(exe_), 0755u);
  EXPECT_EQ(tempFilesIn(bin_dir_), std::vector<std::string>{});
}

TEST_F(UpdateTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  install();
  const std::string real_dir = dir_ / "real";
  std::filesystem::create_directory(real_dir);
  std::filesystem::rename(exe_, real_dir + "/yav-0.2.5");
  // A relative link target is resolved from the directory that holds the link, so this works only
  // while the link's directory and "real" are siblings.
  std::filesystem::create_symlink("../real/yav-0.2.5", exe_);
  const Release release = publishRelease("0.3.0", newerExecutable("0.3.0"));
  serve(release);

  RunResult r = yav({"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, versionOutput("0.3.0"));
  // This must be an ASSERT because read_symlink throws when the path is no longer a link, which is
  // what happens if the update renames its new file over the link.
  ASSERT_TRUE(std::filesystem::is_symlink(exe_));
  EXPECT_EQ(std::filesystem::read_symlink(exe_), "../real/yav-0.2.5");
  EXPECT_TRUE(readFile(real_dir + "/yav-0.2.5") == release.executable);
  EXPECT_EQ(modeOf(real_dir + "/yav-0.2.5"), 0755u);
  // Both directories are searched, since a temporary file could be left beside the target or
  // beside the link.
  EXPECT_EQ(tempFilesIn(real_dir), std::vector<std::string>{});
  EXPECT_EQ(tempFilesIn(bin_dir_), std::vector<std::string>{});
}

TEST_F(UpdateTest, UnwritableDirectoryLeavesTheExecutable) {
  install();
  serve(publishRelease("0.3.0", newerExecutable("0.3.0")));
  RunOptions options;
  std::vector<std::string> args = {"update"};
  if (::geteuid() == 0) {
    // Root writes anywhere: run the copy as an unprivileged user instead, in
    // directories that user may enter but not change.
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(home_.c_str(), 0777);
    options.binary = "/usr/bin/setpriv";
    // The user and group become 65534 and the supplementary groups are dropped, so no group right
    // of root remains. The "--" ends setpriv's own options; what follows is the command it runs.
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", exe_, "update"};
    // GTEST_SKIP returns from the test at once, so a machine without setpriv checks nothing here
    // when run as root.
    if (::access(options.binary.c_str(), X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  } else {
    ::chmod(bin_dir_.c_str(), 0555);
  }
  RunResult r = yav(args, options);
  ::chmod(bin_dir_.c_str(), 0755);
  // Write permission is restored before the checks because an ordinary user cannot delete entries
  // from a 0555 directory, and cleaning up would fail.
  EXPECT_EQ(r.exit_code, 1);
  // Only the failing step's prefix is compared; the whole message is printed if the check fails.
  EXPECT_TRUE(r.err.starts_with("install update: ")) << r.err;
  EXPECT_EQ(r.out, "");
  expectUntouched();
}

TEST_F(UpdateTest, ManifestSizeLimitIsInclusive) {
  install();
  // The published version equals the installed one, so even the accepted manifest installs nothing
  // and one expectUntouched at the end covers both sizes.
  const Release release = publishRelease("0.2.5", newerExecutable("0.2.5"));
  for (std::size_t size : {kManifestLimit, kManifestLimit + 1}) {
    SCOPED_TRACE(size);
    std::string body = release.envelope;
    // This pads only while the envelope is shorter than the limit; resize would cut a longer one
    // and break its JSON.
    body.resize(size, ' ');  // white space after the value is allowed
    server().on("GET", "/releases/latest.json", ScriptedResponse{.body = body});
    RunResult r = yav({"update"});
    if (size == kManifestLimit) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, versionOutput("0.2.5"));
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "release download exceeds limit\n");
    }
  }
  expectUntouched();
}

// Whatever a hostile or broken release server sends, `update` fails with the
// exact reason and the automatic check stays silent; neither changes the
// executable or leaves a temporary file.
TEST_F(UpdateTest, BadReleasesChangeNothing) {
  install();
  const std::string newer = newerExecutable("0.3.0");
  const std::string digest = sha256Hex(newer);
  // The correct manifest for the newer executable. Most cases below change one thing about it, so
  // the expected error can be traced to that change.
  const std::string good = manifestFor("0.3.0", build::kAssetName, digest);
  const std::string manifest_url = origin() + "/releases/latest.json";
  const std::string upper = asciiUpper(digest);

  TempDir keys;
  releaseTool({"keygen", keys / "other.pem"});
  TempDir scratch;
  writeFile(scratch / "manifest.json", good);
  // The same manifest signed with a freshly generated key: the envelope is well formed and only
  // the signature check can reject it.
  const std::string foreign =
      releaseTool({"sign", "--key", keys / "other.pem", scratch / "manifest.json"});

  struct Case {
    std::string name;
    // Sets the scripted answers for one case. The loop clears recorded requests but not answers,
    // so each case must set the manifest's answer itself or it would inherit the previous one.
    std::function<void(FakeServer&)> serve;
    std::string error;  // exact; a trailing "*" compares only the beginning
  };
  auto manifest = [](std::string body) {
    // The body is captured by value because the returned function runs in the loop, long after
    // this parameter is gone.
    return [body](FakeServer& s) { s.on("GET", "/releases/latest.json", ScriptedResponse{.body = body}); };
  };
  // Signs once, while the case list is built, and serves that envelope together with the given
  // executable bytes. The digest in the manifest need not match them; the checksum cases depend on
  // that.
  auto signedWith = [&](std::string m, std::string exe) {
    std::string envelope = signManifest(m);
    return [envelope, exe](FakeServer& s) {
      s.on("GET", "/releases/latest.json", ScriptedResponse{.body = envelope});
      s.on("GET", assetPath("0.3.0"), ScriptedResponse{.body = exe});
    };
  };
  auto status = [](int code) {
    return [code](FakeServer& s) {
      s.on("GET", "/releases/latest.json", ScriptedResponse{.status = code, .body = "{}"});
    };
  };
  // The cases follow a download's course: HTTP status, size, JSON, base64, signature, manifest
  // fields, then the executable. "%%%%" fails at byte 0 because its first character is already
  // outside the base64 alphabet. The digest in capitals names the right bytes, yet must be a
  // mismatch: the comparison is case-sensitive.
  const std::vector<Case> cases = {
      {"status 500", status(500), "release download returned HTTP 500"},
      {"status 204", status(204), "release download returned HTTP 204"},
      {"status 304", status(304), "release download returned HTTP 304"},
      {"redirect",
       [](FakeServer& s) {
         // The target is on the same server, so even a redirect that stays on the origin must be
         // refused.
         s.on("GET", "/releases/latest.json",
              ScriptedResponse{.status = 302, .headers = {{"Location", "/releases/other.json"}}});
       },
       "GET " + manifest_url + ": " + kRedirectRefused},
      {"oversized manifest", manifest(std::string(kManifestLimit + 1, ' ')),
       "release download exceeds limit"},
      {"envelope not JSON", manifest("<html>"), "[json.exception.*"},
      {"payload not base64", manifest(R"({"payload":"%%%%","signature":""})"),
       "illegal base64 data at input byte 0"},
      {"signed with another key", manifest(foreign), kSignatureFailed},
      {"version with a letter v", signedWith(manifestFor("v0.3.0", build::kAssetName, digest), newer),
       kInvalidReleaseVersion},
      {"asset name in capitals",
       signedWith(manifestFor("0.3.0", "YAV" + std::string(build::kAssetName).substr(3), digest),
                  newer),
       kInvalidAssetName},
      {"asset name with a directory",
       signedWith(manifestFor("0.3.0", std::string("../") + build::kAssetName, digest), newer),
       kInvalidAssetName},
      {"asset name with an extension",
       signedWith(manifestFor("0.3.0", std::string(build::kAssetName) + ".exe", digest), newer),
       kInvalidAssetName},
      {"no entry for the platform",
       signedWith(R"({"version":"0.3.0","assets":{"plan9-mips":{"name":"yav_plan9_mips"}}})", newer),
       std::string("no release for ") + build::kPlatformKey},
      {"digest in capitals", signedWith(manifestFor("0.3.0", build::kAssetName, upper), newer),
       kChecksumMismatch},
      {"other bytes", signedWith(good, newer + "x"), kChecksumMismatch},
      {"executable missing",
       [&](FakeServer& s) {
         signedWith(good, newer)(s);
         // Must come after signedWith, which has just registered a good answer for this path; the
         // later registration has to win.
         s.on("GET", assetPath("0.3.0"), ScriptedResponse{.status = 404});
       },
       "release download returned HTTP 404"},
      {"executable over the limit", signedWith(good, std::string(kExecutableLimit + 1, 'x')),
       "release download exceeds limit"},
      {"executable cut short",
       [&](FakeServer& s) {
         signedWith(good, newer)(s);
         // The announced length is the full size but only 1000 bytes follow, so the client must
         // notice the early end of the body. The error's tail is left open with "*".
         s.on("GET", assetPath("0.3.0"),
              ScriptedResponse{.body = newer.substr(0, 1000), .content_length = newer.size()});
       },
       "GET " + origin() + assetPath("0.3.0") + ": *"},
  };

  // The automatic check runs in front of `config`, whose output it must leave alone.
  RunOptions quiet;
  quiet.env = {"YAV_NO_UPDATE=1"};
  // The output with the automatic check switched off. Each automatic run below must print exactly
  // this, whatever the server answers.
  const std::string baseline = yav({"config"}, quiet).out;
  const std::string stamp = home_ + "/.yav/update-check";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server().clearRequests();
    c.serve(server());
    RunResult r = yav({"update"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // "[json.exception.*" loses its star and must match the start of the error; an error without a
    // star must match in full, with one newline after it.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(r.err.starts_with(c.error.substr(0, c.error.size() - 1))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.error + "\n");
    }
    // A bad asset name has to be rejected from the manifest alone, so no request for the
    // executable may follow.
    if (c.error == kInvalidAssetName) {
      EXPECT_EQ(releaseRequests(), std::vector<std::string>{"/releases/latest.json"});
    }
    expectUntouched();

    // Without the removal, the stamp of the previous case would still be there. Its presence after
    // the run then shows that this run's check took place, although it printed nothing.
    std::filesystem::remove(stamp);
    RunOptions automatic;
    automatic.auto_update = true;
    RunResult a = yav({"config"}, automatic);
    EXPECT_EQ(a.exit_code, 0);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.out, baseline);
    EXPECT_TRUE(exists(stamp));
    // Checked a second time because the manual and the automatic update are separate runs, and
    // either could alter the executable.
    expectUntouched();
  }
}

// 0.0.1 is lower than the 0.2.5 of the release variant, which would ignore it. A dev build has no
// version to compare, so the verified release is installed regardless.
TEST_F(UpdateTest, DevBuildInstallsAnyVerifiedRelease) {
  install("dev");
  const Release release = publishRelease("0.0.1", newerExecutable("0.0.1"));
  serve(release);
  RunResult r = yav({"update"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, versionOutput("0.0.1"));
  EXPECT_TRUE(readFile(exe_) == release.executable);
  EXPECT_EQ(modeOf(exe_), 0755u);
}

TEST_F(UpdateTest, CheckReportsWithoutInstalling) {
  struct Case {
    std::string variant;
    std::string latest;
    std::string installed;
    bool available;
  };
  // A newer release, an equal one, and a dev build for which even 0.0.1 counts as available.
  for (const Case& c : {Case{"release", "0.3.0", "0.2.5", true}, Case{"release", "0.2.5", "0.2.5", false},
                        Case{"dev", "0.0.1", "dev", true}}) {
    SCOPED_TRACE(c.variant + " " + c.latest);
    // Runs in every iteration because the variant changes between cases.
    install(c.variant);
    server().clearRequests();
    serve(publishRelease(c.latest, newerExecutable(c.latest), "Fixes <b> & \"quotes\"\nand more"));
    RunResult r = yav({"update", "--check"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\n"
                     "  \"changelog_url\": \"" + origin() + "/changelog.md\",\n"
                     "  \"installed\": \"" + c.installed + "\",\n"
                     "  \"latest\": \"" + c.latest + "\",\n"
                     "  \"release_notes\": \"Fixes \\u003cb\\u003e \\u0026 \\\"quotes\\\"\\nand more\",\n"
                     "  \"update_available\": " + (c.available ? "true" : "false") + "\n"
                     "}\n");
    // Even when an update is available, only the manifest is fetched.
    EXPECT_EQ(releaseRequests(), std::vector<std::string>{"/releases/latest.json"});
    expectUntouched();
  }
}

TEST_F(UpdateTest, OptionConflictsFailBeforeAnyRequest) {
  install();
  // The same version as the installed one, so the cases that do run an update print 0.2.5 and
  // change nothing.
  serve(publishRelease("0.2.5", newerExecutable("0.2.5")));
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"update", "--check", "--disable"}, std::string(kCheckConflict) + "\n", ""},
      {{"update", "--enable", "--check"}, std::string(kCheckConflict) + "\n", ""},
      {{"update", "--enable", "--disable"}, std::string(kChooseEnableOrDisable) + "\n", ""},
      // Options are judged by their values: false counts as not given.
      {{"update", "--enable=false"}, "", versionOutput("0.2.5")},
      {{"update", "--check=false", "--disable=false"}, "", versionOutput("0.2.5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    server().clearRequests();
    RunResult r = yav(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    // An empty expected error marks a case that succeeds. Such a case makes one request, for the
    // manifest, while a conflict must be found before any request is made.
    EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(releaseRequests().size(), c.err.empty() ? 1u : 0u);
  }
  // "--enable=false" and "--disable=false" must not count as a switch either; if they did, a
  // configuration file would have been written.
  EXPECT_FALSE(exists(home_ + "/.yav/config.toml"));
  expectUntouched();
}

TEST_F(UpdateTest, EnableAndDisableKeepTheSavedOriginAndToken) {
  install();
  writeConfig("server = \"https://saved.example\"\ntoken = \"saved-token\"\nauto_update = true\n");
  RunOptions options;
  options.env = {"YAV_URL=https://env.example", "YAV_TOKEN=env-token"};
  // Disabling comes first because the saved file starts with updates on: each pass then changes
  // the value, whereas enabling first would prove nothing.
  for (bool enable : {false, true}) {
    RunResult r = yav({"update", enable ? "--enable" : "--disable", "--server=https://flag.example"},
                      options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("{\n  \"auto_update\": ") + (enable ? "true" : "false") + "\n}\n");
    // The whole file is compared, so a server or token taken from the environment or from --server
    // would show up here.
    EXPECT_EQ(readFile(home_ + "/.yav/config.toml"),
              encodeConfig("https://saved.example", "saved-token", enable));
    // The file holds the token, so only its owner may read it after each rewrite.
    EXPECT_EQ(modeOf(home_ + "/.yav/config.toml"), 0600u);
  }
  EXPECT_EQ(releaseRequests(), std::vector<std::string>{});
}

TEST_F(UpdateTest, BuildWithoutKeyRefusesButSwitchesUpdates) {
  install("nokey");
  serve(publishRelease("0.3.0", newerExecutable("0.3.0")));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update"}, std::vector<std::string>{"update", "--check"}}) {
    RunResult r = yav(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string(kNoSigningKey) + "\n");
    EXPECT_EQ(r.out, "");
  }
  // The missing key is reported before any download, for the check as well as for the update.
  EXPECT_EQ(releaseRequests(), std::vector<std::string>{});
  expectUntouched();

  // Without a configuration file the defaults are saved with the new switch.
  RunResult r = yav({"update", "--disable"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"auto_update\": false\n}\n");
  EXPECT_EQ(readFile(home_ + "/.yav/config.toml"), encodeConfig(origin(), "", false));
  // Unlike the call before it, this one starts from an existing file and must change only the
  // switch.
  r = yav({"update", "--enable"});
  EXPECT_EQ(r.out, "{\n  \"auto_update\": true\n}\n");
  EXPECT_EQ(readFile(home_ + "/.yav/config.toml"), encodeConfig(origin(), "", true));
}

// The release tool: the layout the client and the installer read, and a
// private key that never shows.
TEST(ReleaseToolTest, PublishesTheReleaseLayout) {
  TempDir dir;
  const std::string pub = releaseTool({"keygen", dir / "key.pem"});
  // An Ed25519 public key has 32 bytes; base64 turns each started group of 3 into 4 characters, so
  // 11 groups give 44.
  ASSERT_EQ(pub.size(), 45u) << pub;  // 44 characters of base64 and a line end
  EXPECT_EQ(modeOf(dir / "key.pem"), 0600u);
  const std::string pem = readFile(dir / "key.pem");
  // Skips the PEM header line and takes 40 characters of the encoded key, a piece long enough that
  // finding it in any output means the key leaked.
  const std::string secret = pem.substr(pem.find('\n') + 1, 40);
  EXPECT_EQ(pub.find(secret), std::string::npos);
  RunOptions tool;
  tool.binary = kReleaseTool;
  // Overwriting a signing key would lose it for good, so a second keygen must fail; the next check
  // confirms that the file is unchanged.
  EXPECT_EQ(run({"keygen", dir / "key.pem"}, tool).exit_code, 1) << "an existing key is kept";
  EXPECT_EQ(readFile(dir / "key.pem"), pem);

  writeFile(dir / "amd64", "amd64 bytes");
  writeFile(dir / "arm64", "arm64 bytes");
  RunOptions options;
  options.binary = kReleaseTool;
  options.stdin_data = pem;  // the key from standard input
  options.pipe_stdin = true;
  RunResult r = run({"publish", "--key", "-", "--version", "1.2.3", "--out", dir / "site",
                     "--notes", "Notes & <more>", "linux-amd64=" + (dir / "amd64"),
                     "darwin-arm64=" + (dir / "arm64")},
                    options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find(secret), std::string::npos);
  EXPECT_EQ(r.err.find(secret), std::string::npos);

  const std::string releases = dir / "site/releases";
  EXPECT_EQ(readFile(releases + "/latest.txt"), "1.2.3\n");
  EXPECT_EQ(readFile(releases + "/1.2.3/yav_linux_amd64"), "amd64 bytes");
  EXPECT_EQ(modeOf(releases + "/1.2.3/yav_linux_amd64"), 0755u);
  // Sorted by file name, not by argument order: darwin comes first although linux was given first.
  // Two spaces separate digest and name, as in sha256sum's output.
  EXPECT_EQ(readFile(releases + "/1.2.3/checksums.txt"),
            sha256Hex("arm64 bytes") + "  yav_darwin_arm64\n" + sha256Hex("amd64 bytes") +
                "  yav_linux_amd64\n");

  // The first 44 characters are the key without its line end. Using the client's own
  // verifyManifest shows that what the tool signs is what the client accepts.
  auto manifest = verifyManifest(readFile(releases + "/latest.json"), pub.substr(0, 44));
  ASSERT_TRUE(manifest.ok()) << manifest.error().text();
  EXPECT_EQ(manifest->Version, "1.2.3");
  EXPECT_EQ(manifest->ReleaseNotes, "Notes & <more>");
  ASSERT_EQ(manifest->Assets.size(), 2u);
  EXPECT_EQ(manifest->Assets["linux-amd64"].Name, "yav_linux_amd64");
  EXPECT_EQ(manifest->Assets["linux-amd64"].SHA256, sha256Hex("amd64 bytes"));
  EXPECT_EQ(manifest->Assets["darwin-arm64"].Name, "yav_darwin_arm64");

  // A published version is never rewritten, and versions clients would treat
  // as malformed are refused.
  for (const std::string version : {"1.2.3", "01.2.4", "1.2"}) {
    // The options still supply the valid key on standard input, so the version is the only thing
    // wrong in each attempt.
    r = run({"publish", "--key", "-", "--version", version, "--out", dir / "site",
             "linux-amd64=" + (dir / "amd64")},
            options);
    EXPECT_EQ(r.exit_code, 1) << version;
  }
  // Notes that are not UTF-8 would make a manifest no client can decode.
  r = run({"publish", "--key", "-", "--version", "1.2.4", "--out", dir / "site", "--notes", "caf\xe9",
           "linux-amd64=" + (dir / "amd64")},
          options);
  // The byte 0xE9 opens a three-byte sequence in UTF-8, and nothing follows it here, so the notes
  // are invalid.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("UTF-8"), std::string::npos) << r.err;
  // After all the refused attempts the published version must not have moved.
  EXPECT_EQ(readFile(releases + "/latest.txt"), "1.2.3\n");
}

// cut refuses what would publish a broken release before it builds anything,
// in one line that never holds the key.
TEST(ReleaseToolTest, CutRefusesBeforeBuilding) {
  TempDir dir;
  // An empty directory is enough: the version counts as published as soon as its directory exists.
  std::filesystem::create_directories(dir / "site/releases/0.3.0");
  const std::string ecKey = dir / "ec.pem";
  {
    RunOptions o;
    o.binary = "/usr/bin/openssl";
    // A well-formed private key of the wrong kind, so the refusal must come from the key's type
    // and not from a parsing error.
    ASSERT_EQ(run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ecKey}, o)
                  .exit_code,
              0);
  }
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each case has one fault and is otherwise valid, so the exact message shows which check refused
  // it.
  const std::vector<Case> cases = {
      {{"--key", kTestKeyFile, "--version", "1.2", "--out", dir / "out"},
       "version must be MAJOR.MINOR.PATCH without leading zeros: 1.2"},
      {{"--key", kTestKeyFile, "--version", "01.2.3", "--out", dir / "out"},
       "version must be MAJOR.MINOR.PATCH without leading zeros: 01.2.3"},
      {{"--key", kTestKeyFile, "--version", "0.3.0", "--out", dir / "site"},
       dir / "site/releases/0.3.0 already exists; a published version is never rewritten"},
      {{"--key", dir / "missing.pem", "--version", "0.3.0", "--out", dir / "out"},
       "cannot read key file " + (dir / "missing.pem")},
      {{"--key", ecKey, "--version", "0.3.0", "--out", dir / "out"}, "the private key is not an Ed25519 key"},
  };
  const std::string ecPem = readFile(ecKey);
  // Matters for the case that passes this key: the tool has read the file by then, and its error
  // must not quote it.
  const std::string ecBody = ecPem.substr(ecPem.find('\n') + 1, 40);
  for (const Case& c : cases) {
    std::vector<std::string> args = {"cut"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions o;
    o.binary = kReleaseTool;
    const RunResult r = run(args, o);
    SCOPED_TRACE(c.error);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "release: " + c.error + "\n");
    EXPECT_EQ(r.err.find(ecBody), std::string::npos);
    // Refusal has to come before the output directory is created, so a failed cut leaves nothing
    // behind.
    EXPECT_FALSE(exists(dir / "out"));
  }
}

}  // namespace
}  // namespace yav::test
