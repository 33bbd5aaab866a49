/*
 * Turns the raw text of a request into typed values, or into an error with status 400. Paths and
 * queries are split at their separators first and percent-decoded piece by piece afterwards, so an
 * escaped separator stays data. The typed query readers work on the decoded map that parsing
 * filled, and the body readers work on the object that body parsing let through. The name checks
 * and the digit parser at the end share no state with the rest.
 */
#include "server/http/api_input.h"

#include <charconv>

#include "base/duration.h"
#include "base/truth.h"

namespace yav::server {
namespace {

// The -1 for a character that is no hexadecimal digit lets percentDecode refuse an escape with one
// sign test on each half.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error badRequest(std::string message) { return Error::api(400, std::move(message)); }

}  // namespace

// Decodes to bytes, not to checked text: "%00" yields a NUL and "%ff" a byte that is not UTF-8.
// The result is at most as long as the input, so the one reserve is enough.
std::optional<std::string> percentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text. In "%41" i is 0 and 2 < 3 goes on; in "%4" 2 >= 2
      // refuses before text[i + 2] is read.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%41" this is 4 * 16 + 1 = 65, the letter A. The step by 2 below skips the digits and
      // the loop's own increment skips the '%'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Gives at least one segment: "" and "/" both give a single empty string. Doubled and trailing
// slashes are kept as empty segments, so "/a//b/" becomes "a", "", "b", "".
Expected<std::vector<std::string>> pathSegments(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view raw = path.substr(0, slash);
    auto decoded = percentDecode(raw, false);
    if (!decoded) return badRequest("the path is not properly percent-encoded");
    segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

Expected<Query> Query::parse(std::string_view query) {
  Query q;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The rest is advanced before the pair is looked at; otherwise the continue for an empty pair,
    // as in "a=1&&b=2", would loop without end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' separates, so "a=b=c" maps a to "b=c".
    const std::size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return badRequest("the query is not properly percent-encoded");
    q.values_[*key] = std::move(*value);
  }
  return q;
}

std::string Query::get(const std::string& key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

namespace {

// A signed decimal integer, so that "-1" is refused as out of range rather
// than as no number.
std::optional<std::int64_t> parseSigned(std::string_view text) {
  std::int64_t value = 0;
  // from_chars takes a leading '-' but no '+' and no space. It stops at the first character it
  // cannot use, so the next line also demands that the end was reached: "1.5" stops at the dot and
  // is refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Looks the key up itself instead of calling get, because get cannot tell "limit=" from no limit
// at all. Absent means 50, while the empty text fails to parse and is refused.
Expected<std::int64_t> Query::limit() const {
  const auto it = values_.find("limit");
  if (it == values_.end()) return std::int64_t{50};
  const auto v = parseSigned(it->second);
  if (!v || *v < 1 || *v > 200) return badRequest("limit must be an integer from 1 to 200");
  return *v;
}

Expected<std::int64_t> Query::offset() const {
  const auto it = values_.find("offset");
  if (it == values_.end()) return std::int64_t{0};
  const auto v = parseSigned(it->second);
  if (!v || *v < 0) return badRequest("offset must be an integer of at least 0");
  return *v;
}

Expected<bool> Query::flag(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return false;
  if (const auto b = parseTruth(it->second, TruthWords::kQuery)) return *b;
  return badRequest(key + " must be true or false");
}

// Built on get, so an empty value counts as no filter here, unlike in limit, offset and flag.
Expected<std::optional<Micros>> Query::since() const {
  const std::string value = get("since");
  if (value.empty()) return std::optional<Micros>();
  const auto t = parseTime(value);
  if (!t) return badRequest("since must be an RFC 3339 date-time");
  return std::optional<Micros>(*t);
}

Expected<std::chrono::nanoseconds> Query::duration(const std::string& key) const {
  const std::string value = get(key);
  if (value.empty()) return std::chrono::nanoseconds::zero();
  const auto d = parseDuration(value);
  if (!d || *d < std::chrono::nanoseconds::zero()) {
    return badRequest(key + " must be a non-negative duration such as 30s or 1500ms");
  }
  return *d;
}

Expected<std::string> Query::oneOf(const std::string& key, const std::vector<std::string>& allowed) const {
  const std::string value = get(key);
  if (value.empty()) return value;
  for (const auto& a : allowed) {
    if (value == a) return value;
  }
  std::string list;
  for (const auto& a : allowed) list += (list.empty() ? "" : ", ") + a;
  return badRequest(key + " must be one of " + list);
}

Expected<nlohmann::json> parseBody(const std::string& body, const std::vector<std::string>& allowed) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // the next line refuses together with arrays and scalars.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return badRequest("the request body must be a JSON object");
  for (const auto& [name, value] : j.items()) {
    bool known = false;
    for (const auto& a : allowed) known = known || name == a;
    if (!known) return badRequest("unknown member \"" + name + "\" in the request body");
  }
  return j;
}

Expected<std::optional<std::string>> stringMember(const nlohmann::json& body, const std::string& name) {
  const auto it = body.find(name);
  if (it == body.end()) return std::optional<std::string>();
  if (!it->is_string()) return badRequest("member \"" + name + "\" must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

Expected<std::optional<bool>> boolMember(const nlohmann::json& body, const std::string& name) {
  const auto it = body.find(name);
  if (it == body.end()) return std::optional<bool>();
  if (!it->is_boolean()) return badRequest("member \"" + name + "\" must be a boolean");
  return std::optional<bool>(it->get<bool>());
}

Expected<std::optional<std::int64_t>> integerMember(const nlohmann::json& body, const std::string& name) {
  const auto it = body.find(name);
  if (it == body.end()) return std::optional<std::int64_t>();
  // Must come before the test for integers below, which is true for unsigned values as well. The
  // parser stores non-negative integers as unsigned, and one above INT64_MAX would turn negative
  // in the cast.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return badRequest("member \"" + name + "\" is out of range");
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v));
  }
  if (!it->is_number_integer()) return badRequest("member \"" + name + "\" must be an integer");
  return std::optional<std::int64_t>(it->get<std::int64_t>());
}

// An empty Error means that the quota is accepted; a quota equal to the cap passes.
Error checkQuotaCap(std::int64_t quota, std::int64_t cap) {
  if (quota <= cap) return {};
  return badRequest("quota_bytes exceeds the storage cap of " + std::to_string(cap) + " bytes");
}

bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    // Emptiness is tested first because front and back need a character. It also refuses "a..b"
    // and, through the empty label after the last dot, "a.test.".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isLocalPart(std::string_view local_part) {
  static constexpr std::string_view kAtextSymbols = "!#$%&'*+-/=?^_`{|}~";
  if (local_part.empty() || local_part.size() > 64) return false;
  if (local_part.front() == '.' || local_part.back() == '.') return false;
  // Zero is no dot, so the first character passes the test for two dots in a row.
  char previous = 0;
  for (const char c : local_part) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (previous == '.') return false;
    } else if (!alnum && kAtextSymbols.find(c) == std::string_view::npos) {
      return false;
    }
    previous = c;
  }
  return true;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The digits are checked first because from_chars would accept "-1". Leading zeros are allowed:
  // "007" gives 7.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace yav::server
