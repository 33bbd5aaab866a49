/*
 * Looks the text up in the yes and no lists chosen by the caller's TruthWords value.
 */
#include "base/truth.h"

#include <array>

namespace yav {
namespace {

// Holds up to six words a side; shorter lists leave empty views at the end, five a side in kQuery.
struct WordList {
  std::array<std::string_view, 6> yes, no;
};

constexpr WordList kCommandLine{{"1", "t", "T", "TRUE", "true", "True"}, {"0", "f", "F", "FALSE", "false", "False"}};
constexpr WordList kSettings{{"1", "true", "yes", "on"}, {"0", "false", "no", "off"}};
constexpr WordList kQuery{{"true"}, {"false"}};

}  // namespace

std::optional<bool> parseTruth(std::string_view text, TruthWords words) {
  const WordList& list = words == TruthWords::kCommandLine ? kCommandLine
                         : words == TruthWords::kSettings  ? kSettings
                                                           : kQuery;
  if (text.empty()) return std::nullopt;  // the lists' unused places are empty
  // An exact comparison, so "Yes" matches nothing.
  for (std::string_view w : list.yes) {
    if (w == text) return true;
  }
  for (std::string_view w : list.no) {
    if (w == text) return false;
  }
  return std::nullopt;
}

}  // namespace yav
