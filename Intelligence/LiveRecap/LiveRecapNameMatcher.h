#pragma once
// Finds the user's names in a line of live transcript as whole words, blind to case and accents,
// and keys the sentence up to the mention so that a sentence still being recognized is known again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::ai {

class LiveRecapNameMatcher {
 public:
  struct Match {
    std::string sentenceKey;  // the line's folded words up to and including the mention
    bool operator==(const Match&) const = default;
  };

  LiveRecapNameMatcher() = default;
  // Names whose letters and numbers number fewer than `minimumLength`, and repeats, are left out.
  LiveRecapNameMatcher(const std::vector<std::string>& names, std::int64_t minimumLength);

  // The mention that ends first (the earlier name on a tie).
  std::optional<Match> firstMatch(std::string_view text) const;
  bool matches(std::string_view text) const { return firstMatch(text).has_value(); }
  const std::vector<std::vector<std::string>>& phrases() const { return phrases_; }

  // Folded, lower-cased runs of letters and numbers.
  static std::vector<std::string> words(std::string_view text);

  bool operator==(const LiveRecapNameMatcher&) const = default;

 private:
  std::vector<std::vector<std::string>> phrases_;
};

}  // namespace murmory::ai
