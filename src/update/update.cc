#include "update/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "base/build_info.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "json/json.h"
#include "net/http.h"
#include "update/manifest.h"
#include "update/semver.h"

namespace yav {
namespace {

constexpr char kManifestPath[] = "/releases/latest.json";

/// Every symbolic link of `path` resolved; the operating system's error
/// otherwise.
Expected<std::string> resolveLinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return osError("realpath", path);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

std::string encodeVersionReport(const VersionReport& report) {
  return encodeJSON(JsonObject{
      {"changelog_url", report.changelog_url},
      {"installed", report.installed},
      {"latest", report.latest},
      {"release_notes", report.release_notes},
      {"update_available", report.update_available},
  });
}

Expected<std::string> executablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return Error("cannot locate the executable");
  path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
  return path;
#else
  std::vector<char> buf(PATH_MAX);
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return osError("readlink", "/proc/self/exe");
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<std::size_t>(n));
      // Once another process has renamed a new release over our file, the
      // kernel names the old one "<path> (deleted)"; the path is still where
      // this program lives.
      constexpr std::string_view kDeleted = " (deleted)";
      struct stat st;
      if (path.ends_with(kDeleted) && ::lstat(path.c_str(), &st) != 0) {
        path.resize(path.size() - kDeleted.size());
      }
      return path;
    }
    buf.resize(buf.size() * 2);
  }
#endif
}

Expected<std::string> updateAt(const std::string& exe_path, const std::string& origin,
                               const std::string& public_key, const std::string& installed,
                               std::chrono::nanoseconds timeout) {
  if (Error e = validateURL(origin)) return e;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string base = trimOrigin(origin);

  // A client of its own: none of the service's headers, no bearer token.
  std::unique_ptr<HttpTransport> transport = newDefaultTransport();
  HttpClient client(*transport, timeout);
  auto body = fetch(client, base + kManifestPath, kManifestLimit);
  if (!body) return body.error();
  auto manifest = verifyManifest(*body, public_key);
  if (!manifest) return manifest.error();

  // "dev" builds take any verified release.
  if (installed != "dev" && !isNewerVersion(manifest->Version, installed)) return installed;

  auto entry = manifest->Assets.find(build::kPlatformKey);
  if (entry == manifest->Assets.end()) {
    return Error(std::string("no release for ") + build::kPlatformKey);
  }
  // The name goes into a URL and names the file we install: only the one
  // name this build expects is trusted.
  if (entry->second.Name != build::kAssetName) return Error(kInvalidAssetName);

  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return Error(kUpdateTimedOut);
  client.setTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  auto executable = fetch(client, base + "/releases/" + manifest->Version + "/" + build::kAssetName,
                          kExecutableLimit);
  if (!executable) return executable.error();
  if (sha256Hex(*executable) != entry->second.SHA256) return Error(kChecksumMismatch);

  // Replace the file a link points to, never the link itself.
  auto target = resolveLinks(exe_path);
  if (!target) return target.error();
  struct stat st;
  if (::stat(target->c_str(), &st) != 0) return osError("stat", *target);
  if (!S_ISREG(st.st_mode)) return Error(kNotRegularFile);
  if (Error e = atomicWrite(*target, *executable, 0755)) return Error::wrap("install update: ", e);
  return manifest->Version;
}

Expected<std::string> performUpdate(std::chrono::nanoseconds timeout) {
  auto exe = executablePath();
  if (!exe) return exe.error();
  const std::string key = build::kReleasePublicKey;
  if (key.empty()) return Error(kNoSigningKey);
  return updateAt(*exe, build::kDefaultOrigin, key, build::kVersion, timeout);
}

Expected<VersionReport> checkUpdate(std::chrono::nanoseconds timeout) {
  const std::string key = build::kReleasePublicKey;
  if (key.empty()) return Error(kNoSigningKey);
  std::unique_ptr<HttpTransport> transport = newDefaultTransport();
  HttpClient client(*transport, timeout);
  const std::string base = trimOrigin(build::kDefaultOrigin);
  auto body = fetch(client, base + kManifestPath, kManifestLimit);
  if (!body) return body.error();
  auto manifest = verifyManifest(*body, key);
  if (!manifest) return manifest.error();
  VersionReport report;
  report.changelog_url = base + "/changelog.md";
  report.installed = build::kVersion;
  report.latest = manifest->Version;
  report.release_notes = manifest->ReleaseNotes;
  // "dev" is no version at all and so older than every release.
  report.update_available = isNewerVersion(report.latest, report.installed);
  return report;
}

Error runUpdateCommand(bool check, bool enable, bool disable, const Config& saved,
                       std::ostream& out) {
  if (check) {
    if (enable || disable) return Error(kCheckConflict);
    auto report = checkUpdate(kCheckTimeout);
    if (!report) return report.error();
    return printJSON(out, encodeVersionReport(*report));
  }
  if (enable && disable) return Error(kChooseEnableOrDisable);
  if (!enable && !disable) {
    auto version = performUpdate(kUpdateTimeout);
    if (!version) return version.error();
    return printJSON(out, encodeJSON(JsonObject{{"version", *version}}));
  }
  // The saved origin and token, never this run's --server, YAV_URL or
  // YAV_TOKEN: switching updates must not change whom the file trusts.
  if (Error e = saveConfig(saved.Server, saved.Token, enable)) return e;
  return printJSON(out, encodeJSON(JsonObject{{"auto_update", enable}}));
}

}  // namespace yav
