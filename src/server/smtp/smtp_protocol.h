#pragma once
/// The parts of the SMTP dialogue that need no socket: splitting command
/// lines, parsing MAIL and RCPT arguments, and receiving DATA (end marker,
/// dot-unstuffing, size limit). Kept apart so that hostile input can be
/// tested byte by byte.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "server/smtp/smtp_server.h"

namespace yav::server {

struct SmtpCommand {
  std::string verb;  ///< upper-cased
  std::string arg;   ///< the rest after the first space, trailing blanks removed
};

/// Splits one command line (without its line end) into verb and argument.
SmtpCommand splitSmtpCommand(std::string_view line);

struct SmtpMailFrom {
  std::string from;           ///< the reverse path without angle brackets, "" for <>
  std::int64_t size = 0;      ///< SIZE=, 0 when not given
  bool smtputf8 = false;      ///< SMTPUTF8 was declared: the transaction may use UTF-8 addresses
};

/// Parses MAIL's argument ("FROM:<path> [SIZE=n] [BODY=...] [SMTPUTF8]").
/// On failure the reply to send: 501 5.5.4 bad syntax, 501 5.1.7 bad
/// address, 553 5.6.7 a non-ASCII address without SMTPUTF8, 555 5.5.4
/// unknown parameter, 552 5.3.4 SIZE above `max_size`.
std::variant<SmtpMailFrom, SmtpReply> parseMailFrom(std::string_view arg, std::int64_t max_size);

/// Parses RCPT's argument ("TO:<address>"); on failure the reply (501 5.1.3
/// for bad syntax or address, 553 5.6.7 for a non-ASCII address in a
/// transaction that did not declare SMTPUTF8, 555 5.5.4 for any parameter,
/// since none is offered).
std::variant<std::string, SmtpReply> parseRcptTo(std::string_view arg, bool smtputf8);

/// A mailbox "local@domain" as RFC 5321 allows it (dot-string or quoted
/// local part; domain name or address literal). Bytes from 0x80 up must
/// form UTF-8 (RFC 6531) without controls or invisible direction changes;
/// whether the transaction may use them at all is the caller's question.
bool isValidMailbox(std::string_view address);

/// Receives the bytes after DATA's 354. Only CRLF "." CRLF ends the data: a
/// bare LF never starts a line, so a "." after one cannot end the message
/// early and smuggle a second message in. Leading dots of lines are
/// removed; everything else (bare LF, CR, 8-bit bytes) is kept as it came.
/// Once the message grows past the limit nothing more is kept (and what was
/// kept is freed), but the input is still followed to its end marker.
///
/// The memory kept is asked for before it is taken: the buffer starts at
/// `initial_bytes` and grows in steps that `grow` (the server's budget of
/// DATA in flight) must grant; refused, the message is dropped like one too
/// large and overBudget() says so.
class SmtpDataReader {
 public:
  using Grow = std::function<bool(std::int64_t more_bytes)>;
  explicit SmtpDataReader(std::int64_t max_bytes, Grow grow = {}, std::int64_t initial_bytes = 0);

  /// Consumes bytes up to and including the end marker; returns how many
  /// of `in` were consumed (all of them while the marker is still to come).
  std::size_t feed(std::string_view in);
  bool done() const { return state_ == State::kDone; }
  /// True when the message was larger than the limit.
  bool tooLarge() const { return too_large_; }
  /// True when `grow` refused more memory (and the message was not kept).
  bool overBudget() const { return over_budget_; }
  /// Bytes of the message after unstuffing, counting those not kept.
  std::int64_t size() const { return size_; }
  /// The message; empty when it was too large.
  std::string take() { return std::move(body_); }

 private:
  enum class State { kLineStart, kMiddle, kAfterCr, kDotAtStart, kDotCr, kDone };
  void emit(std::string_view bytes);

  std::int64_t max_bytes_;
  Grow grow_;
  State state_ = State::kLineStart;
  std::string body_;
  std::int64_t size_ = 0;
  bool too_large_ = false;
  bool over_budget_ = false;
};

}  // namespace yav::server
