// Word sets and their overlaps, the median, and the code-line test that slide and screen code share.
#include <gtest/gtest.h>

#include "Intelligence/FrameSearch/Slides/SlideClassifier.h"
#include "Intelligence/FrameSearch/Slides/SlideWords.h"

namespace murmory::ai {
namespace {

using Words = SlideWords::WordSet;

TEST(SlideWords, WordsAreLowerCasedRunsOfLettersAndNumbersOfTheMinimumLength) {
  struct Case {
    std::string text;
    std::int64_t minimum;
    Words words;
  };
  const std::vector<Case> cases = {
      {"", 2, {}},
      {"Hello, World! 2024", 2, {"hello", "world", "2024"}},
      {"A b cd", 2, {"cd"}},
      {"A b cd", 1, {"a", "b", "cd"}},
      {"Slide SLIDE slide", 2, {"slide"}},
      {"e-mail don't", 2, {"mail", "don"}},
      {"na\u00EFve caf\u00E9 \u00C9T\u00C9", 2, {"na\u00EFve", "caf\u00E9", "\u00E9t\u00E9"}},
      {"cafe\u0301!", 4, {"cafe\u0301"}},  // a combining accent stays with its letter: four characters
      {"\xFF" "ab", 2, {"ab"}},            // ill-formed bytes split words
      {"ab", 0, {"ab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SlideWords::words(c.text, c.minimum), c.words) << c.text;
}

TEST(SlideWords, OverlapsAndTheirEmptySetCases) {
  struct Case {
    Words a, b;
    double jaccard, kept;
  };
  const std::vector<Case> cases = {
      {{}, {}, 1.0, 1.0},
      {{}, {"a"}, 0.0, 1.0},
      {{"a"}, {}, 0.0, 0.0},
      {{"a", "b"}, {"b", "c"}, 1.0 / 3, 0.5},
      {{"a"}, {"a", "b", "c"}, 1.0 / 3, 1.0},
      {{"a", "b", "c"}, {"a"}, 1.0 / 3, 1.0 / 3},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(SlideWords::jaccard(c.a, c.b), c.jaccard);
    EXPECT_DOUBLE_EQ(SlideWords::jaccard(c.b, c.a), c.jaccard);
    EXPECT_DOUBLE_EQ(SlideWords::keptShare(c.a, c.b), c.kept);
  }
}

TEST(SlideClassifier, MedianOfOddEvenAndEmptyLists) {
  EXPECT_EQ(SlideClassifier::median({3, 1, 2}), 2);
  EXPECT_EQ(SlideClassifier::median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(SlideClassifier::median({}), 0);
  EXPECT_EQ(SlideClassifier::median({7}), 7);
}

TEST(SlideClassifier, CodeLinesByMarkerOrByLeadingKeyword) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"if (x == 1) {", true},
      {"return value", true},
      {"  import os", true},
      {"\timport os", true},
      {"Return value", false},
      {"importance", false},
      {"return", false},  // the keyword needs its space
      {"call()", true},
      {"a -> b", true},
      {"// note", true},
      {"</div>", true},
      {"{\"key\": 1", true},
      {"\"a\", \"b\"", true},
      {"\"quoted\" text", false},
      {"Quarterly roadmap", false},
      {"", false},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(SlideClassifier::looksLikeCode(text), code) << text;
}

}  // namespace
}  // namespace murmory::ai
