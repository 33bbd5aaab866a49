#pragma once
/// The signed release manifest: the bounded download of release resources
/// and the check that turns a downloaded envelope into a trusted `Manifest`.
/// Nothing here touches the disk or the configuration.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace yav {

/// One release executable.
struct Asset {
  std::string Name;    ///< `name`: file name inside the release's directory
  std::string SHA256;  ///< `sha256`: 64 lower-case hexadecimal digits
};

/// The signed document.
struct Manifest {
  std::string Version;                  ///< `version`, such as "0.2.5"
  std::string ReleaseNotes;             ///< `release_notes`, only reported
  std::map<std::string, Asset> Assets;  ///< `assets`, by platform key ("linux-amd64")
};

/// The envelope served at "/releases/latest.json".
struct SignedManifest {
  std::string Payload;    ///< `payload`: base64 of the manifest's exact bytes
  std::string Signature;  ///< `signature`: base64 of the Ed25519 signature over them
};

/// Largest accepted manifest body (inclusive).
inline constexpr std::size_t kManifestLimit = 1048576;
/// Largest accepted release executable (inclusive).
inline constexpr std::size_t kExecutableLimit = 33554432;

inline constexpr char kSignatureFailed[] = "release signature verification failed";
inline constexpr char kInvalidReleaseVersion[] = "invalid release version";
inline constexpr char kExceedsLimit[] = "release download exceeds limit";

/// `fetch`: one GET of `url` through `client` with no headers of the
/// program's own. Anything but status 200 fails with
/// "release download returned HTTP <status>"; a body longer than `limit`
/// fails with "release download exceeds limit" (exactly `limit` bytes pass).
/// Client errors (transport, time-out, refused redirect) come back unchanged.
Expected<std::string> fetch(const HttpClient& client, const std::string& url, std::size_t limit);

/// `verifyManifest`: decodes the envelope, checks the Ed25519 signature over
/// the exact payload bytes with `public_key` (standard base64 of 32 bytes),
/// and only then decodes the payload and checks its version against
/// `^[0-9]+\.[0-9]+\.[0-9]+$`.
Expected<Manifest> verifyManifest(std::string_view envelope, std::string_view public_key);

/// Decoders of the two documents. Either must be one JSON value with only
/// white space around it: an object, or null (every field left empty). Keys
/// match field names exactly or else regardless of letter case; other keys
/// are ignored; a value of the wrong type fails. JSON syntax errors keep the
/// reader's text.
Expected<SignedManifest> decodeSignedManifest(std::string_view json);
Expected<Manifest> decodeManifest(std::string_view json);

/// True when `text` is three runs of ASCII digits joined by single full stops
/// with nothing before or after (leading zeros allowed).
bool isReleaseVersion(std::string_view text);

}  // namespace yav
