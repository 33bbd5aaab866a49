/*
 * Checks release verification end to end: manifests are signed by running the real release script
 * with a fixture key, and the envelopes go to verifyManifest with the public key of the same pair.
 * To test tampering, an envelope is split into its two base64 texts, one of them is changed, and
 * both are joined again without signing anew. The later tests call the decoders, base64 and the
 * version check directly, so they need neither the script nor a key.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/process.h"
#include "update/base64.h"

namespace yav {
namespace {

using test::RunOptions;
using test::TempDir;

// Must stay the private half of release_test_key.pub; replacing one without the other makes the
// cases that expect a version fail on their signature.
const std::string kKeyFile = YAV_SOURCE_DIR "/tests/fixtures/release_test_key.pem";

std::string testPublicKey() {
  // Line feeds at the end are cut to leave the bare base64 text, though decodeBase64 would skip
  // them as well.
  std::string key = test::readFile(YAV_SOURCE_DIR "/tests/fixtures/release_test_key.pub");
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return key;
}

/// The envelope that the release tool makes for the exact `manifest` bytes.
std::string signWithReleaseTool(const std::string& manifest) {
  TempDir dir;
  test::writeFile(dir / "manifest", manifest);
  RunOptions options;
  options.binary = YAV_SOURCE_DIR "/scripts/release";
  auto r = test::run({"sign", "--key", kKeyFile, dir / "manifest"}, options);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot stand in a
  // function that returns a string. After a failure the test goes on with whatever the script
  // printed.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Both members hold base64 text, not the decoded bytes.
struct Envelope {
  std::string payload;
  std::string signature;
};

/// The two base64 texts of an envelope made by the release tool.
Envelope split(const std::string& envelope) {
  auto decoded = decodeSignedManifest(envelope);
  EXPECT_TRUE(decoded.ok()) << decoded.error().text();
  return {decoded->Payload, decoded->Signature};
}

// The texts are pasted in without JSON escaping. Base64 needs none, and withLineBreaks relies on
// it: its backslash sequences must reach the JSON reader as escapes.
std::string join(const Envelope& e) {
  return R"({"payload":")" + e.payload + R"(","signature":")" + e.signature + R"("})";
}

/// Base64 text broken into lines, as it sits inside a JSON string.
std::string withLineBreaks(const std::string& b64) {
  std::string out;
  for (std::size_t i = 0; i < b64.size(); ++i) {
    // The raw literals hold a backslash and a letter, not control characters, which JSON forbids
    // inside a string. Both kinds of line end occur: text of 40 characters gets \n before index
    // 16, \r\n before index 32 and \n at the end.
    if (i > 0 && i % 16 == 0) out += (i % 32 == 0) ? R"(\r\n)" : R"(\n)";
    out += b64[i];
  }
  return out + R"(\n)";
}

// The version is inserted as JSON, so a string must bring its own quotes: "1.2.3" with quotes
// gives a string, a bare 123 gives a number.
std::string manifestWithVersion(const std::string& version_json) {
  return R"({"version":)" + version_json + R"(,"release_notes":"n","assets":{}})";
}

// The keys "size" and "extra" match no field and must be ignored. The digests are only two
// characters long because decoding does not check their form.
constexpr char kGood[] =
    R"({"version":"1.2.3","release_notes":"Fixes <b> & more","assets":{)"
    R"("linux-amd64":{"name":"yav_linux_amd64","sha256":"aa"},)"
    R"("darwin-arm64":{"name":"yav_darwin_arm64","sha256":"bb","size":3}},"extra":[1]})";

TEST(VerifyManifestTest, Table) {
  const std::string key = testPublicKey();
  const std::string good = signWithReleaseTool(kGood);
  const Envelope parts = split(good);
  const std::string payload = *decodeBase64(parts.payload);

  // Expected outcome: the version of the manifest, or the exact error text,
  // or (ending in "*") the beginning of the error text.
  struct Case {
    // A non-empty want_version means success and want_error is then not looked at. An empty
    // with_key selects the test key.
    std::string name;
    // A function, so that signing happens inside the loop, where a failure of the script is
    // reported under the name of its case.
    std::function<std::string()> envelope;
    std::string want_version;
    std::string want_error;
    std::string with_key = "";
  };
  // Both helpers capture by value, since their parameter is gone by the time the loop calls the
  // returned function.
  auto signedManifest = [](std::string m) { return [m] { return signWithReleaseTool(m); }; };
  auto fixed = [](std::string e) { return [e] { return e; }; };
  const std::string kFailed = kSignatureFailed;
  const std::string kJson = "[json.exception.*";
  const std::string kBase64 = "illegal base64 data at input byte *";

  // The expected error shows which step of verifyManifest refused. A signature that is not base64
  // reports the base64 error, but an undecodable key reports the signature failure. A null
  // envelope leaves both texts empty, so it fails on a signature of 0 bytes instead of 64. A
  // signed null payload passes that check and fails later, on its empty version.
  const std::vector<Case> cases = {
      {"good", fixed(good), "1.2.3", ""},
      {"envelope with white space around and further keys",
       fixed(" \n{\"x\":1,\"payload\":\"" + parts.payload + "\",\"signature\":\"" +
             parts.signature + "\",\"note\":null}\r\n\t"),
       "1.2.3", ""},
      {"envelope keys in other letter cases",
       fixed(R"({"Payload":")" + parts.payload + R"(","SIGNATURE":")" + parts.signature + R"("})"),
       "1.2.3", ""},
      {"base64 broken into lines",
       fixed(join({withLineBreaks(parts.payload), withLineBreaks(parts.signature)})), "1.2.3", ""},
      {"payload altered by one byte",
       [&] {
         std::string altered = payload;
         // Gives "2.2.3", still a valid version in valid JSON, so only the signature check can
         // refuse it.
         altered[altered.find("1.2.3")] = '2';
         return join({encodeBase64(altered), parts.signature});
       },
       "", kFailed},
      {"payload with one more space",
       fixed(join({encodeBase64(std::string(payload) + " "), parts.signature})), "", kFailed},
      {"signature one byte short",
       fixed(join({parts.payload, encodeBase64(decodeBase64(parts.signature)->substr(0, 63))})), "",
       kFailed},
      {"signature one byte long",
       fixed(join({parts.payload, encodeBase64(*decodeBase64(parts.signature) + "x")})), "",
       kFailed},
      {"empty signature", fixed(join({parts.payload, ""})), "", kFailed},
      {"signature not base64", fixed(join({parts.payload, "!!!!"})), "", kBase64},
      {"payload without its padding",
       [&] {
         std::string m = manifestWithVersion(R"("1.2.3")");
         // The manifest is 51 bytes here, a multiple of three, so its base64 would have no padding
         // to remove. The added blank is legal after a JSON value and makes 52 bytes, whose base64
         // ends in "==".
         if (m.size() % 3 == 0) m += ' ';  // base64 of it ends in "="
         Envelope e = split(signWithReleaseTool(m));
         // Erases from the first "=" to the end. The last group is then cut short, which fails in
         // decodeBase64 before the signature is looked at.
         e.payload.erase(e.payload.find('='));
         return join(e);
       },
       "", kBase64},
      {"key of 31 bytes", fixed(good), "", kFailed, encodeBase64(std::string(31, 'k'))},
      {"key of 33 bytes", fixed(good), "", kFailed, encodeBase64(*decodeBase64(key) + "k")},
      {"key not base64", fixed(good), "", kFailed, "not a key"},
      {"another key", fixed(good), "", kFailed,
       encodeBase64(std::string(*decodeBase64(key)).replace(0, 1, 1, 'Z'))},
      {"envelope not JSON", fixed("payload=x"), "", kJson},
      {"envelope with trailing bytes", fixed(good + "x"), "", kJson},
      {"envelope an array", fixed("[]"), "", "json: cannot decode array*"},
      {"payload a number", fixed(R"({"payload":1,"signature":""})"), "",
       "json: cannot decode number into field \"payload\"*"},
      {"envelope null", fixed("null"), "", kFailed},
      {"payload null", signedManifest("null"), "", kInvalidReleaseVersion},
      {"payload not JSON", signedManifest("version 1.2.3"), "", kJson},
      // Signed, but not one JSON value: the reader would stop at the NUL.
      {"payload with bytes after a NUL",
       signedManifest(std::string(R"({"version":"1.2.3"})") + std::string(1, '\0') + "garbage"), "",
       "invalid character at offset 19: a NUL byte is not JSON"},
      {"envelope with bytes after a NUL", fixed(good + std::string(1, '\0') + "x"), "",
       "invalid character at offset " + std::to_string(good.size()) + ": a NUL byte is not JSON"},
      {"version a number", signedManifest(manifestWithVersion("123")), "",
       "json: cannot decode number into field \"version\"*"},
      {"assets an array", signedManifest(R"({"version":"1.2.3","assets":[]})"), "",
       "json: cannot decode array into field \"assets\"*"},
      {"version 10.20.30", signedManifest(manifestWithVersion(R"("10.20.30")")), "10.20.30", ""},
      {"version 01.2.3", signedManifest(manifestWithVersion(R"("01.2.3")")), "01.2.3", ""},
      {"version v1.2.3", signedManifest(manifestWithVersion(R"("v1.2.3")")), "",
       kInvalidReleaseVersion},
      {"version with a leading blank", signedManifest(manifestWithVersion(R"(" 1.2.3")")), "",
       kInvalidReleaseVersion},
      {"version with a line end", signedManifest(manifestWithVersion(R"("1.2.3\n")")), "",
       kInvalidReleaseVersion},
      {"version 1.2", signedManifest(manifestWithVersion(R"("1.2")")), "", kInvalidReleaseVersion},
      {"version 1.2.3-rc.1", signedManifest(manifestWithVersion(R"("1.2.3-rc.1")")), "",
       kInvalidReleaseVersion},
      {"version missing", signedManifest(R"({"assets":{}})"), "", kInvalidReleaseVersion},
      {"manifest without assets", signedManifest(R"({"version":"0.0.1"})"), "0.0.1", ""},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures in this round, the only way to tell the cases of one table
    // apart.
    SCOPED_TRACE(c.name);
    auto result = verifyManifest(c.envelope(), c.with_key.empty() ? key : c.with_key);
    if (!c.want_version.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().text();
      EXPECT_EQ(result->Version, c.want_version);
    } else if (c.want_error.ends_with('*')) {
      // A failed ASSERT ends the whole test, so the cases after it do not run; a failed EXPECT
      // lets them go on.
      ASSERT_FALSE(result.ok());
      // Drops the "*" and compares the rest as a prefix, so "[json.exception.*" accepts whatever
      // wording the JSON library puts after it.
      EXPECT_TRUE(result.error().text().starts_with(c.want_error.substr(0, c.want_error.size() - 1)))
          << result.error().text();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().text(), c.want_error);
    }
  }
}

TEST(VerifyManifestTest, FieldsComeFromTheSignedBytes) {
  auto m = verifyManifest(signWithReleaseTool(kGood), testPublicKey());
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->ReleaseNotes, "Fixes <b> & more");
  // Checked before the lookups, because operator[] on a map adds an empty entry for a missing key.
  ASSERT_EQ(m->Assets.size(), 2u);
  EXPECT_EQ(m->Assets["linux-amd64"].Name, "yav_linux_amd64");
  EXPECT_EQ(m->Assets["linux-amd64"].SHA256, "aa");
  EXPECT_EQ(m->Assets["darwin-arm64"].SHA256, "bb");
}

TEST(DecodeManifestTest, KeysMatchExactlyOrElseRegardlessOfCase) {
  // "Release_Notes" and "release_notes" are different JSON keys that match the same field. They
  // are applied in document order: null leaves the field alone, then "r" sets it.
  auto m = decodeManifest(
      R"({"VERSION":"1.0.0","Release_Notes":null,"release_notes":"r","Assets":{)"
      R"("Linux-AMD64":{"NAME":"n","Sha256":"d"},"linux-amd64":null}})");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Version, "1.0.0");
  EXPECT_EQ(m->ReleaseNotes, "r");
  // Platform keys are map keys, taken exactly as written.
  ASSERT_EQ(m->Assets.size(), 2u);
  EXPECT_EQ(m->Assets["Linux-AMD64"].Name, "n");
  EXPECT_EQ(m->Assets["Linux-AMD64"].SHA256, "d");
  // A null asset still makes an entry, with empty fields. The size check above proves this; the
  // lookup alone would create the entry.
  EXPECT_EQ(m->Assets["linux-amd64"].Name, "");

  // The first four are sound JSON of the wrong type at different depths. The empty text and the
  // two values in a row are syntax errors, and the byte-order mark is refused before the reader
  // runs.
  for (const char* bad : {R"({"assets":{"linux-amd64":"yav"}})", R"({"release_notes":true})",
                          R"({"assets":{"x":{"name":1}}})", R"("1.2.3")", "", "{} {}",
                          "\xEF\xBB\xBF{}"}) {
    EXPECT_FALSE(decodeManifest(bad).ok()) << bad;
  }
  // The lengths are given because a string built from a bare literal stops at the first NUL: the
  // first text would become "{}", which decodes. The second has 19 characters of object, the NUL
  // and "x", hence 21.
  for (std::string bad : {std::string("{}\0", 3), std::string("{\"version\":\"1.2.3\"}\0x", 21),
                          std::string("\0{}", 3), std::string("[\"a\0\"]", 6)}) {
    EXPECT_FALSE(decodeManifest(bad).ok()) << bad;
    EXPECT_FALSE(decodeSignedManifest(bad).ok()) << bad;
  }
}

TEST(Base64Test, StrictStandardAlphabetWithPadding) {
  struct Case {
    std::string text;
    std::string want;  // decoded bytes, or the error when `fails`
    bool fails = false;
  };
  // Offsets count the text as given, and a group cut short reports the length of the text, as "Zg"
  // does with 2. For "Zg==", Z is 25 and g is 32, so the first byte is 25 * 4 + 32 / 16 = 102,
  // which is "f"; the two "=" suppress the other two bytes.
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"\nZ\rg=\n=", "f"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", "illegal base64 data at input byte 2", true},
      {"Zg=", "illegal base64 data at input byte 3", true},
      {"Z===", "illegal base64 data at input byte 1", true},
      {"Zg=a", "illegal base64 data at input byte 3", true},
      {"Zg==Zg==", "illegal base64 data at input byte 4", true},
      {"Zm9v-_8=", "illegal base64 data at input byte 4", true},
      {"Zm9 v", "illegal base64 data at input byte 3", true},
  };
  for (const Case& c : cases) {
    auto got = decodeBase64(c.text);
    if (c.fails) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().text(), c.want) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  // Lengths 0 to 4 cover full groups and both kinds of padded ending.
  for (std::string bytes : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10 binary"}) {
    EXPECT_EQ(*decodeBase64(encodeBase64(bytes)), bytes);
  }
}

TEST(ReleaseVersionTest, ThreeRunsOfDigits) {
  // Digits are scanned but not converted, so a run too long for an integer passes. Leading zeros
  // pass too, unlike in compareVersions, which treats such a version as invalid.
  for (const char* ok : {"0.0.0", "1.2.3", "10.20.30", "01.2.3", "123456789012345678901.0.0"}) {
    EXPECT_TRUE(isReleaseVersion(ok)) << ok;
  }
  // The last text begins with a full-width digit, whose UTF-8 bytes lie outside "0" to "9".
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "1..3", ".1.2", "1.2.", "v1.2.3", " 1.2.3",
                          "1.2.3 ", "1.2.3\n", "1.2.3-rc.1", "1.2.3+b", "１.2.3"}) {
    EXPECT_FALSE(isReleaseVersion(bad)) << bad;
  }
}

}  // namespace
}  // namespace yav
