#pragma once
// Unicode text helpers on ICU. All strings are UTF-8; invalid sequences are replaced by U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::platform::unicode {

// Number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);
// The first `maxCharacters` user-perceived characters.
std::string prefixCharacters(std::string_view text, std::size_t maxCharacters);
// The byte offsets at which the characters of valid UTF-8 `text` begin, then its size: one more
// entry than there are characters (an empty text gives {0}). Call it on text made valid first.
std::vector<std::size_t> characterBoundaries(std::string_view text);
// The longest prefix of at most `maxBytes` UTF-8 bytes that ends on a character boundary.
std::string prefixBytes(std::string_view text, std::size_t maxBytes);

// Locale-independent case folding, and case plus accent folding (for comparisons and search keys).
std::string foldCase(std::string_view text);
std::string foldCaseAndDiacritics(std::string_view text);
std::string lowercased(std::string_view text);  // root-locale lower case
std::string uppercased(std::string_view text);
std::string normalizeNFC(std::string_view text);
std::string normalizeNFD(std::string_view text);

// Removes whitespace and newlines (Unicode White_Space) at both ends.
std::string trim(std::string_view text);
// Replaces invalid UTF-8 with U+FFFD.
std::string sanitizeUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

// Character categories of a code point.
bool isLetter(char32_t c);
bool isDigit(char32_t c);        // decimal digit (Nd)
bool isAlphanumeric(char32_t c); // letters, marks and digits
bool isWhitespace(char32_t c);   // White_Space, newlines included
bool isNewline(char32_t c);
bool isPunctuation(char32_t c);
bool isSymbol(char32_t c);
bool isControl(char32_t c);      // Cc, and Cf format characters

std::u32string toCodePoints(std::string_view text);
std::string fromCodePoints(std::u32string_view codePoints);

}  // namespace murmory::platform::unicode
