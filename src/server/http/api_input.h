#pragma once
/// Reading what a caller sends to the API: path segments, query values,
/// closed JSON bodies, and the rules for domain names and local parts. Every
/// refusal is an `Error::api(400, ...)` whose message names what was wrong.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "server/common/clock.h"

namespace yav::server {

/// Decodes %XX escapes (and, for query components, '+' as a space); nothing
/// for a '%' that is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text, bool plus_is_space);

/// The segments of a path after its leading '/', each decoded on its own so
/// that an encoded '/' stays inside its segment. 400 for a bad escape.
Expected<std::vector<std::string>> pathSegments(std::string_view path);

/// The query of a request: keys without a value map to "". A key given more
/// than once keeps its last value.
class Query {
 public:
  static Expected<Query> parse(std::string_view query);

  /// The value, or "" when the key is absent.
  std::string get(const std::string& key) const;

  /// Paging and filters shared by the message list and the logs.
  Expected<std::int64_t> limit() const;   ///< 1..200, default 50
  Expected<std::int64_t> offset() const;  ///< >= 0, default 0
  /// "true" or "false", default false.
  Expected<bool> flag(const std::string& key) const;
  /// An RFC 3339 date-time; nothing when absent or empty.
  Expected<std::optional<Micros>> since() const;
  /// A non-negative duration such as 30s or 1500ms; zero when absent or
  /// empty.
  Expected<std::chrono::nanoseconds> duration(const std::string& key) const;
  /// The value when it is "" or one of `allowed`.
  Expected<std::string> oneOf(const std::string& key, const std::vector<std::string>& allowed) const;

 private:
  std::map<std::string, std::string> values_;
};

/// Parses a request body that must be one JSON object whose members are all
/// among `allowed`.
Expected<nlohmann::json> parseBody(const std::string& body, const std::vector<std::string>& allowed);

/// Typed reads of optional body members: nothing when absent, 400 naming the
/// member when it has another type.
Expected<std::optional<std::string>> stringMember(const nlohmann::json& body, const std::string& name);
Expected<std::optional<bool>> boolMember(const nlohmann::json& body, const std::string& name);
Expected<std::optional<std::int64_t>> integerMember(const nlohmann::json& body, const std::string& name);

/// 400 when a quota of `quota` bytes is above the installation's storage
/// cap of `cap` bytes.
Error checkQuotaCap(std::int64_t quota, std::int64_t cap);

/// An ASCII (or Punycode) host name without a trailing dot: labels of
/// letters, digits and hyphens, 1 to 63 bytes, neither starting nor ending
/// with a hyphen, 253 bytes at most.
bool isHostName(std::string_view name);

/// An ASCII dot-atom of 1 to 64 bytes: atext characters in runs separated by
/// single dots, no dot first or last. '+' is an ordinary character.
bool isLocalPart(std::string_view local_part);

/// A decimal integer of digits only (no sign); nothing for any other text,
/// and for a number beyond int64.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace yav::server
