#pragma once
/// Self-update: installing the newest signed release in place of the running
/// executable, the `update` command and the throttled automatic check.
/// Releases always come from the default service origin; the run's --server,
/// YAV_URL and saved server play no part.

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace yav {

inline constexpr char kNoSigningKey[] = "this development build has no release signing key";
inline constexpr char kCheckConflict[] = "--check cannot be combined with --enable or --disable";
inline constexpr char kChooseEnableOrDisable[] = "choose --enable or --disable";
inline constexpr char kInvalidAssetName[] = "invalid asset name";
inline constexpr char kUpdateTimedOut[] = "update timed out";
inline constexpr char kChecksumMismatch[] = "release checksum mismatch";
inline constexpr char kNotRegularFile[] = "executable is not a regular file";

/// Time-outs of the two downloads together.
inline constexpr std::chrono::seconds kUpdateTimeout{30};
inline constexpr std::chrono::seconds kCheckTimeout{15};
inline constexpr std::chrono::seconds kAutoUpdateTimeout{5};

/// The version report of `update --check`.
struct VersionReport {
  std::string changelog_url;
  std::string installed;
  std::string latest;
  std::string release_notes;
  bool update_available = false;
};

/// The report as one compact JSON object, keys in byte order, strings escaped
/// by the program's encoder.
std::string encodeVersionReport(const VersionReport& report);

/// The path of the running executable as the operating system reports it.
Expected<std::string> executablePath();

/// `updateAt`: installs the newest release signed with `public_key` from
/// `origin` over the executable at `exe_path` (its symbolic links resolved)
/// when it is newer than `installed` ("dev": any verified release). Both
/// downloads together get `timeout`. Returns the version installed when it
/// ends: `installed` when nothing newer exists, else the manifest's version.
Expected<std::string> updateAt(const std::string& exe_path, const std::string& origin,
                               const std::string& public_key, const std::string& installed,
                               std::chrono::nanoseconds timeout);

/// `performUpdate`: `updateAt` with the running executable and the values
/// built into it.
Expected<std::string> performUpdate(std::chrono::nanoseconds timeout);

/// `checkUpdate`: the installed and newest versions, without installing.
Expected<VersionReport> checkUpdate(std::chrono::nanoseconds timeout);

/// The `update` command's work after the pre-run step. `saved` is the
/// configuration as loaded from the file (not this run's effective origin or
/// token). Writes the printJSON output to `out`.
Error runUpdateCommand(bool check, bool enable, bool disable, const Config& saved,
                       std::ostream& out);

/// `autoUpdate`: the automatic check (the caller has already tested the
/// command name, --no-update, YAV_NO_UPDATE and auto_update). Prints only the
/// notice, on `err`.
void autoUpdate(std::ostream& err);

/// True when the automatic check should run for this command: own name not
/// update/login/skill/version, no --no-update, YAV_NO_UPDATE not exactly "1",
/// auto_update true.
bool autoUpdateWanted(std::string_view commandName, bool noUpdateFlag, const Config& config);

}  // namespace yav
