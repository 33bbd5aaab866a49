#pragma once
/// The saved configuration (~/.yav/config.toml) and the two rules that guard
/// what reaches the network: service origins and tokens.

#include <string>
#include <string_view>

#include "base/error.h"

namespace yav {

struct Config {
  std::string Server;       ///< `server`; default: the default service origin
  std::string Token;        ///< `token`; empty means none
  bool AutoUpdate = true;   ///< `auto_update`
};

/// $HOME/.yav/config.toml; "$HOME is not defined" when HOME is unset or empty.
Expected<std::string> configPath();

/// Reads the file onto the defaults (a missing file is no error) and moves a
/// saved legacy origin to the default origin, saving at once.
Expected<Config> loadConfig();

/// Writes the three lines `server = "…"`, `token = "…"`, `auto_update = …`
/// with `atomicWrite` (mode 0600) after making the directory mode 0700.
Error saveConfig(const std::string& server, const std::string& token, bool autoUpdate);

/// The TOML text `saveConfig` writes.
std::string encodeConfig(const std::string& server, const std::string& token, bool autoUpdate);

/// Accepts an https origin, or an http one on a loopback host; refuses with
/// "server must be an HTTPS origin, e.g. <default>" or
/// "HTTPS is required (HTTP is allowed only on loopback for development)".
Error validateURL(std::string_view text);

/// The origin as a prefix for paths: every trailing "/", "?" and "#" removed.
/// `validateURL` lets an empty path, query or fragment follow the authority
/// ("https://host/?#"); none may stay in front of an appended path, or the
/// request would go elsewhere.
std::string trimOrigin(std::string origin);

/// Trims Unicode white space at both ends; refuses an empty result or one
/// holding a space, tab, CR or LF with "token must be one nonempty value".
Expected<std::string> cleanToken(std::string_view text);

}  // namespace yav
