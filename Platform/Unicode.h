#pragma once
// Unicode text helpers on ICU. All strings are UTF-8; invalid sequences are replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

namespace murmory::platform::unicode {

// Number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);
// The first `maxCharacters` user-perceived characters.
std::string prefixCharacters(std::string_view text, std::size_t maxCharacters);
// The user-perceived characters of the text, in order.
std::vector<std::string> characters(std::string_view text);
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
// Where a case- and diacritic-blind match of `prefix` at the start of `text` ends, as a UTF-8 byte
// offset in the (sanitised) text and on a character boundary; none when the text does not start
// so. Folding may change lengths (ß and ss, ligatures): the cut is where the match ends, never
// the prefix's own length.
std::optional<std::size_t> foldedPrefixEnd(std::string_view text, std::string_view prefix);
// The comparisons with which texts shown by other applications are matched, without a locale and
// blind to case and diacritics: whole-text equality, a part found anywhere, a start. An empty part
// or prefix is never found.
bool foldedEquals(std::string_view a, std::string_view b);
bool foldedContains(std::string_view text, std::string_view part);
bool foldedStartsWith(std::string_view text, std::string_view prefix);
std::string normalizeNFC(std::string_view text);
std::string normalizeNFD(std::string_view text);

// Removes whitespace and newlines (Unicode White_Space) at both ends.
std::string trim(std::string_view text);
// A number written in ASCII digits alone (no sign, space or other digits), within 64 bits.
std::optional<std::int64_t> asciiDecimal(std::string_view text);
// Replaces invalid UTF-8 with U+FFFD.
std::string sanitizeUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);
// The text of a name the file system gives as bytes: the bytes as UTF-8 when they are UTF-8, else
// as Latin-1 (as archives and older systems write names), else with what is not UTF-8 replaced by
// U+FFFD. Bytes that would be C1 controls in Latin-1 (0x80-0x9F) are taken for no Latin-1 name.
std::string fileNameText(std::string_view bytes);

// Character categories of a code point.
bool isLetter(char32_t c);
bool isAlphabetic(char32_t c);   // the Alphabetic property (letters, and marks and numbers that act as letters)
bool isDigit(char32_t c);        // decimal digit (Nd)
bool isNumeric(char32_t c);      // any number (N: Nd, Nl, No)
bool isUppercaseLetter(char32_t c);  // Lu
bool isAlphanumeric(char32_t c); // letters, marks and digits
bool isWhitespace(char32_t c);   // White_Space, newlines included
bool isNewline(char32_t c);
bool isPunctuation(char32_t c);
bool isSymbol(char32_t c);
bool isControl(char32_t c);      // Cc, and Cf format characters
bool isPrivateUse(char32_t c);   // Co: the private-use areas of every plane
// A letter of a script written without spaces between its words (Han, Hiragana, Katakana, Thai,
// Lao, Khmer, Myanmar, Tibetan): its neighbours do not make one word with it.
bool isOfScriptWithoutSpaces(char32_t c);

// Outside text (titles, transcripts, model answers, other apps' names) as it may be shown on a
// terminal or a desktop: valid UTF-8 without control, format (direction overrides among them) or
// private-use characters. Line feeds and tabs are kept; in `oneLine` form they, and carriage
// returns, become spaces. Every printer of library or model text goes through it.
enum class TextLines { kept, oneLine };
std::string displayableText(std::string_view text, TextLines lines = TextLines::kept);
// Whether `text` holds a control character (Cc: C0, DEL and C1; the line feed and tab included).
bool hasControlCharacter(std::string_view text);

std::u32string toCodePoints(std::string_view text);
std::string fromCodePoints(std::u32string_view codePoints);

}  // namespace murmory::platform::unicode
