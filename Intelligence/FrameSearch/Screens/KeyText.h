#pragma once
// Character-level text helpers shared by the key-screen and key-detail rules. Lengths and
// positions count user-perceived characters (grapheme clusters); white space means the tab and
// the Unicode space separators unless a name says otherwise; lower-casing is the root-locale
// mapping. Plain ASCII text takes fast paths, since recognised screen text mostly is.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::ai::keytext {

// The characters of a text, as views into it (valid UTF-8 expected; see `valid`).
std::vector<std::string_view> characters(std::string_view text);
std::size_t length(std::string_view text);
// The first `n` characters.
std::string prefix(std::string_view text, std::size_t n);
// Ill-formed UTF-8 replaced, so that views and counts agree.
std::string valid(std::string_view text);

std::string lower(std::string_view text);

// The first code point of a character (0 for an empty one).
char32_t firstCodePoint(std::string_view character);
bool isSpace(char32_t c);           // tab or a Unicode space separator
bool isWhitespace(char32_t c);      // Unicode White_Space, line breaks included
bool isLineBreak(char32_t c);       // U+000A..U+000D, U+0085, U+2028, U+2029
bool isLetter(char32_t c);
bool isNumeric(char32_t c);         // any character with a numeric value
bool isUpper(char32_t c);
bool isLower(char32_t c);
bool isHexDigit(char32_t c);        // 0-9 a-f A-F and their full-width forms

// Trims characters whose first code point satisfies `drop` at both ends.
template <class Pred>
std::string_view trimIf(std::string_view text, Pred drop);
std::string_view trimSpaces(std::string_view text);                // tab and space separators
std::string_view trimWhitespaceAndNewlines(std::string_view text);
// Trims any character of `set` (each a whole character) at both ends.
std::string_view trimSet(std::string_view text, const std::vector<std::string_view>& set);

// Splits at one separator character, dropping empty pieces.
std::vector<std::string_view> splitOn(std::string_view text, char separator);
std::vector<std::string_view> splitSpaces(std::string_view text);  // at " ", empty dropped
std::vector<std::string_view> splitWhitespace(std::string_view text);  // at White_Space, empty dropped
// Splits at line-break characters, keeping empty pieces.
std::vector<std::string_view> splitLineBreaks(std::string_view text);

std::string joined(const std::vector<std::string>& parts, std::string_view separator);
std::string joined(const std::vector<std::string_view>& parts, std::string_view separator);

bool contains(std::string_view text, std::string_view part);
bool startsWith(std::string_view text, std::string_view part);
bool endsWith(std::string_view text, std::string_view part);
std::string replacedAll(std::string_view text, std::string_view from, std::string_view to);

// ---- implementation of the template ----
template <class Pred>
std::string_view trimIf(std::string_view text, Pred drop) {
  auto chars = characters(text);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && drop(firstCodePoint(chars[begin]))) ++begin;
  while (end > begin && drop(firstCodePoint(chars[end - 1]))) --end;
  if (begin == end) return text.substr(0, 0);
  const std::size_t from = static_cast<std::size_t>(chars[begin].data() - text.data());
  const std::size_t to = static_cast<std::size_t>(chars[end - 1].data() + chars[end - 1].size() - text.data());
  return text.substr(from, to - from);
}

}  // namespace murmory::ai::keytext
