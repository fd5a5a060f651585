#pragma once
// Commands read from shared screens as comparable tokens, and the tests that tell a misread, cut,
// partial or near copy of a command from another command.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::ai {

struct CommandTokens {
  using Tokens = std::vector<std::string>;

  static Tokens tokens(std::string_view command);
  // Levenshtein distance over characters; stops once a whole row exceeds `limit` (a result above
  // the limit only says the distance is larger).
  static std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit);
  static bool sameWord(std::string_view a, std::string_view b, double mismatchShare);
  static bool same(const Tokens& a, const Tokens& b, double mismatchShare);
  static bool isCut(const Tokens& a, const Tokens& of, double mismatchShare);
  static bool isScrap(const Tokens& a, const Tokens& of, double mismatchShare);
  static bool isNearCopy(const Tokens& a, const Tokens& of, double mismatchShare);
};

}  // namespace murmory::ai
