#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "config/toml_reader.h"

namespace yav {

namespace {

const char kNoHome[] = "$HOME is not defined";

Config defaults() { return Config{build::kDefaultOrigin, "", true}; }

// Joins and cleans lexically: repeated "/" collapse, "." parts go, ".."
// removes the part before it; the result never ends in "/" unless it is "/".
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `dir` and any missing parents with `mode` (under the umask); an
// existing directory, or a link to one, is fine.
Error mkdirAll(const std::string& dir, mode_t mode) {
  for (size_t end = 0; end != std::string::npos;) {
    end = dir.find('/', end + 1);
    std::string prefix = dir.substr(0, end);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      errno = ENOTDIR;
      return osError("mkdir", prefix);
    }
    if (::mkdir(prefix.c_str(), mode) != 0) {
      int err = errno;
      // Another process may have made it meanwhile.
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      errno = err;
      return osError("mkdir", prefix);
    }
  }
  return Error();
}

// Reads the whole file; a missing file is reported through `missing`.
Expected<std::string> readFile(const std::string& path, bool& missing) {
  missing = false;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return osError("open", path);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = osError("read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string where(const std::string& path, std::size_t line, std::size_t column) {
  return path + ": line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

std::string typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "nothing";
  }
}

// Copies `key` of the document onto `field` when present; a value of
// another type is an error naming the key and where it is.
template <class T>
Error decodeKey(const toml::table& doc, const char* key, T& field, const std::string& path) {
  const toml::node* node = doc.get(key);
  if (node == nullptr) return Error();
  if (const auto* v = node->as<T>()) {
    field = v->get();
    return Error();
  }
  constexpr toml::node_type want = toml::impl::node_type_of<T>;
  const toml::source_position& at = node->source().begin;
  return Error(where(path, at.line, at.column) + key + " must be " + typeName(want) +
               ", not " + typeName(node->type()));
}

Error decode(const std::string& text, const std::string& path, Config& cfg) {
  toml::table doc;
  if (auto fault = readToml(text, path, doc)) {
    return Error(where(path, fault->line, fault->column) + fault->description);
  }
  if (Error e = decodeKey(doc, "server", cfg.Server, path)) return e;
  if (Error e = decodeKey(doc, "token", cfg.Token, path)) return e;
  return decodeKey(doc, "auto_update", cfg.AutoUpdate, path);
}

// A TOML basic string: quote, backslash and control characters escaped,
// everything else as it is.
void appendTOMLString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          out.append(buf);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

Expected<std::string> configPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error(kNoHome);
  return cleanPath(std::string(home) + "/.yav/config.toml");
}

Expected<Config> loadConfig() {
  Config cfg = defaults();
  Expected<std::string> path = configPath();
  if (!path) return path.error();
  bool missing = false;
  Expected<std::string> text = readFile(*path, missing);
  if (!text) return text.error();
  if (!missing) {
    if (Error e = decode(*text, *path, cfg)) return e;
  }
  // The service moved; a saved earlier origin follows it once, for good.
  if (cfg.Server == build::kLegacyOrigin) {
    cfg.Server = build::kDefaultOrigin;
    if (Error e = saveConfig(cfg.Server, cfg.Token, cfg.AutoUpdate)) return e;
  }
  return cfg;
}

std::string encodeConfig(const std::string& server, const std::string& token, bool autoUpdate) {
  std::string out = "server = ";
  appendTOMLString(out, server);
  out += "\ntoken = ";
  appendTOMLString(out, token);
  out += autoUpdate ? "\nauto_update = true\n" : "\nauto_update = false\n";
  return out;
}

Error saveConfig(const std::string& server, const std::string& token, bool autoUpdate) {
  Expected<std::string> path = configPath();
  if (!path) return path.error();
  const std::string dir = parentDir(*path);
  if (Error e = mkdirAll(dir, 0700)) return e;
  // The directory may predate us with wider bits; the token makes it private.
  if (::chmod(dir.c_str(), 0700) != 0) return osError("chmod", dir);
  // TOML files are UTF-8: a value that is not could be written but never
  // read back, and every later run would fail on the file.
  if (!validUTF8(server)) return Error("cannot save server: not valid UTF-8");
  if (!validUTF8(token)) return Error("cannot save token: not valid UTF-8");
  return atomicWrite(*path, encodeConfig(server, token, autoUpdate), 0600);
}

}  // namespace yav
