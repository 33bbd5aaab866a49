#pragma once
/// Values fixed when the executable is built (CMake cache variables of the
/// same names). They live in one small object file so that a build with other
/// settings recompiles nothing else.

namespace yav::build {

/// The version string: "0.2.5", or "dev" for a build that never updates
/// itself by version comparison.
extern const char* const kVersion;
/// The default service origin; also the only origin releases come from.
extern const char* const kDefaultOrigin;
/// The service's earlier origin; a saved configuration naming it is moved to
/// the default origin on load.
extern const char* const kLegacyOrigin;
/// Standard base64 of the 32-byte Ed25519 release key; empty in development
/// builds.
extern const char* const kReleasePublicKey;
/// Key of the manifest's `assets` map for this build, such as "linux-amd64".
extern const char* const kPlatformKey;
/// The only asset name this build accepts, such as "yav_linux_amd64".
extern const char* const kAssetName;

}  // namespace yav::build
