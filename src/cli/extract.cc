#include "cli/extract.h"

#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <iterator>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

#include "base/ascii.h"

namespace yav::cli {

namespace {

const char kNoCode[] = "no code found in the message";
/// RE2 refuses a pattern whose compiled form would need more than this,
/// instead of growing without bound.
constexpr int64_t kPatternMaxMem = 8 << 20;

bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool startsWithHTTP(std::string_view s) {
  auto prefix = [&](std::string_view p) {
    return startsWithIgnoreCase(s, p) && s.size() > p.size();  // a scheme alone is no link
  };
  return prefix("http://") || prefix("https://");
}

/// Runs of white space (no-break spaces included) become one space; none
/// at either end.
std::string collapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    const bool nbsp = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0;
    if (nbsp) ++i;
    if (isSpace(c) || nbsp) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out += static_cast<char>(c);
    }
  }
  return out;
}

/// Gumbo's tree building takes time that grows with the square of the
/// nesting depth (its scope checks walk the stack of open elements), so a
/// hostile message of a few hundred kilobytes of unclosed tags could hold the
/// command for minutes. Real mail nests a few dozen levels; HTML whose
/// nesting may go beyond this is not parsed.
constexpr std::size_t kMaxDepth = 5000;

std::string lowerName(std::string_view s, std::size_t& i) {
  std::string name;
  while (i < s.size() && (isAlnum(static_cast<unsigned char>(s[i])))) {
    name += asciiLower(s[i]);
    ++i;
  }
  return name;
}

bool among(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

/// An upper estimate of how deep `html` nests: every start tag of an element
/// that has content opens a level; an end tag closes levels only where the
/// HTML parser surely closes them too (down to its own element, never past a
/// formatting element, which the parser may re-open, or a scope boundary).
std::size_t nestingEstimate(std::string_view html) {
  std::vector<std::string> stack;
  std::size_t deepest = 0;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    ++i;
    if (html.substr(i, 3) == "!--") {
      i = html.find("-->", i);
      if (i == std::string_view::npos) break;
      continue;
    }
    const bool end = i < html.size() && html[i] == '/';
    if (end) ++i;
    if (i >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i]))) continue;
    const std::string name = lowerName(html, i);
    if (end) {
      // A formatting element's end tag with other elements inside it runs
      // the parser's adoption agency, which may keep them open.
      if (among(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                       "strong", "tt", "u"})) {
        if (!stack.empty() && stack.back() == name) stack.pop_back();
        continue;
      }
      // Looked for only near the top: an end tag far from its element
      // closes nothing here, which only over-estimates.
      for (std::size_t k = stack.size(); k > 0 && stack.size() - k < 16; --k) {
        const std::string& open = stack[k - 1];
        if (open == name) {
          stack.resize(k - 1);
          break;
        }
        if (among(open, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                         "strong", "tt", "u", "table", "td", "th", "caption", "template",
                         "object", "marquee", "applet", "html"})) {
          break;
        }
      }
      continue;
    }
    if (among(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                     "source", "track", "wbr", "param", "keygen"})) {
      continue;
    }
    if (!stack.empty() && stack.back() == name &&
        among(name, {"p", "li", "dt", "dd", "option", "tr", "td", "th"})) {
      stack.pop_back();
    }
    stack.push_back(name);
    deepest = std::max(deepest, stack.size());
    if (name == "script" || name == "style" || name == "textarea" || name == "title") {
      const auto close = html.find("</", i);  // raw text holds no tags
      if (close == std::string_view::npos) break;
      i = close;
    }
  }
  return deepest;
}

/// A parsed HTML document. Gumbo's nodes come from an arena that is released
/// in one piece: its own release walks the tree recursively, which a deeply
/// nested hostile message could turn into a stack overflow.
class Document {
 public:
  explicit Document(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = [](void* arena, size_t size) -> void* {
      void* p = std::malloc(size == 0 ? 1 : size);
      if (p == nullptr) std::abort();
      static_cast<std::vector<void*>*>(arena)->push_back(p);
      return p;
    };
    options.deallocator = [](void*, void*) {};
    options.userdata = &arena_;
    // Parse errors are not reported to anyone, and recording one copies the
    // stack of open elements.
    options.max_errors = 0;
    if (nestingEstimate(html) > kMaxDepth) return;
    output_ = gumbo_parse_with_options(&options, html.data(), html.size());
  }
  ~Document() {
    for (void* p : arena_) std::free(p);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  /// Nullptr when the HTML nests too deeply to be parsed.
  const GumboNode* root() const { return output_ ? output_->root : nullptr; }

 private:
  std::vector<void*> arena_;
  GumboOutput* output_ = nullptr;
};

bool isHidden(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT) return false;
  switch (node->v.element.tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
      return true;
    default:
      return false;
  }
}

/// Visits `root` and its descendants in document order, without recursion
/// (mail may nest elements arbitrarily deep). `visit` returns false to skip a
/// node's children.
template <class Visit>
void walk(const GumboNode* root, Visit visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (!visit(node)) continue;
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_ELEMENT) children = &node->v.element.children;
    if (node->type == GUMBO_NODE_DOCUMENT) children = &node->v.document.children;
    if (children == nullptr) continue;
    for (unsigned i = children->length; i > 0; --i) {
      stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
}

bool isTextNode(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

/// The visible text below `node`, with a space between text nodes so that
/// words of separate blocks stay apart; images count by their alt text.
std::string visibleText(const GumboNode* node) {
  std::string raw;
  walk(node, [&](const GumboNode* n) {
    if (isHidden(n)) return false;
    if (isTextNode(n)) {
      raw += n->v.text.text;
      raw += ' ';
    } else if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_IMG) {
      if (const GumboAttribute* alt = gumbo_get_attribute(&n->v.element.attributes, "alt")) {
        raw += alt->value;
        raw += ' ';
      }
    }
    return true;
  });
  return collapseSpace(raw);
}

/// An href as a browser reads it: surrounding white space dropped, tabs and
/// line breaks inside removed.
std::string cleanHref(std::string_view href) {
  std::string out;
  for (char c : href) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  const auto first = out.find_first_not_of(" \f");
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(" \f");
  return out.substr(first, last - first + 1);
}

/// http(s) URLs of plain text: from the scheme to white space or a
/// character that cannot end a URL in prose; closing punctuation at the end
/// is the sentence's, unless a bracket closes one opened inside the URL.
std::vector<std::pair<std::size_t, std::size_t>> textURLs(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t i = 0;
  while (i < text.size()) {
    if ((text[i] != 'h' && text[i] != 'H') || !startsWithHTTP(text.substr(i)) ||
        (i > 0 && isAlnum(static_cast<unsigned char>(text[i - 1])))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[end]);
      if (isSpace(c) || c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '`') break;
      ++end;
    }
    const std::string_view pairs[] = {"()", "[]", "{}"};
    std::ptrdiff_t balance[3];  // closing minus opening brackets of each kind
    for (int k = 0; k < 3; ++k) {
      const std::string_view url = text.substr(i, end - i);
      balance[k] = std::count(url.begin(), url.end(), pairs[k][1]) -
                   std::count(url.begin(), url.end(), pairs[k][0]);
    }
    for (;;) {
      const char last = text[end - 1];
      if (std::string_view(".,;:!?'*").find(last) != std::string_view::npos) {
        --end;
        continue;
      }
      bool trimmed = false;
      for (int k = 0; k < 3; ++k) {
        if (last == pairs[k][1] && balance[k] > 0) {
          --balance[k];
          --end;
          trimmed = true;
        }
      }
      if (!trimmed) break;
    }
    const std::size_t schemeEnd = text.substr(i, end - i).find("://") + 3;
    if (end > i + schemeEnd) spans.emplace_back(i, end);
    i = std::max(end, i + 1);
  }
  return spans;
}

// --- the one-time code ----------------------------------------------------

struct Candidate {
  std::string code;
  std::size_t begin = 0, end = 0;
  bool plausible = false;  ///< good enough without a keyword next to it
};

bool isYear(std::string_view code) {
  return code.size() == 4 && (code.substr(0, 2) == "19" || code.substr(0, 2) == "20") &&
         std::all_of(code.begin(), code.end(), [](unsigned char c) { return isDigit(c); });
}

/// Whether the characters around [begin, end) make the run part of something
/// larger than a code: a date, time, price, version, phone number, address
/// or identifier in a path.
bool embedded(std::string_view s, std::size_t begin, std::size_t end) {
  auto at = [&](std::size_t i) -> unsigned char { return i < s.size() ? s[i] : ' '; };
  const unsigned char before = begin > 0 ? at(begin - 1) : ' ';
  const unsigned char before2 = begin > 1 ? at(begin - 2) : ' ';
  const unsigned char after = at(end), after2 = at(end + 1);
  if (std::string_view("$#+").find(static_cast<char>(before)) != std::string_view::npos) return true;
  // "€" and "£" in UTF-8
  if (begin >= 3 && s.substr(begin - 3, 3) == "\xE2\x82\xAC") return true;
  if (begin >= 2 && s.substr(begin - 2, 2) == "\xC2\xA3") return true;
  if (after == '%') return true;
  for (auto [sep, other] : {std::pair{before, before2}, std::pair{after, after2}}) {
    if ((sep == '.' || sep == ',' || sep == ':') && isDigit(other)) return true;
    if (std::string_view("/-_@=&?\\").find(static_cast<char>(sep)) != std::string_view::npos &&
        isAlnum(other)) {
      return true;
    }
  }
  return false;
}

/// Runs of 4 to 10 letters and digits with at least one digit, and codes
/// written in equal groups ("123 456", "123-456"), joined.
std::vector<Candidate> candidates(std::string_view s) {
  struct Token {
    std::size_t begin, end;
  };
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < s.size();) {
    if (!isAlnum(static_cast<unsigned char>(s[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && isAlnum(static_cast<unsigned char>(s[j]))) ++j;
    tokens.push_back({i, j});
    i = j;
  }
  auto allDigits = [&](const Token& t) {
    return std::all_of(s.begin() + t.begin, s.begin() + t.end,
                       [](unsigned char c) { return isDigit(c); });
  };
  std::vector<Candidate> out;
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const Token& first = tokens[t];
    const std::size_t len = first.end - first.begin;
    // Groups: same length, digits only, one space or hyphen between.
    std::size_t last = t;
    if (len >= 2 && len <= 5 && allDigits(first)) {
      while (last + 1 < tokens.size() && last - t < 3) {
        const Token& next = tokens[last + 1];
        const bool adjacent = next.begin == tokens[last].end + 1 &&
                              (s[tokens[last].end] == ' ' || s[tokens[last].end] == '-');
        if (!adjacent || next.end - next.begin != len || !allDigits(next)) break;
        ++last;
      }
      const std::size_t total = len * (last - t + 1);
      if (last > t && (total < 4 || total > 10)) last = t;
    }
    Candidate c;
    c.begin = first.begin;
    c.end = tokens[last].end;
    for (std::size_t g = t; g <= last; ++g) {
      c.code.append(s.substr(tokens[g].begin, tokens[g].end - tokens[g].begin));
    }
    if (last > t) {
      if (!embedded(s, c.begin, c.end)) {
        c.plausible = true;
        out.push_back(c);
        t = last;
        continue;
      }
      c.code.assign(s.substr(first.begin, len));
      c.end = first.end;
    }
    if (c.code.size() < 4 || c.code.size() > 10) continue;
    const bool digit = std::any_of(c.code.begin(), c.code.end(), [](unsigned char ch) { return isDigit(ch); });
    const bool lower = std::any_of(c.code.begin(), c.code.end(),
                                   [](unsigned char ch) { return ch >= 'a' && ch <= 'z'; });
    if (!digit || embedded(s, c.begin, c.end)) continue;
    c.plausible = !lower && !isYear(c.code);
    out.push_back(c);
  }
  return out;
}

/// `s` with its URLs blanked, so that no code is read out of a link.
std::string withoutURLs(std::string_view s) {
  std::string out(s);
  for (auto [begin, end] : textURLs(s)) std::fill(out.begin() + begin, out.begin() + end, ' ');
  return out;
}

const RE2& keywords() {
  static const RE2 re(
      R"((?i)\b(code|codes|otp|pin|passcode|verification|verify|one[- ]?time|2fa|mfa)\b)");
  return re;
}

/// The candidate closest to a keyword (after it preferred to before it), or
/// nothing when no candidate is near one.
std::optional<std::string> nearKeyword(std::string_view s, const std::vector<Candidate>& found) {
  constexpr std::size_t kWindow = 80;
  std::vector<std::pair<std::size_t, std::size_t>> words;
  re2::StringPiece input(s.data(), s.size()), word;
  while (RE2::FindAndConsume(&input, keywords(), &word)) {
    const std::size_t begin = static_cast<std::size_t>(word.data() - s.data());
    words.emplace_back(begin, begin + word.size());
  }
  std::optional<std::string> best;
  std::size_t bestScore = std::numeric_limits<std::size_t>::max();
  for (const Candidate& c : found) {
    // The nearest keyword ending at or before the candidate, and the
    // nearest one starting after it.
    auto after = std::lower_bound(words.begin(), words.end(), c.end,
                                  [](const auto& w, std::size_t pos) { return w.first < pos; });
    std::size_t score = std::numeric_limits<std::size_t>::max();
    if (after != words.end() && after->first - c.end <= kWindow / 2) {
      score = (after->first - c.end) * 2 + 1;
    }
    if (after != words.begin()) {
      const auto& before = *std::prev(after);
      if (before.second <= c.begin && c.begin - before.second <= kWindow) {
        score = std::min(score, c.begin - before.second);
      }
    }
    if (score == std::numeric_limits<std::size_t>::max()) continue;
    if (!c.plausible) score += 1000;  // a year or a lower-case word only when nothing better
    if (score < bestScore) {
      bestScore = score;
      best = c.code;
    }
  }
  return best;
}

}  // namespace

std::vector<Link> extractLinks(std::string_view html, std::string_view text) {
  std::vector<Link> links;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string url, std::string label, const char* source) {
    if (!startsWithHTTP(url) || !seen.insert(url).second) return;
    links.push_back({std::move(url), std::move(label), source});
  };
  if (!html.empty()) {
    Document doc(html);
    if (doc.root() != nullptr) walk(doc.root(), [&](const GumboNode* n) {
      if (isHidden(n)) return false;
      if (n->type != GUMBO_NODE_ELEMENT) return true;
      const GumboTag tag = n->v.element.tag;
      if (tag != GUMBO_TAG_A && tag != GUMBO_TAG_AREA) return true;
      const GumboAttribute* href = gumbo_get_attribute(&n->v.element.attributes, "href");
      if (href == nullptr) return true;
      std::string label = visibleText(n);
      if (label.empty() && tag == GUMBO_TAG_AREA) {
        if (const GumboAttribute* alt = gumbo_get_attribute(&n->v.element.attributes, "alt")) {
          label = collapseSpace(alt->value);
        }
      }
      add(cleanHref(href->value), std::move(label), "html");
      return true;
    });
  }
  for (auto [begin, end] : textURLs(text)) {
    add(std::string(text.substr(begin, end - begin)), "", "text");
  }
  return links;
}

Error checkPattern(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPatternMaxMem);
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return Error("invalid --pattern: " + re.error());
  return {};
}

Expected<std::string> extractCode(std::string_view subject, std::string_view text,
                                  std::string_view html, std::string_view pattern) {
  std::string htmlText;
  if (!html.empty()) {
    Document doc(html);
    if (doc.root() != nullptr) htmlText = visibleText(doc.root());
  }
  const std::string_view sources[] = {subject, text, htmlText};

  if (!pattern.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kPatternMaxMem);
    const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re.ok()) return Error("invalid --pattern: " + re.error());
    const int group = re.NumberOfCapturingGroups() > 0 ? 1 : 0;
    re2::StringPiece match[2];
    for (std::string_view s : sources) {
      if (re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, match,
                   group + 1) &&
          !match[group].empty()) {
        return std::string(match[group].data(), match[group].size());
      }
    }
    return Error(kNoCode);
  }

  std::vector<std::string> cleaned;
  std::vector<std::vector<Candidate>> found;
  for (std::string_view s : sources) {
    cleaned.push_back(withoutURLs(s));
    found.push_back(candidates(cleaned.back()));
  }
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    if (auto code = nearKeyword(cleaned[i], found[i])) return *code;
  }
  // Without a word announcing it, a short number is more often a price, a
  // house number or a count than a code.
  for (const auto& list : found) {
    for (const Candidate& c : list) {
      if (c.plausible && c.code.size() >= 5) return c.code;
    }
  }
  return Error(kNoCode);
}

std::string linksJSON(const std::vector<Link>& links) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Link& l : links) {
    list.push_back({{"url", l.url}, {"text", l.text}, {"source", l.source}});
  }
  const nlohmann::ordered_json doc = {{"links", std::move(list)}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string codeJSON(const std::string& code) {
  const nlohmann::ordered_json doc = {{"code", code}};
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace yav::cli
