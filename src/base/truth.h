#pragma once
/// Truth values written as words. Each reader's words are part of what its
/// users were promised, so the lists differ and are kept side by side here:
/// a word is matched exactly, letter case included.

#include <optional>
#include <string_view>

namespace yav {

enum class TruthWords {
  kCommandLine,  ///< 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False: a switch given a value (--yes=false)
  kSettings,     ///< 1, true, yes, on and 0, false, no, off: the service's settings, from its options and environment
  kQuery,        ///< true and false only: the parameters of the service's API
};

/// The value `text` stands for among `words`; nothing for any other text.
std::optional<bool> parseTruth(std::string_view text, TruthWords words);

}  // namespace yav
