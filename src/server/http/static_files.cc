/*
 * Builds complete 200 responses from two sources: a fixed table of pages whose bytes come from
 * publicFile, and files read from a directory on each request. Both lookups yield nullopt instead
 * of an error response, which leaves the caller to decide how to answer a miss. The page lookup
 * compares the whole path, while the directory lookup first checks the path's text and then where
 * it resolves on disk.
 */
#include "server/http/static_files.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "public/public_files.h"

namespace yav::server {
namespace {

struct PageEntry {
  std::string_view path;  // as requested
  std::string_view file;  // below public/
  std::string_view content_type;
};

// Paths match exactly, so "/operator.html" finds nothing although "/operator" serves that file.
constexpr PageEntry kPages[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/operator", "operator.html", "text/html; charset=utf-8"},
    {"/api.html", "api.html", "text/html; charset=utf-8"},
    {"/openapi.json", "openapi.json", "application/json"},
    {"/skill.md", "skill.md", "text/markdown; charset=utf-8"},
    {"/changelog.md", "changelog.md", "text/markdown; charset=utf-8"},
    {"/install.sh", "install.sh", "text/x-shellscript; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/operator.js", "operator.js", "text/javascript; charset=utf-8"},
    {"/operator.css", "operator.css", "text/css; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
    {"/theme.css", "theme.css", "text/css; charset=utf-8"},
    {"/favicon.svg", "favicon.svg", "image/svg+xml"},
};

bool validSegment(std::string_view s) {
  // The leading dot rules out "." and ".." as well as hidden files; an empty segment comes from a
  // leading, doubled or trailing slash.
  if (s.empty() || s.front() == '.') return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  // realpath resolves symbolic links and fails when the path does not exist, so a missing file
  // already ends here as nullopt.
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string pageCsp(std::string_view html) {
  // The pages are our own, so a plain search of the lower-cased text finds
  // the one meta element that carries the policy.
  const std::string lower = asciiLower(html);
  const std::size_t meta = lower.find("http-equiv=\"content-security-policy\"");
  if (meta == std::string::npos) return "";
  const std::size_t tag_end = lower.find('>', meta);
  const std::size_t tag_start = lower.rfind('<', meta);
  if (tag_end == std::string::npos || tag_start == std::string::npos) return "";
  // Searching from the start of the tag lets content stand before or after http-equiv; a match
  // past tag_end belongs to something later in the page.
  const std::size_t content = lower.find("content=\"", tag_start);
  if (content == std::string::npos || content > tag_end) return "";
  const std::size_t begin = content + 9;
  const std::size_t end = lower.find('"', begin);
  if (end == std::string::npos || end > tag_end) return "";
  // Cut from html at the offsets found in lower, because nonces and hashes in a policy are
  // case-sensitive.
  return std::string(html.substr(begin, end - begin));
}

std::optional<ApiResponse> publicPage(std::string_view path) {
  for (const PageEntry& page : kPages) {
    if (page.path != path) continue;
    const auto bytes = publicFile(page.file);
    if (!bytes) return std::nullopt;
    ApiResponse r;
    r.status = 200;
    r.content_type = std::string(page.content_type);
    r.body = std::string(*bytes);
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (endsWith(page.file, ".html")) {
      const std::string csp = pageCsp(*bytes);
      if (!csp.empty()) r.headers.emplace_back("Content-Security-Policy", csp);
      r.headers.emplace_back("Referrer-Policy", "no-referrer");
    }
    return r;
  }
  return std::nullopt;
}

std::optional<ApiResponse> releaseFile(const std::string& dir, std::string_view relative) {
  if (dir.empty()) return std::nullopt;
  std::string_view rest = relative;
  while (true) {
    const std::size_t slash = rest.find('/');
    // For "v1/a.txt" the first pass checks "v1" and the second "a.txt"; without a slash, substr(0,
    // npos) takes all that is left.
    if (!validSegment(rest.substr(0, slash))) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const auto root = realPath(dir);
  const auto file = realPath(dir + "/" + std::string(relative));
  // The added slash keeps siblings out: with the root "/srv/rel", the file "/srv/rel2/x" differs
  // at the ninth character.
  if (!root || !file || file->compare(0, root->size() + 1, *root + "/") != 0) return std::nullopt;
  struct stat st{};
  // A directory below the root passes the prefix check too, so the type is tested here.
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  ApiResponse r;
  r.status = 200;
  if (endsWith(relative, ".json")) {
    r.content_type = "application/json";
  } else if (endsWith(relative, ".txt")) {
    r.content_type = "text/plain; charset=utf-8";
  } else {
    r.content_type = "application/octet-stream";
  }
  r.body = bytes.str();
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace yav::server
