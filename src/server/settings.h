#pragma once
/// The settings of yav-server: command-line options first, then
/// YAV_SERVER_* environment variables, then a TOML file (--config), then
/// the defaults. One table below describes every setting once.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace yav::server {

struct Settings {
  std::string http = "127.0.0.1:8025";  ///< HOST:PORT of the HTTP API and pages
  std::string smtp = "127.0.0.1:2525";  ///< HOST:PORT of SMTP intake
  std::string data;                     ///< data directory; default ~/.yav-server
  std::string database;                 ///< "" = SQLite in the data directory
  std::string tls_cert, tls_key;        ///< PEM files: HTTPS and STARTTLS
  std::int64_t max_message_size = 10 * 1024 * 1024;
  std::int64_t max_storage = 10737418240;  ///< storage cap of the installation
  std::int64_t max_data_in_flight = 268435456;  ///< memory for SMTP DATA of all sessions together
  std::string postmaster;                  ///< mailbox address that receives mail for <postmaster>
  std::int64_t max_connections_per_address = 100;  ///< HTTP, and SMTP, connections of one peer address
  /// How long an allotment of the cap outlives its instance (PostgreSQL).
  std::chrono::microseconds allotment_lease = std::chrono::seconds(30);
  double rate_limit = 100;                 ///< API requests per second and token; 0 = off
  std::string releases;                    ///< directory served at /releases/
  std::string hostname = "localhost";      ///< name in the SMTP greeting
  bool insecure_http = false;
  /// Message retention, off by default: messages older than this are
  /// deleted (0: kept until deleted by hand).
  std::chrono::microseconds message_retention{0};
  /// The most messages a mailbox keeps; older ones go when a new one is
  /// stored (0: no maximum).
  std::int64_t mailbox_max_messages = 0;
  /// The longest lifetime of a namespace, and the one it gets when none is
  /// asked for (0: no maximum, and no expiry unless asked).
  std::chrono::microseconds namespace_max_lifetime = std::chrono::hours(168);
  std::string config;  ///< the TOML file the rest may come from
};

/// The command line after the program name, split into the command words
/// ("serve", "token create", ...) and the settings.
struct Invocation {
  std::vector<std::string> words;  ///< positional words in order
  Settings settings;
  std::string role;  ///< --role of `token create`
  bool help = false;
  bool version = false;
};

/// Parses the arguments and fills the settings from the options, the
/// environment (`env`, usually the process environment) and the TOML file.
Expected<Invocation> parseInvocation(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env);

/// The full --help text.
std::string helpText();

enum class DatabaseEngine { kSQLite, kPostgres };

/// The engine --database names: PostgreSQL for a postgres:// or
/// postgresql:// URL, SQLite for a path, sqlite:PATH or nothing; an error
/// for a URL of any other engine.
Expected<DatabaseEngine> databaseEngine(const Settings& settings);

/// The path of the SQLite database these settings name; an error when they
/// name another engine.
Expected<std::string> sqlitePath(const Settings& settings);

/// Checks the listening addresses: plain HTTP on anything but a loopback
/// address is refused without --insecure-http, because bearer tokens would
/// cross the network in the clear.
Error checkExposure(const Settings& settings);

/// Splits "HOST:PORT" ("[v6]:PORT" for IPv6; "localhost" is 127.0.0.1).
Expected<std::pair<std::string, unsigned short>> splitHostPort(const std::string& text);

}  // namespace yav::server
