/*
 * Runs one table of texts through the three word lists and compares each answer with the column
 * for that list. No row depends on another, so a word can be added by itself, with its three
 * answers.
 */
#include "base/truth.h"

#include <gtest/gtest.h>

namespace yav {
namespace {

// Every word each reader takes, and the near misses that it must not: the
// lists are promises, so none of them widens into another.
TEST(Truth, EachReaderTakesItsOwnWordsExactly) {
  constexpr auto kLine = TruthWords::kCommandLine;
  constexpr auto kSet = TruthWords::kSettings;
  constexpr auto kQuery = TruthWords::kQuery;
  // Each row gives the expected answer per list, with nullopt for a refusal: "yes" is a word of
  // the settings list alone, "True" of the command line alone.
  const struct {
    const char* text;
    std::optional<bool> line, settings, query;
  } cases[] = {
      {"1", true, true, std::nullopt},
      {"0", false, false, std::nullopt},
      {"true", true, true, true},
      {"false", false, false, false},
      {"True", true, std::nullopt, std::nullopt},
      {"False", false, std::nullopt, std::nullopt},
      {"TRUE", true, std::nullopt, std::nullopt},
      {"FALSE", false, std::nullopt, std::nullopt},
      {"t", true, std::nullopt, std::nullopt},
      {"T", true, std::nullopt, std::nullopt},
      {"f", false, std::nullopt, std::nullopt},
      {"F", false, std::nullopt, std::nullopt},
      {"yes", std::nullopt, true, std::nullopt},
      {"on", std::nullopt, true, std::nullopt},
      {"no", std::nullopt, false, std::nullopt},
      {"off", std::nullopt, false, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"tRUE", std::nullopt, std::nullopt, std::nullopt},
      {"YES", std::nullopt, std::nullopt, std::nullopt},
      {"y", std::nullopt, std::nullopt, std::nullopt},
      {"2", std::nullopt, std::nullopt, std::nullopt},
      {"01", std::nullopt, std::nullopt, std::nullopt},
      {" true", std::nullopt, std::nullopt, std::nullopt},
      {"true ", std::nullopt, std::nullopt, std::nullopt},
  };
  // The comparison is between optionals, where an empty one differs from false, so a refused word
  // cannot pass for a no.
  for (const auto& c : cases) {
    EXPECT_EQ(parseTruth(c.text, kLine), c.line) << c.text;
    EXPECT_EQ(parseTruth(c.text, kSet), c.settings) << c.text;
    EXPECT_EQ(parseTruth(c.text, kQuery), c.query) << c.text;
  }
}

}  // namespace
}  // namespace yav
