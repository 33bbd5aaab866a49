#include "server/mime/mime.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/ascii.h"
#include "server/common/log_text.h"

namespace yav::server {
namespace {

/// Our own walk of the MIME tree stops here; GMime's parser has its own,
/// deeper limit (it reports a nesting overflow instead of recursing on).
constexpr int kMaxDepth = 64;

/// Read-only after initMime(), shared by all threads: header decoding with it
/// never reports warnings, so it needs no per-call state.
GMimeParserOptions* g_header_options = nullptr;

/// Undeclared 8-bit text is tried as UTF-8 first, then as windows-1252,
/// which decodes every byte.
const char* kFallbackCharsets[] = {"utf-8", "windows-1252", nullptr};

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

std::string takeString(char* owned) {
  GChars holder(owned);
  return owned ? std::string(owned) : std::string();
}

/// Invalid sequences (and NUL bytes, which GLib counts as invalid) become
/// U+FFFD, so every string we hand out can be printed as JSON.
std::string makeValidUtf8(std::string_view s) {
  const char* end = nullptr;
  if (g_utf8_validate_len(s.data(), s.size(), &end)) return std::string(s);
  return takeString(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
}

void appendUtf8(std::string& out, gunichar c) {
  char buf[6];
  out.append(buf, static_cast<size_t>(g_unichar_to_utf8(c, buf)));
}

/// windows-1252 by hand: never fails and needs no converter. Its five
/// unassigned bytes are read as latin1.
std::string decodeWindows1252(std::string_view s) {
  static constexpr gunichar k80to9f[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      appendUtf8(out, c < 0xA0 ? k80to9f[c - 0x80] : c);
    }
  }
  return out;
}

/// Text whose charset is unknown or undeclared: UTF-8 if it is, else windows-1252.
std::string decodeUndeclared(std::string_view s) {
  const char* end = nullptr;
  if (g_utf8_validate_len(s.data(), s.size(), &end)) return std::string(s);
  return decodeWindows1252(s);
}

/// Converts with iconv; a byte it cannot read becomes U+FFFD and decoding goes on.
std::string convertWithIconv(iconv_t cd, std::string_view s) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  char buf[4096];
  char* in = const_cast<char*>(s.data());
  size_t in_left = s.size();
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    int err = errno;
    out.append(buf, sizeof buf - o_left);
    if (rc != static_cast<size_t>(-1) || err == E2BIG) continue;
    out.append("\xEF\xBF\xBD");
    if (err != EILSEQ) break;  // EINVAL: the input ends inside a character
    ++in;
    --in_left;
  }
  char* o = buf;  // the end of a stateful encoding (ISO-2022-JP)
  size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, sizeof buf - o_left);
  return out;
}

/// Body text in its declared charset to UTF-8. Returns false when the charset
/// is unknown, after decoding the text as undeclared.
bool charsetToUtf8(std::string_view bytes, const char* charset, std::string& out) {
  std::string name = charset ? asciiLower(charset) : std::string();
  if (name.empty() || name == "us-ascii" || name == "ascii" || name == "utf-8" || name == "utf8") {
    // Undeclared and mislabelled ASCII text is common; UTF-8 stays UTF-8.
    out = (name == "utf-8" || name == "utf8") ? std::string(bytes) : decodeUndeclared(bytes);
    return true;
  }
  iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    out = decodeUndeclared(bytes);
    return false;
  }
  out = convertWithIconv(cd, bytes);
  g_mime_iconv_close(cd);
  return true;
}

std::string crlfToLf(std::string s) {
  size_t w = 0;
  for (size_t r = 0; r < s.size(); ++r) {
    if (s[r] == '\r' && r + 1 < s.size() && s[r + 1] == '\n') continue;
    s[w++] = s[r];
  }
  s.resize(w);
  return s;
}

// ---- the top-level header block ----

/// One header field as it stands in the message: the name and the value with
/// its folding still in place.
struct RawField {
  std::string_view name;
  std::string_view folded_value;
};

/// Reads header fields up to the first empty line (or the end). Lines that
/// are neither a field nor a continuation are skipped and reported through
/// `invalid`.
template <typename Fn>
void forEachField(std::string_view raw, Fn&& fn, bool* invalid = nullptr) {
  size_t pos = 0;
  bool have_field = false;
  RawField field;
  size_t value_begin = 0;
  size_t value_end = 0;
  bool skipping = false;  // continuation lines of a skipped line
  auto flush = [&] {
    if (have_field) {
      field.folded_value = raw.substr(value_begin, value_end - value_begin);
      fn(field);
    }
    have_field = false;
  };
  while (pos < raw.size()) {
    size_t nl = raw.find('\n', pos);
    size_t line_end = nl == std::string_view::npos ? raw.size() : nl;
    size_t next = nl == std::string_view::npos ? raw.size() : nl + 1;
    std::string_view line = raw.substr(pos, line_end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (have_field) {
        value_end = line_end;
      } else if (!skipping && invalid) {
        *invalid = true;
      }
    } else {
      flush();
      size_t colon = line.find(':');
      std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) > 32 && static_cast<unsigned char>(c) < 127;
      });
      if (ok) {
        have_field = true;
        skipping = false;
        field.name = name;
        value_begin = pos + colon + 1;
        value_end = line_end;
      } else {
        skipping = true;
        if (invalid) *invalid = true;
      }
    }
    pos = next;
  }
  flush();
}

/// Removes the line breaks of folding and the surrounding white space.
std::string unfold(std::string_view folded) {
  std::string out;
  out.reserve(folded.size());
  for (char c : folded) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

/// RFC 2047 words in any charset, and undeclared 8-bit bytes by the fallback charsets.
std::string decodeHeaderText(std::string_view folded) {
  std::string value = unfold(folded);
  if (value.empty()) return value;
  return makeValidUtf8(takeString(g_mime_utils_header_decode_text(g_header_options, value.c_str())));
}

/// The From field as a display string ("Name <address>"), names decoded.
/// Text that is no address list at all is shown decoded as it stands.
std::string decodeFrom(std::string_view folded) {
  std::string value = unfold(folded);
  if (value.empty()) return value;
  GPtr<InternetAddressList> list(internet_address_list_parse(g_header_options, value.c_str()));
  if (list && internet_address_list_length(list.get()) > 0) {
    return makeValidUtf8(takeString(internet_address_list_to_string(list.get(), nullptr, FALSE)));
  }
  return decodeHeaderText(folded);
}

MessageSummary summarize(std::string_view raw, bool* invalid_header) {
  std::string_view subject, from;
  bool have_subject = false, have_from = false;
  forEachField(
      raw,
      [&](const RawField& f) {
        if (!have_subject && equalsIgnoreCase(f.name, "subject")) {
          subject = f.folded_value;
          have_subject = true;
        } else if (!have_from && equalsIgnoreCase(f.name, "from")) {
          from = f.folded_value;
          have_from = true;
        }
      },
      invalid_header);
  return {decodeHeaderText(subject), decodeFrom(from)};
}

// ---- the MIME tree ----

/// The first problem the parser reports that makes the message malformed.
/// Mere untidiness (repeated or 8-bit headers, odd parameters) is not one.
const char* warningText(GMimeParserWarning code) {
  switch (code) {
    case GMIME_WARN_TRUNCATED_MESSAGE: return "a multipart boundary is missing or the multipart is not terminated";
    case GMIME_WARN_MALFORMED_MULTIPART: return "a multipart has no parts";
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY: return "a multipart has no boundary";
    case GMIME_WARN_MALFORMED_MESSAGE: return "the message is malformed";
    case GMIME_CRIT_INVALID_HEADER_NAME: return "the message has an invalid header";
    case GMIME_WARN_INVALID_CONTENT_TYPE: return "the message has an invalid content type";
    case GMIME_CRIT_NESTING_OVERFLOW: return "the mime structure is nested too deeply";
    case GMIME_WARN_PART_WITHOUT_CONTENT: return "a mime part has no content";
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT: return "a mime part has no headers or content";
    default: return nullptr;
  }
}

bool usesCrlf(std::string_view raw) {
  size_t nl = raw.find('\n');
  return nl != std::string_view::npos && nl > 0 && raw[nl - 1] == '\r';
}

/// What the parser's warnings say: the first problem worth a parse_warning,
/// and which Content-Type fields (by offset) it could not read.
struct ParserReport {
  std::string warning;
  std::set<gint64> invalid_content_types;
};

void onParserWarning(gint64 offset, GMimeParserWarning code, const gchar*, gpointer user_data) {
  auto* report = static_cast<ParserReport*>(user_data);
  if (code == GMIME_WARN_INVALID_CONTENT_TYPE) report->invalid_content_types.insert(offset);
  const char* text = warningText(code);
  if (text && report->warning.empty()) report->warning = text;
}

std::string bytesOf(GMimeStream* stream) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  return array ? std::string(reinterpret_cast<const char*>(array->data), array->len) : std::string();
}

/// The content with its transfer encoding (base64, quoted-printable) undone.
std::string decodedContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, out.get());
  return bytesOf(out.get());
}

/// Where the object's first header field starts in the parsed bytes; -1 when it has none.
gint64 firstHeaderOffset(GMimeObject* object) {
  GMimeHeaderList* list = object ? g_mime_object_get_header_list(object) : nullptr;
  int count = list ? g_mime_header_list_get_count(list) : 0;
  gint64 first = -1;
  for (int i = 0; i < count; ++i) {
    gint64 offset = g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i));
    if (offset >= 0 && (first < 0 || offset < first)) first = offset;
  }
  return first;
}

/// The same for a message, whose Content-* fields the parser gives to its body part.
gint64 firstHeaderOffset(GMimeMessage* message) {
  if (!message) return -1;
  gint64 own = firstHeaderOffset(GMIME_OBJECT(message));
  gint64 body = firstHeaderOffset(g_mime_message_get_mime_part(message));
  return own < 0 ? body : body < 0 ? own : std::min(own, body);
}

/// A line that opens or closes a multipart with this boundary. Like the
/// parser, we allow white space after it and nothing else.
bool isBoundaryLine(std::string_view line, std::string_view boundary) {
  if (!line.starts_with("--") || !line.substr(2).starts_with(boundary)) return false;
  std::string_view rest = line.substr(2 + boundary.size());
  if (rest.starts_with("--")) rest.remove_prefix(2);
  return rest.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::string contentTypeOf(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type) return "application/octet-stream";
  return makeValidUtf8(asciiLower(takeString(g_mime_content_type_get_mime_type(type))));
}

class TreeWalker {
 public:
  TreeWalker(ParsedMessage& out, std::string_view raw, const ParserReport& report)
      : out_(out), raw_(raw), report_(report) {}

  void walk(GMimeObject* object, int depth) {
    if (!object) return;
    if (depth > kMaxDepth) {
      warn("the mime structure is nested too deeply");
      return;
    }
    if (GMIME_IS_MULTIPART(object)) {
      auto* multipart = GMIME_MULTIPART(object);
      int count = g_mime_multipart_get_count(multipart);
      if (count == 0 && unreadable_.empty()) {
        // A broken boundary leaves every part in the preamble: keep it readable.
        const char* prologue = g_mime_multipart_get_prologue(multipart);
        if (prologue) unreadable_ = prologue;
      }
      const char* boundary = g_mime_multipart_get_boundary(multipart);
      bool bounded = boundary && *boundary;
      if (bounded) boundaries_.emplace_back(boundary);
      for (int i = 0; i < count; ++i) walk(g_mime_multipart_get_part(multipart, i), depth + 1);
      if (bounded) boundaries_.pop_back();
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      addEmbeddedMessage(object);
    } else if (GMIME_IS_PART(object)) {
      addLeaf(GMIME_PART(object));
    }
  }

  void finish() {
    if (!have_text_ && !have_html_ && !unreadable_.empty()) {
      out_.text = makeValidUtf8(crlfToLf(decodeUndeclared(unreadable_)));
    }
    for (auto& a : unnamed_) out_.attachments.push_back(std::move(a));
    unnamed_.clear();
  }

 private:
  void warn(const char* text) {
    if (out_.parse_warning.empty()) out_.parse_warning = text;
  }

  /// A Content-Type the parser could not read counts as text/plain in
  /// us-ascii (RFC 2045, 5.2), so that such a body is still shown.
  bool hasInvalidContentType(GMimeObject* object) const {
    if (report_.invalid_content_types.empty()) return false;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    int count = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count; ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
      if (equalsIgnoreCase(g_mime_header_get_name(header), "content-type") &&
          report_.invalid_content_types.count(g_mime_header_get_offset(header))) {
        return true;
      }
    }
    return false;
  }

  void addLeaf(GMimePart* part) {
    auto* object = GMIME_OBJECT(part);
    bool invalid_type = hasInvalidContentType(object);
    std::string type = invalid_type ? "text/plain" : contentTypeOf(object);
    bool attachment = g_mime_part_is_attachment(part);
    const char* name = g_mime_part_get_filename(part);
    bool named = name && *name;
    if (!attachment && !named) {
      if (type == "text/plain" && !have_text_) {
        out_.text = bodyText(part, invalid_type);
        have_text_ = true;
        return;
      }
      if (type == "text/html" && !have_html_) {
        out_.html = bodyText(part, invalid_type);
        have_html_ = true;
        return;
      }
    }
    // Named parts and parts marked as attachments were once the only ones
    // listed. They stay ahead of all others, so that an attachment index
    // of a stored message keeps meaning the same part.
    auto& list = attachment || named ? out_.attachments : unnamed_;
    list.push_back({named ? makeValidUtf8(name) : "", std::move(type), decodedContent(part)});
  }

  /// message/rfc822 (also message/global and message/news) that arrived
  /// without a transfer encoding; the parser makes an encoded one a leaf.
  /// These were always listed, named or not.
  void addEmbeddedMessage(GMimeObject* object) {
    const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
    if (!name || !*name) name = g_mime_object_get_content_type_parameter(object, "name");
    auto* message_part = GMIME_MESSAGE_PART(object);
    std::optional<std::string_view> bytes = receivedContent(object, g_mime_message_part_get_message(message_part));
    out_.attachments.push_back({name ? makeValidUtf8(name) : "", contentTypeOf(object),
                                bytes ? std::string(*bytes) : serialized(message_part)});
  }

  /// The content of an embedded message exactly as received: from the end of
  /// its part's header block to the line break before the next boundary of
  /// an enclosing multipart, or to the end of the message. The parser keeps
  /// offsets of header fields only, so the end is found as the parser finds
  /// it.
  std::optional<std::string_view> receivedContent(GMimeObject* part, GMimeMessage* message) const {
    std::optional<size_t> begin;
    if (gint64 offset = firstHeaderOffset(part); offset >= 0) {
      begin = endOfHeaderBlock(static_cast<size_t>(offset));
    } else if (gint64 inner = firstHeaderOffset(message); inner >= 0) {
      begin = static_cast<size_t>(inner);  // a digest's part without a header block of its own
    }
    if (!begin || *begin > raw_.size()) return std::nullopt;
    size_t pos = *begin;
    while (pos < raw_.size()) {
      size_t nl = raw_.find('\n', pos);
      size_t line_end = nl == std::string_view::npos ? raw_.size() : nl;
      std::string_view line = raw_.substr(pos, line_end - pos);
      if (std::any_of(boundaries_.begin(), boundaries_.end(),
                      [&](const std::string& b) { return isBoundaryLine(line, b); })) {
        // The line break before a boundary belongs to the boundary.
        size_t end = pos;
        if (end > *begin && raw_[end - 1] == '\n') --end;
        if (end > *begin && raw_[end - 1] == '\r') --end;
        return raw_.substr(*begin, end - *begin);
      }
      pos = line_end + 1;
    }
    return raw_.substr(*begin);
  }

  /// The offset just after the empty line that ends the header block in which `field` starts.
  size_t endOfHeaderBlock(size_t field) const {
    size_t pos = field;
    while (pos < raw_.size()) {
      size_t nl = raw_.find('\n', pos);
      if (nl == std::string_view::npos) break;
      std::string_view line = raw_.substr(pos, nl - pos);
      if (line.empty() || line == "\r") return nl + 1;
      pos = nl + 1;
    }
    return raw_.size();
  }

  /// Only for an embedded message whose start cannot be found (no header
  /// block anywhere): the message written out again as parsed.
  std::string serialized(GMimeMessagePart* part) const {
    GMimeMessage* message = g_mime_message_part_get_message(part);
    if (!message) return {};
    GMimeFormatOptions* format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format,
                                             usesCrlf(raw_) ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message), format, out.get());
    g_mime_format_options_free(format);
    return bytesOf(out.get());
  }

  std::string bodyText(GMimePart* part, bool invalid_type) {
    std::string utf8;
    const char* charset =
        invalid_type ? nullptr : g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    if (!charsetToUtf8(decodedContent(part), charset, utf8)) {
      warn("a text part has an unknown charset and was decoded as utf-8 or windows-1252");
    }
    return makeValidUtf8(crlfToLf(std::move(utf8)));
  }

  ParsedMessage& out_;
  std::string_view raw_;
  const ParserReport& report_;
  std::vector<std::string> boundaries_;  ///< of the enclosing multiparts
  std::vector<MimeAttachment> unnamed_;  ///< listed after all named parts, see addLeaf
  bool have_text_ = false;
  bool have_html_ = false;
  std::string unreadable_;
};

void addHeaders(std::string_view raw, ParsedMessage& out) {
  forEachField(raw, [&](const RawField& f) {
    std::string name = makeValidUtf8(f.name);
    auto group = std::find_if(out.headers.begin(), out.headers.end(),
                              [&](const auto& g) { return equalsIgnoreCase(g.first, name); });
    if (group == out.headers.end()) {
      out.headers.emplace_back(std::move(name), std::vector<std::string>{});
      group = std::prev(out.headers.end());
    }
    group->second.push_back(decodeHeaderText(f.folded_value));
  });
}

/// The bytes GMime parses. A closing boundary on the very last line with no
/// line break after it would leave the CR of the line before in the last
/// part's content, so that line gets its line break.
GByteArray* parserInput(std::string_view raw) {
  GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(raw.size() + 2));
  g_byte_array_append(bytes, reinterpret_cast<const guint8*>(raw.data()), static_cast<guint>(raw.size()));
  size_t last_line = raw.rfind('\n');
  last_line = last_line == std::string_view::npos ? 0 : last_line + 1;
  if (raw.back() != '\n' && raw.substr(last_line).starts_with("--")) {
    std::string_view eol = usesCrlf(raw) ? "\r\n" : "\n";
    g_byte_array_append(bytes, reinterpret_cast<const guint8*>(eol.data()), static_cast<guint>(eol.size()));
  }
  return bytes;
}

/// The Log of the MimeLogRoute that lives, if any.
std::atomic<Log*> g_route{nullptr};

std::string_view fieldText(const GLogField& field) {
  const char* text = static_cast<const char*>(field.value);
  if (text == nullptr) return {};
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput writeGlibMessage(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  Log* log = g_route.load();
  if (log == nullptr) return g_log_writer_default(flags, fields, count, nullptr);
  const int level = flags & G_LOG_LEVEL_MASK;
  if (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) return G_LOG_WRITER_HANDLED;
  std::string_view domain = "GLib", message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN") domain = fieldText(fields[i]);
    if (key == "MESSAGE") message = fieldText(fields[i]);
  }
  const char* name = level & G_LOG_LEVEL_ERROR      ? "error"
                     : level & G_LOG_LEVEL_CRITICAL ? "critical"
                     : level & G_LOG_LEVEL_WARNING  ? "warning"
                                                    : "message";
  // Quoted: a message may carry a piece of the mail that provoked it.
  log->line("mime", std::string(domain) + " " + name + ": " + logQuote(message));
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

MimeLogRoute::MimeLogRoute(Log& log) {
  // GLib takes one writer per process, for good.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(writeGlibMessage, nullptr, nullptr); });
  g_route.store(&log);
}

MimeLogRoute::~MimeLogRoute() { g_route.store(nullptr); }

void initMime() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    g_header_options = g_mime_parser_options_new();
    g_mime_parser_options_set_fallback_charsets(g_header_options, kFallbackCharsets);
  });
}

MessageSummary summarizeMessage(std::string_view raw) {
  initMime();
  return summarize(raw, nullptr);
}

ParsedMessage parseMessage(std::string_view raw) {
  initMime();
  ParsedMessage out;
  if (raw.empty()) {
    out.parse_warning = "the message is empty";
    return out;
  }
  bool invalid_header = false;
  MessageSummary summary = summarize(raw, &invalid_header);
  out.subject = std::move(summary.subject);
  out.from = std::move(summary.from);
  addHeaders(raw, out);

  std::unique_ptr<GMimeParserOptions, decltype(&g_mime_parser_options_free)> options(
      g_mime_parser_options_new(), &g_mime_parser_options_free);
  g_mime_parser_options_set_fallback_charsets(options.get(), kFallbackCharsets);
  ParserReport report;
  g_mime_parser_options_set_warning_callback(options.get(), onParserWarning, &report);

  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(parserInput(raw)));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
  if (!message) {
    // Not even a header block: what there is may still be text to read.
    out.parse_warning = "the message could not be parsed";
    out.text = makeValidUtf8(crlfToLf(decodeUndeclared(raw)));
    return out;
  }
  out.parse_warning = report.warning;
  if (out.parse_warning.empty() && invalid_header) out.parse_warning = "the message has an invalid header";
  TreeWalker walker(out, raw, report);
  walker.walk(g_mime_message_get_mime_part(message.get()), 0);
  walker.finish();
  return out;
}

std::string foldCase(std::string_view utf8) {
  std::string valid = makeValidUtf8(utf8);
  return takeString(g_utf8_casefold(valid.data(), static_cast<gssize>(valid.size())));
}

}  // namespace yav::server
