#pragma once
// What the hosted-model mask reads a value's parts from besides their own characters: the words
// with which people and speech recognition say digits, numbers, letters and marks (the number
// words of English, German, French, Spanish, Italian, Portuguese and Dutch made at start from ICU's
// spellout rules, the rest from a table), the numerals of Chinese and Japanese, and the escapes
// that spell one character in a text (percent, "\u002d", "\x2d", "=2D", "&#45;", and each of them
// escaped once more). Data and its lookup only: the mask's walk (HostedModelMask.cpp) decides what
// a reading does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace murmory::ai::maskreadings {

enum class Said : std::uint8_t {
  digit,        // `value` 0-9
  teen,         // `value` 10-19
  tens,         // `value` × 10; a digit may follow ("forty-seven")
  tensTeen,     // `value` × 10; a teen may follow too (French "soixante-dix")
  score,        // twenty, and eighty after a four (French "quatre-vingts")
  number,       // a number below 100 as one word (German "einundzwanzig"): `value`
  hundred,      // `value` × 100 ("hundred" 1, Spanish "doscientos" 2); a number below 100 may follow
  thousand,     // multiplies what came before by 1000 ("thousand", "mille")
  repeated,     // what follows said `value` times ("double seven", "triple a")
  conjunction,  // between a number's parts ("and", "und", "et", "y")
  mark,         // a mark between a value's parts ("dash", "Punkt"): read as nothing
  letter,       // a letter said: `value` is the letter ("zulu", "zed", "aitch")
  caseWord,     // said before a letter ("capital", "upper case", "small"): read as nothing
  asIn,         // "Z as in zebra", "Z wie Zeppelin": the word, "in" and the next word read as nothing
  homophone,    // a word that sounds like digit `value` ("to", "for"): read so only between other parts
  filler,       // a hesitation ("um") or a spelling aid ("letter", "then") between parts: read as nothing
  article,      // "the", "la", "der": read as nothing before a spelling aid ("the letter Z")
};

struct SaidWord {
  std::string_view word;  // lower case ASCII letters: accents dropped, "ß" as "ss"
  Said kind;
  std::uint16_t value;
};

// Every reading of one word, adjacent (a word may have several: "oh" is 0 and o).
std::span<const SaidWord> saidWords(std::string_view word);
// What the tables say of the word that begins at `at` in `text`, told in one pass down a trie of
// their words over its letters, lower case ASCII: whether it may say anything at all (not where its
// letters leave every word of the tables before any number word has begun it); and, `known` where
// those letters are the whole word, its readings, whether a number word begins it, and where it
// ends.
struct SaidWordLead {
  bool may;
  bool known;
  bool numberBegun;
  std::span<const SaidWord> said;
  std::size_t end = 0;
};
SaidWordLead saidWordAt(std::string_view text, std::size_t at);
// A word written as number words joined without spaces ("viertausendsiebenhundertelf",
// "quattromilasettecentoundici"): the readings of each piece in order, or none (0) where it is not
// made of them wholly. At most `pieces.size()` pieces.
std::size_t joinedNumberWords(std::string_view word, std::span<std::span<const SaidWord>> pieces);
// Whether `word` may be one (it begins as a number word of the tables does), told cheaply: most
// words of a text are not.
bool mayBeJoinedNumberWords(std::string_view word);

// A numeral of Chinese and Japanese: a digit (〇 零 一 ... 九, 两), or a unit (十 百 千 万).
struct Numeral {
  bool unit;
  std::uint32_t value;  // the digit, or 10, 100, 1000, 10000
};
std::optional<Numeral> numeral(char32_t c);

// One character spelled as an escape at `at`: a percent-encoded or quoted-printable one (the bytes
// of one UTF-8 character, "%2D", "=2D"), a JSON or C "\uXXXX" (a surrogate pair as one) or "\x2d",
// an HTML character reference by number, with or without its ";", or by one of the names a value's
// marks are spelled with ("&#45;", "&#x2D", "&hyphen;"); and an escape of the escape's own first
// character ("%252D", "&amp;#45;").
struct Escape {
  char32_t c;
  std::size_t length;  // bytes of the escape
};
std::optional<Escape> escapeAt(std::string_view text, std::size_t at);

}  // namespace murmory::ai::maskreadings
