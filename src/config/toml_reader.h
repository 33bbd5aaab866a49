#pragma once
/// The one TOML reader of the client and the service: toml++ behind a
/// screen. Header-only, so that every program that reads TOML shares it.
///
/// toml++ 3.3 has undefined behaviour on some ill-formed input:
///  - its test for non-ASCII white space is undefined for most non-ASCII
///    characters (U+00A1 to U+0499 among them), and it runs that test on
///    any character found where white space may stand: between tokens,
///    straight after a key or value, after a backslash in a multi-line
///    basic string and after the white space of a line-ending backslash;
///  - its internal checks (TOML_ASSERT_ASSUME) fail on some ill-formed
///    input ("[\0]", a date followed by "t" and a letter). They are
///    assert() in debug builds and an optimiser assumption in clang's
///    release builds, undefined behaviour when false; GCC's release builds
///    drop them. In each case the library's next step refuses the input
///    with a parse error.
/// So the screen refuses, before toml++ sees anything: any NUL byte; any
/// non-ASCII byte outside strings and comments (TOML allows none there);
/// and, in a multi-line basic string, a non-ASCII character right after a
/// backslash or after the white space that follows a line-ending backslash.
/// A quote opens a string for the screen only after white space, "=", "[",
/// "{" or ","; after anything else toml++ may be reading it as part of a
/// bare value. Each refused text is invalid TOML but for two rare forms: a
/// line-ended multi-line string continued with a non-ASCII character, and a
/// quoted key with non-ASCII text straight after a dot (`a."é"`; `a. "é"`
/// is read as usual). Every other
/// text goes to toml++ unchanged, so results and messages stay as they
/// were. And the internal checks are compiled out in every build, as the
/// shipped one has them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/impl/preprocessor.h>
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT_ASSUME(expr) static_assert(true)
#include <toml++/toml.h>

#include "base/utf8.h"

namespace yav {

/// Why a TOML text was refused, and where (1-based line and column, columns
/// counted in characters as toml++ counts them).
struct TomlFault {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string description;
};

namespace toml_screen {

/// Walks the text as TOML's lexer does (outside strings and comments, the
/// four kinds of string, comments) and returns the first position that
/// could lead toml++ into undefined behaviour. toml++ stops at its first
/// error, so where the two part ways (a one-line string ended by a line
/// break) toml++ has already refused the text.
inline std::optional<TomlFault> check(std::string_view t) {
  enum class In { kCode, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };
  In in = In::kCode;
  std::size_t line = 1, column = 1;
  std::size_t i = 0;
  // The last byte outside strings and comments. A quote opens a string
  // only where a key or value may begin; anywhere else it is part of a bare
  // token, and toml++ reads on through it, testing each character for white
  // space, until the token ends ("0x"é" is one token to it).
  char prev = '\n';
  constexpr std::string_view kOpensString = " \t\r\n=[{,";
  auto fault = [&](std::size_t at, const char* what) {
    // Columns count characters: step over UTF-8 continuation bytes.
    std::size_t col = column;
    for (std::size_t k = i; k < at && k < t.size(); ++k) {
      if (!utf8Continuation(t[k])) ++col;
    }
    return TomlFault{line, col, what};
  };
  auto advance = [&](std::size_t n) {
    for (std::size_t k = 0; k < n && i < t.size(); ++k, ++i) {
      if (t[i] == '\n') {
        ++line, column = 1;
      } else if (!utf8Continuation(t[i])) {
        ++column;
      }
    }
  };
  auto at = [&](std::size_t k) { return k < t.size() ? t[k] : '\0'; };
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  // toml++ skips a leading byte-order mark.
  if (t.starts_with("\xEF\xBB\xBF")) i = 3;

  while (i < t.size()) {
    const char c = t[i];
    if (c == '\0') return fault(i, "NUL bytes are not allowed in TOML");
    switch (in) {
      case In::kCode:
        if (!ascii(c)) return fault(i, "non-ASCII characters are allowed only in strings and comments");
        if (c == '#') {
          in = In::kComment;
        } else if ((c == '"' || c == '\'') && kOpensString.find(prev) != std::string_view::npos) {
          const bool multi = at(i + 1) == c && at(i + 2) == c;
          prev = c;
          in = c == '"' ? (multi ? In::kMultiBasic : In::kBasic) : (multi ? In::kMultiLiteral : In::kLiteral);
          advance(multi ? 3 : 1);
          continue;
        }
        prev = c;
        advance(1);
        continue;
      case In::kComment:
        if (c == '\n') in = In::kCode, prev = c;
        advance(1);
        continue;
      case In::kBasic:
      case In::kLiteral:
        if (c == '\\' && in == In::kBasic) {
          advance(1);
          if (i < t.size() && t[i] != '\n' && t[i] != '\0') advance(1);
          continue;
        }
        // A line break ends a one-line string (toml++ refuses it there).
        if (c == '\n' || c == (in == In::kBasic ? '"' : '\'')) in = In::kCode;
        if (c == '\n') prev = c;
        advance(1);
        continue;
      case In::kMultiBasic:
        if (c == '\\') {
          const char next = at(i + 1);
          if (i + 1 < t.size() && !ascii(next)) {
            return fault(i + 1, "a non-ASCII character may not follow a backslash in a multi-line string");
          }
          if (next == ' ' || next == '\t' || next == '\r' || next == '\n') {
            // A line-ending backslash: white space and line breaks are
            // skipped, and toml++ tests the first character after them.
            advance(1);
            while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) advance(1);
            if (i < t.size() && !ascii(t[i])) {
              return fault(i, "a non-ASCII character may not follow a line-ending backslash");
            }
            continue;
          }
          advance(next == '\0' ? 1 : 2);
          continue;
        }
        [[fallthrough]];
      case In::kMultiLiteral: {
        const char quote = in == In::kMultiBasic ? '"' : '\'';
        if (c == quote && at(i + 1) == quote && at(i + 2) == quote) {
          // Up to two more quotes still belong to the string.
          std::size_t n = 3;
          while (n < 5 && at(i + n) == quote) ++n;
          advance(n);
          in = In::kCode;
          continue;
        }
        advance(1);
        continue;
      }
    }
  }
  return std::nullopt;
}

}  // namespace toml_screen

/// Parses `text` (read from `path`, named in the table's source positions)
/// into `out`. Returns the screen's refusal or toml++'s parse error.
inline std::optional<TomlFault> readToml(std::string_view text, std::string_view path, toml::table& out) {
  if (auto fault = toml_screen::check(text)) return fault;
  try {
    out = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return TomlFault{e.source().begin.line, e.source().begin.column, std::string(e.description())};
  }
  return std::nullopt;
}

}  // namespace yav
