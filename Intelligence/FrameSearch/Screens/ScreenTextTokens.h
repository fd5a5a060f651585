#pragma once
// The words and the high-value tokens (IDs, commands, addresses, error phrases) of screen text.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/IcuRegex.h"

namespace murmory::ai {

struct ScreenWords {
  // Lower-cased words that keep the joiners "-_.@" inside them; at least `minimumLength` characters.
  static std::set<std::string> tokens(std::string_view text, std::int64_t minimumLength);
};

struct ScreenTextTokens {
  struct Token {
    enum class Kind { guid, command, email, url, domain, error };
    Kind kind = Kind::guid;
    std::string text;
    bool operator==(const Token&) const = default;
    auto operator<=>(const Token&) const = default;
  };

  static const platform::IcuRegex& guid();
  static const platform::IcuRegex& command();
  static const platform::IcuRegex& email();
  static const platform::IcuRegex& url();
  static const platform::IcuRegex& domain();

  // Every non-overlapping match over the whole text, in order, duplicates kept.
  static std::vector<std::string> matches(const platform::IcuRegex& expression, std::string_view text);
  static std::set<Token> highValueTokens(std::string_view text, const std::vector<std::string>& errorPhrases);
  static bool isWebAddress(std::string_view line);
};

}  // namespace murmory::ai
