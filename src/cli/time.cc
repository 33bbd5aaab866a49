/*
 * Turns the result of parseRFC3339 into an Error, empty when the text parses.
 */
#include "cli/time.h"

#include <string>

#include "base/rfc3339.h"

namespace yav::cli {

Error checkRFC3339(std::string_view text) {
  if (parseRFC3339(text)) return {};
  return Error("parsing time \"" + std::string(text) + "\": not an RFC 3339 date-time");
}

}  // namespace yav::cli
