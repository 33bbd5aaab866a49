#pragma once
/// The two JSON routines that no library reproduces byte for byte: the
/// re-indenter that prints service answers unchanged apart from layout, and
/// the compact encoder for what the program builds itself (request bodies and
/// the outputs of `version`, `config` and `update`).

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace yav {

/// Bounds of the re-indenter. A document nested deeper than kMaxJSONDepth
/// containers, or whose indented form (with printJSON's newline) would be
/// longer than kMaxJSONOutput bytes, is refused like a syntax error and
/// nothing of it is printed. Real answers stay far below both: depth under
/// ten, and at most the 32 MiB the client reads, a few times over once
/// indented.
inline constexpr std::size_t kMaxJSONDepth = 1000;
inline constexpr std::size_t kMaxJSONOutput = std::size_t{1} << 30;

/// Re-indents one JSON value: two spaces per level, each member and element
/// on its own line, ": " after keys, "{}" and "[]" kept for empty containers,
/// strings, numbers and literals copied byte for byte. White space before the
/// value is dropped and white space after it is kept. Input that is not one
/// JSON value fails with a syntax error. The result has no final newline of
/// its own.
Expected<std::string> reindentJSON(std::string_view input);

/// `printJSON`: an empty body becomes `{"ok":true}`; the re-indented JSON and
/// one newline are written to `out`. Input that is not JSON, or beyond the
/// bounds above, fails and nothing is written; a write failure is returned.
/// The printed text is kept while the body is checked, and written at once,
/// when it is at most twice the body's size plus 64 KiB; beyond that the
/// body is read a second time and written in 64 KiB chunks, so memory stays
/// within three times the body plus a chunk however far it indents.
Error printJSON(std::ostream& out, std::string_view body);

/// A member value of a compact object: text, integer or truth value.
class JsonScalar {
 public:
  JsonScalar(std::string s) : v_(std::move(s)) {}       // NOLINT
  JsonScalar(const char* s) : v_(std::string(s)) {}     // NOLINT (not bool!)
  JsonScalar(std::int64_t i) : v_(i) {}                 // NOLINT
  JsonScalar(int i) : v_(std::int64_t{i}) {}            // NOLINT
  JsonScalar(bool b) : v_(b) {}                         // NOLINT
  const std::variant<std::string, std::int64_t, bool>& get() const { return v_; }

 private:
  std::variant<std::string, std::int64_t, bool> v_;
};

/// An object whose keys come out in ascending byte order.
using JsonObject = std::map<std::string, JsonScalar>;

/// Encodes compactly: no white space, keys in ascending byte order.
std::string encodeJSON(const JsonObject& object);

/// A JSON string literal with the program's escaping: '"', '\\' and control
/// characters as JSON requires (\b \f \n \r \t, else \u00XX), '<' '>' '&' as
/// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and each byte
/// that is not part of valid UTF-8 as \ufffd.
std::string quoteJSON(std::string_view text);

}  // namespace yav
