// The service's SMTP command parsing and DATA reception on any bytes. The
// input's lines are commands (MAIL and RCPT arguments parsed too), and the
// whole input is fed to the DATA reader in pieces: the end marker is found
// however the bytes are split, and nothing past it is consumed.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/ascii.h"
#include "fuzz/fuzz_check.h"
#include "server/smtp/smtp_protocol.h"

using namespace yav::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  for (std::size_t start = 0; start <= in.size();) {
    std::size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    std::string_view line = in.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const SmtpCommand cmd = splitSmtpCommand(line);
    const auto mail = parseMailFrom(cmd.arg, 1000);
    if (const auto* from = std::get_if<SmtpMailFrom>(&mail)) {
      FUZZ_CHECK(from->size >= 0 && from->size <= 1000);
      FUZZ_CHECK(from->from.empty() || isValidMailbox(from->from));
      for (char c : from->from) FUZZ_CHECK(from->smtputf8 || static_cast<unsigned char>(c) < 0x80);
    }
    const bool smtputf8 = (in.size() & 1) != 0;
    const auto rcpt = parseRcptTo(cmd.arg, smtputf8);
    if (const auto* to = std::get_if<std::string>(&rcpt)) {
      for (char c : *to) FUZZ_CHECK(smtputf8 || static_cast<unsigned char>(c) < 0x80);
      // "<Postmaster>" without a domain is accepted as the standard asks.
      FUZZ_CHECK(isValidMailbox(*to) || yav::asciiUpper(*to) == "POSTMASTER");
    }
    start = end + 1;
  }

  // The same bytes at once and in pieces of 1 to 7 bytes agree.
  SmtpDataReader whole(64);
  const std::size_t used = whole.feed(in);
  SmtpDataReader pieces(64);
  std::size_t fed = 0;
  for (std::size_t i = 0; i < in.size() && !pieces.done(); ++i) {
    const std::size_t n = std::min<std::size_t>(1 + i % 7, in.size() - fed);
    fed += pieces.feed(in.substr(fed, n));
    if (fed >= in.size()) break;
  }
  FUZZ_CHECK(whole.done() == pieces.done());
  if (whole.done()) FUZZ_CHECK(used == fed);
  FUZZ_CHECK(whole.size() == pieces.size() && whole.tooLarge() == pieces.tooLarge());
  FUZZ_CHECK(whole.take() == pieces.take());
  return 0;
}
