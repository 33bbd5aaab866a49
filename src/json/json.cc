#include "json/json.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/memory.h"
#include "base/utf8.h"

namespace yav {

namespace {

// Deeper nesting is refused. No answer of the service comes near it, and
// other readers stop about here too; it keeps each printed line's
// indentation under 2 KB.
constexpr size_t kMaxDepth = kMaxJSONDepth;

// The printed size is bounded as well: within the depth limit, a few
// megabytes of short elements at depth 1000 would still indent into tens of
// gigabytes.
constexpr size_t kMaxOutput = kMaxJSONOutput;

const char kOkBody[] = R"({"ok":true})";

// Bytes that end a run of plain string content: the closing quote, the
// escape character and the control characters JSON forbids inside strings.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStringStops;

// Skips string content up to the first stop byte, sixteen bytes at a time
// while none of them can be one: most of a large answer is string content.
// The vector type compiles to SSE2 on amd64 and to NEON on arm64.
inline const char* skipPlain(const char* p, const char* end) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const Bytes quote = Bytes{} + '"', backslash = Bytes{} + '\\', space = Bytes{} + 0x20;
  while (end - p >= 16) {
    Bytes x;
    std::memcpy(&x, p, 16);
    // 0xff in each byte that is below 0x20, a quote or a backslash.
    const Bytes hit = (x < space) | (x == quote) | (x == backslash);
    std::uint64_t half[2];
    std::memcpy(half, &hit, 16);
    if ((half[0] | half[1]) != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return half[0] != 0 ? p + (std::countr_zero(half[0]) >> 3) : p + 8 + (std::countr_zero(half[1]) >> 3);
      }
      break;
    }
    p += 16;
  }
  while (p != end && !kStringStops.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as the syntax errors show it: 'x', '\n' or '\xNN'.
std::string describeByte(char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  static const char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[u >> 4] + kHex[u & 0xf] + "'";
}

// A pass that only measures: it validates and adds up the printed size, so
// that nothing is printed of a document that is refused.
class CountSink {
 public:
  void put(char) { ++len_; }
  void put(const char*, size_t n) { len_ += n; }
  void put(const char* b, const char* e) { len_ += static_cast<size_t>(e - b); }
  void put(std::string_view v) { len_ += v.size(); }
  size_t size() const { return len_; }

 private:
  size_t len_ = 0;
};

// printJSON's first pass: it keeps the printed text while it fits in `limit`
// bytes and from there on only counts it, like CountSink. A document that
// fits is then written without being read again.
class KeepSink {
 public:
  explicit KeepSink(size_t limit) : limit_(limit), buf_(new char[limit]) {
    adviseHugePages(buf_.get(), limit);
  }
  void put(char c) { put(&c, 1); }
  void put(const char* p, size_t n) {
    if (len_ + n <= limit_) std::memcpy(buf_.get() + len_, p, n);
    len_ += n;
  }
  void put(const char* b, const char* e) { put(b, static_cast<size_t>(e - b)); }
  void put(std::string_view v) { put(v.data(), v.size()); }
  size_t size() const { return len_; }
  bool kept() const { return len_ <= limit_; }
  const char* data() const { return buf_.get(); }

 private:
  const size_t limit_;
  std::unique_ptr<char[]> buf_;  // not zero-filled: only what is kept is touched
  size_t len_ = 0;
};

// The output buffer: grown geometrically and written through a pointer, so
// that copying a token costs one bounds check and one memcpy.
class StringSink {
 public:
  explicit StringSink(size_t hint) : buf_(hint, '\0') {}
  void put(char c) { *room(1) = c, ++len_; }
  void put(const char* p, size_t n) {
    std::memcpy(room(n), p, n);
    len_ += n;
  }
  void put(const char* b, const char* e) { put(b, static_cast<size_t>(e - b)); }
  void put(std::string_view v) { put(v.data(), v.size()); }
  std::string take() {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  char* room(size_t n) {
    if (buf_.size() - len_ < n) buf_.resize(std::max(buf_.size() * 2, len_ + n));
    return buf_.data() + len_;
  }
  std::string buf_;
  size_t len_ = 0;
};

// Writes to a stream in chunks as the text is produced, so memory stays at
// one chunk whatever the printed size. After the first failed write the rest
// is dropped; the caller reports it.
class StreamSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void put(char c) {
    if (len_ == kChunk) flush();
    buf_[len_++] = c;
  }
  void put(const char* p, size_t n) {
    if (n > kChunk - len_) {
      flush();
      if (n >= kChunk) {  // a long string or number goes out as it is
        write(p, n);
        return;
      }
    }
    std::memcpy(buf_ + len_, p, n);
    len_ += n;
  }
  void put(const char* b, const char* e) { put(b, static_cast<size_t>(e - b)); }
  void put(std::string_view v) { put(v.data(), v.size()); }
  // Returns the stream's failure, with errno as the failing write left it.
  Error finish() {
    flush();
    if (!failed_) out_.flush();
    if (!failed_ && !out_) capture();
    if (!failed_) return Error();
    return Error(std::string("write output: ") + (errno_ != 0 ? std::strerror(errno_) : "write failed"));
  }

  static constexpr size_t kChunk = 64 * 1024;

 private:
  void flush() {
    write(buf_, len_);
    len_ = 0;
  }
  void write(const char* p, size_t n) {
    if (failed_ || n == 0) return;
    errno = 0;
    out_.write(p, static_cast<std::streamsize>(n));
    if (!out_) capture();
  }
  void capture() {
    failed_ = true;
    errno_ = errno;
  }
  std::ostream& out_;
  char buf_[kChunk];
  size_t len_ = 0;
  bool failed_ = false;
  int errno_ = 0;
};

// One pass over the input: validates the JSON grammar and writes the
// indented form as it goes. Tokens are copied as spans of the input, so
// nothing inside a string or number is ever re-encoded. The same code checks
// and measures, keeps and writes, so the passes always agree.
template <class Sink>
class Reindenter {
 public:
  Reindenter(std::string_view in, Sink& out)
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()), out_(out) {
    indent_.assign(1 + 2 * 64, ' ');
    indent_[0] = '\n';
  }

  Error run() {
    skipSpace();
    // Containers open and close in a loop with an explicit stack, so input
    // depth never becomes call depth.
    for (;;) {
      // Expecting a value.
      if (p_ == end_) return unexpectedEnd();
      char c = *p_;
      if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        out_.put(c);
        ++p_;
        skipSpace();
        if (p_ == end_) return unexpectedEnd();
        if (*p_ == close) {
          out_.put(close);
          ++p_;
        } else {
          if (stack_.size() >= kMaxDepth) return fail("exceeded max depth");
          stack_.push_back(c);
          newline();
          if (c == '{') {
            if (Error e = objectKey()) return e;
          }
          continue;
        }
      } else if (c == '"') {
        if (Error e = string()) return e;
      } else if (c == '-' || isDigit(c)) {
        if (Error e = number()) return e;
      } else if (c == 't') {
        if (Error e = literal("true")) return e;
      } else if (c == 'f') {
        if (Error e = literal("false")) return e;
      } else if (c == 'n') {
        if (Error e = literal("null")) return e;
      } else {
        return invalid("looking for beginning of value");
      }

      // After a value: a separator, a closing bracket, or the end.
      for (;;) {
        if (stack_.empty()) return finish();
        skipSpace();
        if (p_ == end_) return unexpectedEnd();
        const char top = stack_.back();
        const char close = top == '{' ? '}' : ']';
        if (*p_ == ',') {
          ++p_;
          out_.put(',');
          newline();
          if (top == '{') {
            if (Error e = objectKey()) return e;
          }
          skipSpace();
          break;  // on to the next value
        }
        if (*p_ != close) {
          return invalid(top == '{' ? "after object key:value pair" : "after array element");
        }
        ++p_;
        stack_.pop_back();
        newline();
        out_.put(close);
      }
    }
  }

 private:
  // Only white space may follow the top-level value; it is kept as it is.
  Error finish() {
    for (const char* q = p_; q != end_; ++q) {
      if (!isSpace(*q)) {
        p_ = q;
        return invalid("after top-level value");
      }
    }
    out_.put(p_, end_);
    return Error();
  }

  // The token readers are inlined into run(): a large answer is mostly short
  // tokens, and a call for each costs about as much as reading it.

  // A key, its colon and the space after it; leaves p_ at the member value.
  [[gnu::always_inline]] Error objectKey() {
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    if (*p_ != '"') return invalid("looking for beginning of object key string");
    if (Error e = string()) return e;
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    if (*p_ != ':') return invalid("after object key");
    ++p_;
    out_.put(": ");
    skipSpace();
    return Error();
  }

  [[gnu::always_inline]] Error string() {
    const char* start = p_++;
    for (;;) {
      p_ = skipPlain(p_, end_);
      if (p_ == end_) return unexpectedEnd();
      char c = *p_;
      if (c == '"') break;
      if (c != '\\') return invalid("in string literal");
      if (++p_ == end_) return unexpectedEnd();
      switch (*p_) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_) return unexpectedEnd();
            if (!isHex(*p_)) return invalid("in \\u hexadecimal character escape");
          }
          break;
        default:
          return invalid("in string escape code");
      }
    }
    ++p_;
    out_.put(start, p_);
    return Error();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; a byte after the number
  // that cannot continue it is left for the caller, which refuses leading
  // zeros as "after ... value".
  [[gnu::always_inline]] Error number() {
    const char* start = p_;
    if (*p_ == '-') {
      if (++p_ == end_) return unexpectedEnd();
      if (!isDigit(*p_)) return invalid("in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      if (++p_ == end_) return unexpectedEnd();
      if (!isDigit(*p_)) return invalid("after decimal point in numeric literal");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      if (++p_ == end_) return unexpectedEnd();
      if (*p_ == '+' || *p_ == '-') {
        if (++p_ == end_) return unexpectedEnd();
      }
      if (!isDigit(*p_)) return invalid("in exponent of numeric literal");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    out_.put(start, p_);
    return Error();
  }

  [[gnu::always_inline]] Error literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return unexpectedEnd();
      if (*p_ != word[i]) {
        return invalid("in literal " + std::string(word) + " (expecting " +
                       describeByte(word[i]) + ")");
      }
    }
    out_.put(word);
    return Error();
  }

  // Service answers are mostly compact: one comparison rules white space out.
  void skipSpace() {
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' && isSpace(*p_)) ++p_;
  }

  void newline() {
    size_t n = 1 + 2 * stack_.size();
    if (indent_.size() < n) indent_.resize(2 * n, ' ');
    out_.put(indent_.data(), n);
  }

  // The error paths stay out of line, so that inlining the readers above
  // does not copy message building into every one of them.
  [[gnu::noinline, gnu::cold]] Error fail(const std::string& what) const {
    return Error(what + " at offset " + std::to_string(p_ - begin_));
  }
  [[gnu::noinline, gnu::cold]] Error invalid(const std::string& where) const {
    return fail("invalid character " + describeByte(*p_) + " " + where);
  }
  [[gnu::noinline, gnu::cold]] Error unexpectedEnd() const { return fail("unexpected end of JSON input"); }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  Sink& out_;
  std::string indent_;
  std::vector<char> stack_;
};

void appendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        // Safe to paste into HTML and script contexts.
        case '<': case '>': case '&':
          out.append("\\u00").push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00").push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = utf8Sequence(text, i, cp);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Line terminators in JavaScript, though not in JSON.
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

Error tooLarge() {
  return Error("JSON too large to print: indented, it would exceed " + std::to_string(kMaxOutput) +
               " bytes");
}

}  // namespace

Expected<std::string> reindentJSON(std::string_view input) {
  CountSink count;
  if (Error e = Reindenter<CountSink>(input, count).run()) return e;
  if (count.size() > kMaxOutput) return tooLarge();
  StringSink sink(count.size());
  if (Error e = Reindenter<StringSink>(input, sink).run()) return e;
  return sink.take();
}

Error printJSON(std::ostream& out, std::string_view body) {
  if (body.empty()) body = kOkBody;
  // Indented, an answer is rarely more than twice its size: up to that the
  // checking pass keeps the printed text and it is written at once. Beyond
  // it the body is read a second time and written in chunks, so that a
  // small body that indents into gigabytes never sits in memory.
  KeepSink first(2 * body.size() + StreamSink::kChunk);
  if (Error e = Reindenter<KeepSink>(body, first).run()) return e;
  first.put('\n');
  if (first.size() > kMaxOutput) return tooLarge();
  // The body was measured whole, so only a write can fail from here on.
  auto sink = std::make_unique<StreamSink>(out);
  if (first.kept()) {
    sink->put(first.data(), first.size());
  } else {
    if (Error e = Reindenter<StreamSink>(body, *sink).run()) return e;
    sink->put('\n');
  }
  return sink->finish();
}

std::string encodeJSON(const JsonObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out.push_back(',');
    first = false;
    appendQuoted(out, key);
    out.push_back(':');
    const auto& v = value.get();
    if (const auto* s = std::get_if<std::string>(&v)) {
      appendQuoted(out, *s);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      out.append(std::to_string(*i));
    } else {
      out.append(std::get<bool>(v) ? "true" : "false");
    }
  }
  out.push_back('}');
  return out;
}

std::string quoteJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

}  // namespace yav
