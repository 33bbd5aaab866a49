#include "server/smtp/smtp_protocol.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "server/common/log_text.h"

namespace yav::server {
namespace {

bool eightBit(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool atext(char c) {
  return alnum(c) || eightBit(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool validDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.front() == '[') {
    // Address literal: printable characters without brackets or backslash.
    if (d.size() < 3 || d.back() != ']') return false;
    for (char c : d.substr(1, d.size() - 2)) {
      if (c <= ' ' || c > '~' || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  std::size_t label = 0;
  for (std::size_t i = 0; i <= d.size(); ++i) {
    if (i == d.size() || d[i] == '.') {
      if (label == 0 || label > 63) return false;
      label = 0;
    } else if (alnum(d[i]) || eightBit(d[i]) || d[i] == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return true;
}

bool validLocalPart(std::string_view l) {
  if (l.empty()) return false;
  if (l.front() == '"') {
    if (l.size() < 2 || l.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < l.size(); ++i) {
      char c = l[i];
      if (c == '\\') {
        ++i;
        if (i + 1 >= l.size() || (l[i] < ' ' && !eightBit(l[i])) || l[i] == 0x7f) return false;
      } else if (c == '"' || (c < ' ' && !eightBit(c)) || c == 0x7f) {
        return false;
      }
    }
    return true;
  }
  // Dot-string; runs of dots are tolerated since real senders use them.
  for (char c : l) {
    if (!atext(c) && c != '.') return false;
  }
  return true;
}

/// The position of the '>' closing a path that starts at s[0] == '<',
/// skipping quoted strings; npos when there is none.
std::size_t closingBracket(std::string_view s) {
  bool quoted = false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

SmtpReply reply(int code, std::string text) { return SmtpReply{code, std::move(text)}; }

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (eightBit(c)) return false;
  }
  return true;
}

/// Bytes from 0x80 up are UTF-8 and none of them a C1 control, a line
/// separator or a direction change: such an address serves no mailbox and
/// only misleads whoever reads it.
bool cleanUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8Sequence(s, i, cp);
    if (n == 0 || deceptiveCodePoint(cp)) return false;
    i += n;
  }
  return true;
}

const SmtpReply kNeedsSmtpUtf8{553, "5.6.7 Non-ASCII address requires SMTPUTF8"};

struct PathAndParams {
  std::string path;  // without brackets and without a source route
  std::vector<std::string_view> params;
};

/// Splits "KEYWORD:<path> params" after checking the keyword; nullopt when
/// the shape is wrong.
std::optional<PathAndParams> splitPath(std::string_view arg, std::string_view keyword) {
  if (!startsWithIgnoreCase(arg, keyword)) return std::nullopt;
  arg.remove_prefix(keyword.size());
  while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);  // "FROM: <a@b>" is common
  if (arg.empty() || arg.front() != '<') return std::nullopt;
  std::size_t close = closingBracket(arg);
  if (close == std::string_view::npos) return std::nullopt;
  PathAndParams out;
  std::string_view path = arg.substr(1, close - 1);
  if (!path.empty() && path.front() == '@') {
    // An obsolete source route ("@a,@b:user@c") is ignored.
    std::size_t colon = path.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
  out.path = std::string(path);
  std::string_view rest = arg.substr(close + 1);
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  while (!rest.empty()) {
    std::size_t b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    std::size_t e = rest.find(' ');
    out.params.push_back(rest.substr(0, e));
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  }
  return out;
}

}  // namespace

SmtpCommand splitSmtpCommand(std::string_view line) {
  SmtpCommand cmd;
  std::size_t sp = line.find(' ');
  cmd.verb = asciiUpper(line.substr(0, sp));
  if (sp != std::string_view::npos) {
    std::string_view arg = line.substr(sp + 1);
    while (!arg.empty() && (arg.back() == ' ' || arg.back() == '\t')) arg.remove_suffix(1);
    cmd.arg = std::string(arg);
  }
  return cmd;
}

bool isValidMailbox(std::string_view address) {
  bool quoted = false;
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (quoted && address[i] == '\\') {
      ++i;
    } else if (address[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && address[i] == '@') {
      at = i;  // the last '@' outside quotes separates the domain
    }
  }
  if (quoted || at == std::string_view::npos || !cleanUtf8(address)) return false;
  return validLocalPart(address.substr(0, at)) && validDomain(address.substr(at + 1));
}

std::variant<SmtpMailFrom, SmtpReply> parseMailFrom(std::string_view arg, std::int64_t max_size) {
  std::optional<PathAndParams> parsed = splitPath(arg, "FROM:");
  if (!parsed) return reply(501, "5.5.4 Syntax: MAIL FROM:<address>");
  SmtpMailFrom out;
  if (!parsed->path.empty() && !isValidMailbox(parsed->path)) {
    return reply(501, "5.1.7 Bad sender address syntax");
  }
  out.from = std::move(parsed->path);
  for (std::string_view p : parsed->params) {
    std::size_t eq = p.find('=');
    std::string key = asciiUpper(p.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1);
    bool has_value = eq != std::string_view::npos;
    if (key == "SIZE") {
      if (!has_value || value.empty() || value.size() > 18) return reply(501, "5.5.4 Bad SIZE parameter");
      std::int64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return reply(501, "5.5.4 Bad SIZE parameter");
        n = n * 10 + (c - '0');
      }
      if (n > max_size) return reply(552, "5.3.4 Message size exceeds fixed limit");
      out.size = n;
    } else if (key == "BODY") {
      std::string body = asciiUpper(value);
      if (body != "7BIT" && body != "8BITMIME") return reply(501, "5.5.4 Bad BODY parameter");
    } else if (key == "SMTPUTF8") {
      if (has_value) return reply(501, "5.5.4 SMTPUTF8 takes no value");
      out.smtputf8 = true;
    } else {
      return reply(555, "5.5.4 Unsupported parameter " + key);
    }
  }
  if (!out.smtputf8 && !isAscii(out.from)) return kNeedsSmtpUtf8;
  return out;
}

std::variant<std::string, SmtpReply> parseRcptTo(std::string_view arg, bool smtputf8) {
  std::optional<PathAndParams> parsed = splitPath(arg, "TO:");
  if (!parsed) return reply(501, "5.1.3 Syntax: RCPT TO:<address>");
  if (!parsed->params.empty()) return reply(555, "5.5.4 Unsupported parameter");
  // "<Postmaster>" without a domain must be accepted for the local domain.
  if (asciiUpper(parsed->path) != "POSTMASTER" && !isValidMailbox(parsed->path)) {
    return reply(501, "5.1.3 Bad recipient address syntax");
  }
  if (!smtputf8 && !isAscii(parsed->path)) return kNeedsSmtpUtf8;
  return std::move(parsed->path);
}

SmtpDataReader::SmtpDataReader(std::int64_t max_bytes, Grow grow, std::int64_t initial_bytes)
    : max_bytes_(max_bytes), grow_(std::move(grow)) {
  if (initial_bytes > 0) body_.reserve(static_cast<std::size_t>(std::min(initial_bytes, max_bytes_)));
}

void SmtpDataReader::emit(std::string_view bytes) {
  size_ += static_cast<std::int64_t>(bytes.size());
  if (too_large_ || over_budget_) return;
  if (size_ > max_bytes_) {
    too_large_ = true;
    std::string().swap(body_);  // free what was kept
    return;
  }
  const std::size_t need = body_.size() + bytes.size();
  if (need > body_.capacity()) {
    // Doubling keeps appends linear; never beyond the message limit, which
    // the body cannot outgrow.
    constexpr std::size_t kMinStep = 64 * 1024;
    const std::size_t want = std::min(std::max({need, body_.capacity() * 2, kMinStep}),
                                      static_cast<std::size_t>(max_bytes_));
    if (grow_ && !grow_(static_cast<std::int64_t>(want - body_.capacity()))) {
      over_budget_ = true;
      std::string().swap(body_);
      return;
    }
    // A new buffer of exactly that size (growing in place may round the
    // capacity up to twice the old one, beyond what was granted).
    std::string bigger;
    bigger.reserve(want);
    bigger.append(body_);
    body_.swap(bigger);
  }
  body_.append(bytes);
}

std::size_t SmtpDataReader::feed(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size() && state_ != State::kDone) {
    char c = in[i];
    switch (state_) {
      case State::kLineStart:
        if (c == '.') {
          state_ = State::kDotAtStart;
          ++i;
          continue;
        }
        state_ = State::kMiddle;
        continue;  // handle c as any other byte
      case State::kMiddle: {
        // Everything up to and including the next CR is plain data.
        std::size_t cr = in.find('\r', i);
        std::size_t end = cr == std::string_view::npos ? in.size() : cr + 1;
        emit(in.substr(i, end - i));
        i = end;
        if (cr != std::string_view::npos) state_ = State::kAfterCr;
        continue;
      }
      case State::kAfterCr:
        if (c == '\n') {
          emit("\n");
          state_ = State::kLineStart;
          ++i;
        } else {
          state_ = State::kMiddle;  // CR not followed by LF: plain data
        }
        continue;
      case State::kDotAtStart:
        if (c == '\r') {
          state_ = State::kDotCr;
          ++i;
        } else {
          state_ = State::kMiddle;  // the leading dot is dropped
        }
        continue;
      case State::kDotCr:
        if (c == '\n') {
          state_ = State::kDone;
          ++i;
        } else {
          // "." CR and something else: the dot is dropped, the CR kept.
          emit("\r");
          state_ = State::kAfterCr;
        }
        continue;
      case State::kDone:
        break;
    }
  }
  return i;
}

}  // namespace yav::server
