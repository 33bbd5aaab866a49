/*
 * Turns the command line, the environment and an optional TOML file into one Settings value, and
 * gives the checks that interpret its addresses and database text. A single table of settings
 * drives option parsing, environment lookup, TOML keys and the help text. Sources are read from
 * strongest to weakest: arguments first, then the environment, then the file, with a map of names
 * already set keeping a weaker source from overwriting a stronger one. Defaults that depend on
 * other input and checks across settings come after all three. The address and database functions
 * work on the finished Settings, and the service calls them before it opens or binds anything.
 */
#include "server/settings.h"

#include "base/ascii.h"
#include "base/duration.h"
#include "base/truth.h"
#include "config/toml_reader.h"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <type_traits>
#include <variant>
#include <sstream>

namespace yav::server {
namespace {

/// Where a setting's value goes; the member's type tells how a value is
/// read (text, a positive count, a number of at least 0, a switch, a
/// positive duration).
using Field = std::variant<std::string Settings::*, std::int64_t Settings::*, double Settings::*, bool Settings::*,
                           std::chrono::microseconds Settings::*>;

/// One setting: its option, environment variable and TOML key all derive
/// from `name` (--max-message-size, YAV_SERVER_MAX_MESSAGE_SIZE,
/// max_message_size).
struct Setting {
  // Lower case with hyphens and without the leading dashes; envName() and tomlKey() rely on this
  // spelling.
  const char* name;
  Field field;
  // Shown as it stands by helpText(). The defaults in these texts are written by hand, so a
  // changed default has to be changed here too.
  const char* help;
  /// What a count setting counts, for its error message.
  const char* unit = "bytes";
  /// Whether a duration setting takes 0, for "none".
  bool zero_is_none = false;
};

/// Whether `d` is a value of a duration setting: at least a second, or 0
/// where that means none.
bool durationFits(const Setting& setting, std::chrono::nanoseconds d) {
  // With zero_is_none unset, 0 and 500ms both fail and 1s passes; with it set, 0 passes too, but
  // 500ms still fails.
  return d >= std::chrono::seconds(1) || (setting.zero_is_none && d == std::chrono::nanoseconds::zero());
}

// The one list behind options, environment variables, TOML keys and help, so an entry added here
// appears in all four, and the help keeps this order. It is built on first use and never changed
// afterwards, which keeps the pointers findSetting() hands out valid.
const std::vector<Setting>& knownSettings() {
  static const std::vector<Setting> kSettings = {
      {"http", &Settings::http,
       "HOST:PORT of the HTTP API, pages and /healthz (default 127.0.0.1:8025; port 0 picks a free port)"},
      {"smtp", &Settings::smtp,
       "HOST:PORT of SMTP intake (default 127.0.0.1:2525; port 0 picks a free port)"},
      {"data", &Settings::data,
       "data directory, created with mode 0700 (default ~/.yav-server)"},
      {"database", &Settings::database,
       "database: a SQLite file path or sqlite:PATH (default DATA/yav.db), or a PostgreSQL URL postgres://USER@HOST:PORT/DBNAME (or postgresql://...) that several instances may share; its password is best kept in PGPASSWORD or ~/.pgpass, out of the command line"},
      {"tls-cert", &Settings::tls_cert,
       "PEM certificate chain: serves HTTPS and offers STARTTLS (with --tls-key)"},
      {"tls-key", &Settings::tls_key,
       "PEM private key of --tls-cert"},
      {"max-message-size", &Settings::max_message_size,
       "largest message accepted over SMTP, in bytes (default 10485760)"},
      {"max-storage", &Settings::max_storage,
       "storage cap of all mailboxes together, in bytes (default 10737418240)"},
      {"max-data-in-flight", &Settings::max_data_in_flight,
       "memory for messages being received over SMTP, all senders together, in bytes; past it senders get 452 "
       "and try again later (default 268435456; at least --max-message-size)"},
      {"max-connections-per-address", &Settings::max_connections_per_address,
       "HTTP connections, and SMTP connections, one peer address may hold; raise it behind a proxy or load "
       "balancer, whose connections all come from its own address (default 100)"},
      {"postmaster", &Settings::postmaster,
       "mailbox address (an existing mailbox) that receives mail sent to <postmaster> without a domain; "
       "unset, such mail is refused"},
      {"allotment-lease", &Settings::allotment_lease,
       "with PostgreSQL, how long the share of the storage cap held by an instance that stopped renewing it "
       "(it died) stays its own before it goes back to the others; each delivery renews it, a clean stop gives "
       "it back at once (default 30s)"},
      {"rate-limit", &Settings::rate_limit,
       "API requests per second one token may make, bursts of twice that; 0 = no limit (default 100)"},
      {"releases", &Settings::releases,
       "directory served at /releases/ (the layout `scripts/release publish` writes)"},
      {"hostname", &Settings::hostname,
       "host name in the SMTP greeting (default localhost)"},
      {"insecure-http", &Settings::insecure_http,
       "allow plain HTTP on a non-loopback address (tokens travel in the clear)"},
      {"message-retention", &Settings::message_retention,
       "delete messages older than this duration, e.g. 168h for a week, within a minute of their expiry "
       "(default: keep them)"},
      {"mailbox-max-messages", &Settings::mailbox_max_messages,
       "keep at most this many newest messages per mailbox; storing one more deletes the oldest "
       "(default: no maximum)",
       "messages"},
      {"namespace-max-lifetime", &Settings::namespace_max_lifetime,
       "longest lifetime of a namespace, also given to one created without expires_in; its mailboxes, messages "
       "and tokens go when it ends; 0 = no maximum, and namespaces without expires_in never expire (default 168h)",
       "", true},
  };
  return kSettings;
}

// Matches the whole name, so an abbreviation such as "max-mess" is not found. Null means there is
// no such setting; the pointer otherwise refers into the static table and is not owned by the
// caller.
const Setting* findSetting(std::string_view name) {
  for (const Setting& setting : knownSettings()) {
    if (name == setting.name) return &setting;
  }
  return nullptr;
}

// A switch may stand alone on the command line, so this decides both whether the next argument is
// consumed and whether the help shows VALUE.
bool isSwitch(const Setting& setting) { return std::holds_alternative<bool Settings::*>(setting.field); }

std::string envName(const char* name) {
  std::string out = "YAV_SERVER_";
  for (const char* p = name; *p; ++p) out += *p == '-' ? '_' : asciiUpper(*p);
  return out;
}

// Only this direction exists: file keys are compared with the converted name, so a key written
// with hyphens, such as max-storage, is unknown.
std::string tomlKey(const char* name) {
  std::string out = name;
  for (char& c : out) c = c == '-' ? '_' : c;
  return out;
}

/// Applies one textual value (from an option or the environment).
Error applyText(Settings& s, const Setting& setting, const std::string& value, const std::string& where) {
  // `where` names the source, such as --max-storage or YAV_SERVER_MAX_STORAGE, so the same checks
  // give a fitting message for either one.
  const auto bad = [&](const char* what) { return Error(where + ": " + what + ": \"" + value + "\""); };
  // The visitor is compiled once for each alternative of Field, and T, the type of the member
  // pointed to, picks the branch. The last branch takes whatever the others leave, which is bool,
  // so a new alternative needs a branch of its own here and in applyToml().
  return std::visit(
      [&](auto field) -> Error {
        using T = std::remove_reference_t<decltype(s.*field)>;
        // Text is stored unchecked here; addresses and the database are examined later by
        // splitHostPort() and databaseEngine().
        if constexpr (std::is_same_v<T, std::string>) {
          s.*field = value;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          std::int64_t n = 0;
          const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
          // The end pointer must reach the end of the text: "10MB" parses as 10 but stops at the M
          // and is refused. A number too large for 64 bits sets r.ec, and 0 or a negative one
          // fails n < 1.
          if (r.ec != std::errc() || r.ptr != value.data() + value.size() || n < 1) {
            // The temporary string lives until the whole expression ends, so its c_str() is still
            // valid while bad() copies it into the message.
            return bad((std::string("not a positive number of ") + setting.unit).c_str());
          }
          s.*field = n;
        } else if constexpr (std::is_same_v<T, std::chrono::microseconds>) {
          auto d = parseDuration(value);
          if (!d || !durationFits(setting, *d)) {
            return bad(setting.zero_is_none ? "not 0 or a duration of at least 1s (such as 90m or 720h)"
                                            : "not a duration of at least 1s (such as 90m or 720h)");
          }
          // Anything finer than a microsecond is cut off. Since a nonzero value is at least a
          // second, this cannot turn it into 0 and so into "none".
          s.*field = std::chrono::duration_cast<std::chrono::microseconds>(*d);
        } else if constexpr (std::is_same_v<T, double>) {
          char* end = nullptr;
          const double d = std::strtod(value.c_str(), &end);
          // strtod() reports no failure for empty text, hence the separate test. Writing !(d >= 0)
          // instead of d < 0 also refuses NaN, and the upper bound refuses infinity.
          if (value.empty() || *end != '\0' || !(d >= 0) || d > 1e9) return bad("not a number of at least 0");
          s.*field = d;
        } else {
          const auto b = parseTruth(value, TruthWords::kSettings);
          if (!b) return bad("not true or false");
          s.*field = *b;
        }
        return {};
      },
      setting.field);
}

// Fills in the settings that `given` does not name. It stops at the first error with `s` partly
// changed, which does no harm because parseInvocation() then returns the error instead of the
// settings.
Error applyToml(Settings& s, const std::string& path, const std::map<std::string, bool>& given) {
  std::ifstream file(path, std::ios::binary);
  // Uses the path:line:column form of the parse errors below, with 0:0 because there is no
  // position to report.
  if (!file) return Error(path + ":0:0: File could not be opened for reading");
  std::ostringstream text;
  text << file.rdbuf();
  toml::table table;
  if (auto fault = readToml(text.str(), path, table)) {
    std::ostringstream out;
    out << path << ":" << fault->line << ":" << fault->column << ": " << fault->description;
    return Error(out.str());
  }
  for (const auto& [key, node] : table) {
    const Setting* setting = nullptr;
    for (const Setting& c : knownSettings()) {
      if (tomlKey(c.name) == key.str()) setting = &c;
    }
    // An unknown key is an error, so a misspelled setting cannot go unnoticed. This comes before
    // the `given` test because that test needs the setting's name.
    if (!setting) return Error(path + ": unknown setting \"" + std::string(key.str()) + "\"");
    // A setting fixed by an option or the environment is skipped before its value is looked at, so
    // even a value of the wrong type in the file is then not reported.
    if (given.count(setting->name)) continue;
    const std::string where = path + ": " + std::string(key.str());
    // Same choice by member type as in applyText(), but on typed TOML values: a number in quotes
    // is refused where a count is expected.
    if (Error e = std::visit(
            [&](auto field) -> Error {
              using T = std::remove_reference_t<decltype(s.*field)>;
              if constexpr (std::is_same_v<T, std::string>) {
                // The type test has to come first in each branch: value() gives an optional, and
                // it is dereferenced without a further check.
                if (!node.is_string()) return Error(where + ": expected a string");
                s.*field = *node.template value<std::string>();
              } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // An integer is required, so 5.0 is refused as well as 0 and negative numbers.
                if (!node.is_integer() || *node.template value<std::int64_t>() < 1) {
                  return Error(where + ": expected a positive integer");
                }
                s.*field = *node.template value<std::int64_t>();
              } else if constexpr (std::is_same_v<T, std::chrono::seconds>) {
                if (!node.is_integer() || *node.template value<std::int64_t>() < 1 ||
                    *node.template value<std::int64_t>() > 86400 * 365) {
                  return Error(where + ": expected a positive number of seconds");
                }
                s.*field = std::chrono::seconds(*node.template value<std::int64_t>());
              } else if constexpr (std::is_same_v<T, double>) {
                // Integers count as numbers here, so both 100 and 0.5 are taken.
                if (!node.is_number() || *node.template value<double>() < 0) {
                  return Error(where + ": expected a number of at least 0");
                }
                s.*field = *node.template value<double>();
              } else if constexpr (std::is_same_v<T, std::chrono::microseconds>) {
                // A duration has to be a string with its unit: "720h" is read, a bare 720 is not.
                // The placeholder error gives both arms the same type, so one test below covers a
                // wrong type and a bad duration.
                auto d = node.is_string() ? parseDuration(*node.template value<std::string>())
                                          : Expected<std::chrono::nanoseconds>(Error("not a string"));
                if (!d || !durationFits(*setting, *d)) {
                  return Error(where + (setting->zero_is_none ? ": expected \"0\" or a duration" : ": expected a duration") +
                               " of at least 1s as a string (such as \"720h\")");
                }
                s.*field = std::chrono::duration_cast<std::chrono::microseconds>(*d);
              } else {
                if (!node.is_boolean()) return Error(where + ": expected true or false");
                s.*field = *node.template value<bool>();
              }
              return {};
            },
            setting->field)) {
      return e;
    }
  }
  return {};
}

}  // namespace

// Returns either a complete Invocation or the first error found. The environment comes in as a map
// and is not read from the process here. The words are collected in order but not interpreted.
Expected<Invocation> parseInvocation(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env) {
  Invocation inv;
  std::map<std::string, bool> given;  // settings fixed by an option or the environment
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after --help and --version, so a bad option elsewhere on the line still
      // gives an error.
      inv.help = true;
      continue;
    }
    if (arg == "--version") {
      inv.version = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      // A lone "-" is kept as a word; anything else with a single dash, apart from -h above, is an
      // unknown option.
      if (arg.starts_with("-") && arg != "-") return Error("unknown option " + arg + "; see yav-server --help");
      inv.words.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    // For "--smtp=:2525" eq is 6, so the name is the 4 characters from position 2, "smtp".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // Takes the text after the first '=', so "--data=a=b" gives "a=b" and "--data=" gives an empty
    // value. Without '=' it takes the next argument, even one that starts with dashes, and moves i
    // past it, so it may be called only once per option.
    auto value = [&]() -> Expected<std::string> {
      if (eq != std::string::npos) return arg.substr(eq + 1);
      if (i + 1 >= args.size()) return Error("option --" + name + " needs a value");
      return args[++i];
    };
    // These two are not in the table, so neither can be a key of the TOML file. The role is passed
    // on unchecked.
    if (name == "role" || name == "config") {
      auto v = value();
      if (!v) return v.error();
      (name == "role" ? inv.role : inv.settings.config) = *v;
      continue;
    }
    const Setting* setting = findSetting(name);
    if (!setting) return Error("unknown option --" + name + "; see yav-server --help");
    std::string text = "true";
    // A bare switch means true and leaves the next argument alone: "--insecure-http false" sets it
    // and makes "false" a word, while "--insecure-http=false" turns it off.
    if (!isSwitch(*setting) || eq != std::string::npos) {
      auto v = value();
      if (!v) return v.error();
      text = *v;
    }
    if (Error e = applyText(inv.settings, *setting, text, "--" + name)) return e;
    // Only the presence of the name matters, not the bool. A repeated option is applied again, so
    // the last one wins.
    given[setting->name] = true;
  }
  // Has to be settled before the file is read below. An empty --config= counts as not given and
  // falls back to the variable.
  if (inv.settings.config.empty()) {
    if (auto it = env.find("YAV_SERVER_CONFIG"); it != env.end()) inv.settings.config = it->second;
  }
  // Looks up the known names rather than scanning the environment, so a misspelled YAV_SERVER_
  // variable is ignored without an error, unlike an unknown option or file key.
  for (const Setting& setting : knownSettings()) {
    if (given.count(setting.name)) continue;
    const auto it = env.find(envName(setting.name));
    // An empty variable counts as unset, which leaves the setting to the file or its default.
    if (it == env.end() || it->second.empty()) continue;
    if (Error e = applyText(inv.settings, setting, it->second, envName(setting.name))) return e;
    given[setting.name] = true;
  }
  if (!inv.settings.config.empty()) {
    if (Error e = applyToml(inv.settings, inv.settings.config, given)) return e;
  }
  // Done after the file, which may name the directory itself; HOME is required only when no source
  // did.
  if (inv.settings.data.empty()) {
    const auto home = env.find("HOME");
    if (home == env.end() || home->second.empty()) return Error("HOME is not set; give --data DIR");
    inv.settings.data = home->second + "/.yav-server";
  }
  // Checked on the merged values, since the two may come from different sources. Equal values
  // pass. Raising only --max-message-size to 300000000 fails against the 268435456 the help gives
  // as the other's default.
  if (inv.settings.max_data_in_flight < inv.settings.max_message_size) {
    return Error("--max-data-in-flight " + std::to_string(inv.settings.max_data_in_flight) +
                 " is below --max-message-size " + std::to_string(inv.settings.max_message_size) +
                 ": no message of the largest size could be received");
  }
  // Either both are empty or neither is, so later code can test tls_cert alone to know whether TLS
  // is configured.
  if (inv.settings.tls_cert.empty() != inv.settings.tls_key.empty()) {
    return Error("--tls-cert and --tls-key go together");
  }
  return inv;
}

std::string helpText() {
  std::ostringstream out;
  out << "yav-server: a receive-only mail service for developers and coding agents.\n"
         "It accepts mail over SMTP for the domains you configure, stores each message\n"
         "durably before answering 250, and serves the JSON API that `yav` drives,\n"
         "with the public pages and the operator console at /operator.\n"
         "\n"
         "Usage:\n"
         "  yav-server [serve] [options]              run the service\n"
         "  yav-server token create --role agent|operator [options]\n"
         "                                            print a new token (only its hash is kept)\n"
         "  yav-server token list [options]           list tokens as JSON (never the tokens)\n"
         "  yav-server token revoke ID [options]      revoke a token by ID or fingerprint\n"
         "  yav-server backup FILE [options]          copy the SQLite database to FILE (mode 0600)\n"
         "                                            while the service runs; PostgreSQL: pg_dump\n"
         "\n"
         "At its first start the service creates one operator and one agent token and\n"
         "prints each once on standard error. Give one to the client with\n"
         "  printf '%s' \"$TOKEN\" | yav login --token-stdin --server http://127.0.0.1:8025\n"
         "\n"
         "Options (each also as an environment variable, and as a key of the TOML file\n"
         "given with --config; options win over the environment, which wins over the file):\n";
  // The names come from the same functions that parsing uses, so the help cannot show a variable
  // or key that is not accepted.
  for (const Setting& setting : knownSettings()) {
    std::string left = std::string("  --") + setting.name + (isSwitch(setting) ? "" : " VALUE");
    out << left << "\n      " << setting.help << "\n      [" << envName(setting.name) << ", " << tomlKey(setting.name)
        << "]\n";
  }
  out << "  --config FILE\n      TOML file with any of the keys above [YAV_SERVER_CONFIG]\n"
         "  --role agent|operator\n      role of `token create`\n"
         "  -h, --help     this help\n"
         "  --version      the service's version\n"
         "\n"
         "The addresses bound are printed on standard error as\n"
         "\"http listening on HOST:PORT\" and \"smtp listening on HOST:PORT\"; everything\n"
         "else the service logs goes there too, one whole line per event, as\n"
         "\"yav-server: COMPONENT: text\".\n"
         "SIGTERM or SIGINT stop the service cleanly. SIGHUP reads --tls-cert and --tls-key\n"
         "again for new connections (after a renewal); a pair that fails to load is\n"
         "logged and the previous one kept.\n"
         "A PostgreSQL database that cannot be reached at start is waited for (one\n"
         "log line per attempt); meanwhile SMTP answers 451 and the API and /healthz 503.\n"
         "/healthz reports the database as a probe found it within the last two seconds\n"
         "or so, and answers at once whatever the database does.\n";
  return out.str();
}

// Decides from the text alone, without touching a file or a server. Empty text and plain paths
// mean SQLite.
Expected<DatabaseEngine> databaseEngine(const Settings& s) {
  const std::string& db = s.database;
  if (db.starts_with("postgres://") || db.starts_with("postgresql://")) return DatabaseEngine::kPostgres;
  if (db.starts_with("sqlite:")) return DatabaseEngine::kSQLite;
  const auto scheme = db.find("://");
  if (scheme != std::string::npos) {
    // Only the scheme is shown: the rest may hold a password.
    return Error("--database " + db.substr(0, scheme + 3) +
                 "...: not a database this service knows (a SQLite path, or postgres://...)");
  }
  return DatabaseEngine::kSQLite;
}

// Needs s.data filled in, as parseInvocation() does, because an empty database setting means a
// file in that directory.
Expected<std::string> sqlitePath(const Settings& s) {
  auto engine = databaseEngine(s);
  if (!engine) return engine.error();
  if (*engine != DatabaseEngine::kSQLite) return Error("--database names a PostgreSQL database, not a SQLite file");
  const std::string& db = s.database;
  if (db.empty()) return s.data + "/yav.db";
  if (db.starts_with("sqlite://")) return db.substr(9);
  if (db.starts_with("sqlite:")) return db.substr(7);
  return db;
}

// Returns a host that is already a numeric address, so callers can pass it to make_address()
// without handling a failure. No name is resolved; "localhost" is the one name taken.
Expected<std::pair<std::string, unsigned short>> splitHostPort(const std::string& text) {
  // The last colon separates the port, because an IPv6 host has colons of its own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error("\"" + text + "\" is not HOST:PORT");
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  // "[::1]:8025" becomes "::1", since make_address() does not take the brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  // ":8025" means every IPv4 interface, which checkExposure() then treats as not loopback.
  if (host.empty()) host = "0.0.0.0";
  // Wider than a port, so that 70000 is read whole and refused by the range test instead of being
  // cut down to 16 bits. Port 0 passes and asks for a free port.
  unsigned p = 0;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) {
    return Error("\"" + text + "\": bad port");
  }
  boost::system::error_code ec;
  // Called only for its verdict; the address itself is dropped and the text returned.
  boost::asio::ip::make_address(host, ec);
  if (ec) return Error("\"" + text + "\": the host must be an IP address or localhost");
  return std::make_pair(host, static_cast<unsigned short>(p));
}

// Runs first in Service::open(), and bindListeners() relies on it: endpointOf() dereferences the
// result of splitHostPort() without testing it.
Error checkExposure(const Settings& s) {
  // Both addresses are checked for form before the early return below, so a malformed one is
  // reported even with TLS on. The pointer comparison tells which option to name.
  for (const std::string* addr : {&s.http, &s.smtp}) {
    auto hp = splitHostPort(*addr);
    if (!hp) return Error((addr == &s.http ? "--http " : "--smtp ") + hp.error().text());
  }
  // Only HTTP is held to the loopback rule; the SMTP address may be public without TLS.
  if (!s.tls_cert.empty() || s.insecure_http) return {};
  const auto hp = splitHostPort(s.http);
  if (!boost::asio::ip::make_address(hp->first).is_loopback()) {
    return Error("refusing plain HTTP on " + s.http +
                 ": bearer tokens would travel in the clear; give --tls-cert and --tls-key, or --insecure-http");
  }
  return {};
}

}  // namespace yav::server
