// The release manifest on any bytes: the envelope and manifest decoders,
// the verification with the test key, base64 and the version rules. A
// decoded manifest is only ever one JSON value with white space around it,
// base64 round-trips, and version comparison is a consistent order.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "update/base64.h"
#include "update/manifest.h"
#include "update/semver.h"

namespace {

// The test-only release key of tests/fixtures.
constexpr char kTestKey[] = "BHBK1zmRkScmEItNoavwiRcRGSViYRZHW9WOeyr/Heg=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string text(in);

  // A document the decoders accept is one JSON value to a strict reader too.
  if (yav::decodeManifest(text).ok() || yav::decodeSignedManifest(text).ok()) {
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    FUZZ_CHECK(nlohmann::json::accept(text));
  }
  (void)yav::verifyManifest(text, kTestKey);

  (void)yav::decodeBase64(text);
  auto round = yav::decodeBase64(yav::encodeBase64(text));
  FUZZ_CHECK(round && *round == text);

  // Two versions from the two halves: the comparison is antisymmetric.
  const std::string_view a = in.substr(0, size / 2), b = in.substr(size / 2);
  const int ab = yav::compareVersions(a, b), ba = yav::compareVersions(b, a);
  FUZZ_CHECK((ab > 0) == (ba < 0) && (ab == 0) == (ba == 0));
  (void)yav::isReleaseVersion(text);
  return 0;
}
