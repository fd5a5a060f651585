#include "Intelligence/RAG/HostedModelMask.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <deque>
#include <span>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"
#include "Intelligence/RAG/HostedModelMaskReadings.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

constexpr std::array<bool, 128> asciiLetterOrDigit = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return table;
}();

inline bool isLetterOrDigit(UChar32 c) {
  if (c >= 0 && c < 0x80) return asciiLetterOrDigit[static_cast<std::size_t>(c)];
  return c >= 0x80 && (u_isalpha(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0);
}

bool isAsciiLetter(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// MARK: Folding

const icu::Normalizer2& normalizer(bool foldsCase) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      foldsCase ? icu::Normalizer2::getNFKCCasefoldInstance(status) : icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("ICU compatibility normalizer unavailable");
  return *n;
}

icu::UnicodeString normalized(const icu::UnicodeString& text, bool foldsCase) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer(foldsCase).normalize(text, status);
  return U_SUCCESS(status) ? out : text;
}

// The confusable skeleton of Unicode's security mechanisms: each character that looks like
// another, whatever its script, as that one ("Н" of Cyrillic as "H", "Ζ" of Greek as "Z").
// ICU's functions that take a const checker are thread-safe, so one serves every thread.
icu::UnicodeString skeleton(const icu::UnicodeString& text) {
  static const std::unique_ptr<USpoofChecker, void (*)(USpoofChecker*)> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<USpoofChecker, void (*)(USpoofChecker*)> made(uspoof_open(&status), uspoof_close);
    if (U_FAILURE(status) || !made) throw std::runtime_error("ICU confusable skeleton unavailable");
    return made;
  }();
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out;
  uspoof_getSkeletonUnicodeString(checker.get(), 0, text, out, &status);
  return U_SUCCESS(status) ? out : text;
}

// The symbols one letter or digit is compared on: its compatibility form (fullwidth and
// mathematical letters as plain ones), the letters it looks like (before case is folded, for the
// capitals that alone look Latin, and after), case folded ("ß" as "ss"), accents and other marks
// dropped, a digit of any script as its ASCII digit, then the key-detail rules' own folding of
// recognition confusions.
std::u32string foldedAfresh(UChar32 c) {
  icu::UnicodeString forms;
  if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
    forms = icu::UnicodeString(static_cast<UChar32>('0' + u_charDigitValue(c)));
  } else {
    forms = skeleton(normalized(skeleton(normalized(icu::UnicodeString(c), false)), true));
  }
  std::string letters;
  for (int32_t i = 0; i < forms.length();) {
    UChar32 f = forms.char32At(i);
    i += U16_LENGTH(f);
    if (u_charType(f) == U_DECIMAL_DIGIT_NUMBER) f = '0' + u_charDigitValue(f);
    if (U_GET_GC_MASK(f) & U_GC_M_MASK) continue;
    icu::UnicodeString(f).toUTF8String(letters);
  }
  std::u32string symbols;
  const std::string folded = ScreenKeyReveals::fold(letters);
  for (int32_t i = 0; i < static_cast<int32_t>(folded.size());) {
    UChar32 f;
    U8_NEXT(folded.data(), i, static_cast<int32_t>(folded.size()), f);
    if (f >= 0 && isLetterOrDigit(f)) symbols += static_cast<char32_t>(f);
  }
  return symbols;
}

// ASCII from a table made once, the rest asked once per thread and code point.
const std::array<std::u32string, 128>& asciiFolds() {
  static const std::array<std::u32string, 128> ascii = [] {
    std::array<std::u32string, 128> table;
    for (UChar32 c = 0; c < 128; ++c) {
      if (isLetterOrDigit(c)) table[static_cast<std::size_t>(c)] = foldedAfresh(c);
    }
    return table;
  }();
  return ascii;
}

const std::u32string& folded(UChar32 c) {
  if (c < 0x80) return asciiFolds()[static_cast<std::size_t>(c)];
  thread_local std::unordered_map<UChar32, std::u32string> known;
  auto at = known.find(c);
  if (at == known.end()) at = known.emplace(c, foldedAfresh(c)).first;
  return at->second;
}

// MARK: Words said for digits, letters and marks

namespace said = maskreadings;
using maskreadings::Said;
using maskreadings::SaidWord;

// A letter or digit of a text that makes one word with its neighbour: a letter of a script written
// without spaces does not.
inline bool joins(UChar32 c) {
  if (c < 0x80) return c >= 0 && asciiLetterOrDigit[static_cast<std::size_t>(c)];
  return isLetterOrDigit(c) && !platform::unicode::isOfScriptWithoutSpaces(static_cast<char32_t>(c));
}

bool letterOrDigitBefore(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  if (const auto b = static_cast<unsigned char>(text[at - 1]); b < 0x80) return asciiLetterOrDigit[b];
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(text.data(), 0, i, c);
  return joins(c);
}

bool letterOrDigitAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  if (const auto b = static_cast<unsigned char>(text[at]); b < 0x80) return asciiLetterOrDigit[b];
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  return joins(c);
}

// The ASCII letters a letter of a said word is looked up as: case folded, accents dropped ("ü" as
// u, "ß" as ss); none for a letter that has none (another script's).
const std::string& wordLetters(UChar32 c) {
  thread_local std::unordered_map<UChar32, std::string> known;
  auto at = known.find(c);
  if (at != known.end()) return at->second;
  std::string letters;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString forms = normalized(icu::UnicodeString(c), true);
  if (U_SUCCESS(status) && nfd != nullptr) forms = nfd->normalize(forms, status);
  for (int32_t i = 0; i < forms.length();) {
    const UChar32 f = forms.char32At(i);
    i += U16_LENGTH(f);
    if (U_GET_GC_MASK(f) & U_GC_M_MASK) continue;
    if (f < 'a' || f > 'z') {
      letters.clear();
      break;
    }
    letters += static_cast<char>(f);
  }
  return known.emplace(c, std::move(letters)).first->second;
}

// A word standing alone in a text (no letter or digit touches it), and its readings; or, for
// number words joined into one ("viertausendsiebenhundertelf"), the readings of each piece.
struct Word {
  static constexpr std::size_t mostPieces = 8;
  // A transcript has a word every few bytes: the pieces are left unset, only the first
  // `pieceCount` are read.
  struct Piece {
    const SaidWord* first;
    std::size_t count;
    std::span<const SaidWord> said() const { return {first, count}; }
  };
  Word() {}
  Word(std::size_t b, std::size_t e) : begin(b), end(e) {}
  std::size_t begin = 0, end = 0;
  std::span<const SaidWord> said;
  std::array<Piece, mostPieces> pieces;
  std::size_t pieceCount = 0;
  bool saysAnything() const { return !said.empty() || pieceCount > 0; }
  bool is(Said kind) const {
    return std::any_of(said.begin(), said.end(), [&](const SaidWord& w) { return w.kind == kind; });
  }
  // Each kind of reading of `said`, a bit each.
  std::uint32_t kinds() const {
    std::uint32_t all = 0;
    for (const auto& w : said) all |= std::uint32_t{1} << static_cast<unsigned>(w.kind);
    return all;
  }
  const SaidWord* as(Said kind) const {
    for (const auto& w : said) {
      if (w.kind == kind) return &w;
    }
    return nullptr;
  }
};

// A word or none, the word's pieces left unset on the way (std::optional clears them).
struct FoundWord {
  Word word;
  bool found = false;
  explicit operator bool() const { return found; }
  const Word* operator->() const { return &word; }
  const Word& operator*() const { return word; }
};

// The word that begins at `at`, where no letter or digit comes before it.
// `lead`: what the tables were found to say of it, where that was read already.
FoundWord wordAt(std::string_view text, std::size_t at, const maskreadings::SaidWordLead* lead = nullptr) {
  // Number words joined into one are longer than any word of the table.
  static constexpr std::size_t longest = 64;
  // Most words are ASCII: their letters lower-cased in place, with no table.
  std::array<char, longest> ascii;
  std::string other;  // the key of a word with letters beyond ASCII
  std::size_t count = 0;
  bool readable = true;
  auto i = static_cast<int32_t>(at);
  const auto length = static_cast<int32_t>(text.size());
  std::size_t end = at;
  FoundWord made;  // one object returned on every path, built in place
  if (lead && lead->known) {
    // Letters of ASCII alone, read already: where the word ends is known, and so are its readings.
    end = lead->end;
    if (end == at || letterOrDigitAt(text, end)) return made;
    Word& word = made.word;
    word.begin = at;
    word.end = end;
    made.found = true;
    count = end - at;
    if (count > longest) return made;
    word.said = lead->said;
    if (!word.said.empty()) {
      word.pieces[0] = {word.said.data(), word.said.size()};
      word.pieceCount = 1;
    } else if (lead->numberBegun) {
      for (std::size_t k = 0; k < count; ++k) ascii[k] = static_cast<char>(text[at + k] | 0x20);
      const std::string_view key(ascii.data(), count);
      if (said::mayBeJoinedNumberWords(key)) {
        std::array<std::span<const SaidWord>, Word::mostPieces> pieces;
        word.pieceCount = said::joinedNumberWords(key, pieces);
        for (std::size_t k = 0; k < word.pieceCount; ++k) word.pieces[k] = {pieces[k].data(), pieces[k].size()};
      }
    }
    return made;
  }
  while (i < length) {
    const auto c = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    if (c < 0x80) {
      if (!isAsciiLetter(c)) break;
      if (count < ascii.size()) ascii[count] = static_cast<char>(c | 0x20);
      ++count;
      if (!other.empty()) other += static_cast<char>(c | 0x20);
      ++i;
    } else {
      UChar32 u;
      int32_t next = i;
      U8_NEXT(text.data(), next, length, u);
      if (u < 0 || !u_isalpha(u)) break;
      const std::string& letters = wordLetters(u);
      if (letters.empty() || count > ascii.size()) readable = false;
      if (other.empty()) other.assign(ascii.data(), std::min(count, ascii.size()));
      if (other.size() <= longest) other += letters;
      count = other.size();
      i = next;
    }
    end = static_cast<std::size_t>(i);
  }
  if (end == at || letterOrDigitAt(text, end)) return made;
  Word& word = made.word;
  word.begin = at;
  word.end = end;
  made.found = true;
  if (!readable || count > longest) return made;
  const std::string_view key = other.empty() ? std::string_view(ascii.data(), count) : std::string_view(other);
  const bool known = lead && lead->known && other.empty();
  word.said = known ? lead->said : said::saidWords(key);
  if (!word.said.empty()) {
    word.pieces[0] = {word.said.data(), word.said.size()};
    word.pieceCount = 1;
  } else if ((!known || lead->numberBegun) && said::mayBeJoinedNumberWords(key)) {
    std::array<std::span<const SaidWord>, Word::mostPieces> pieces;
    word.pieceCount = said::joinedNumberWords(key, pieces);
    for (std::size_t k = 0; k < word.pieceCount; ++k) word.pieces[k] = {pieces[k].data(), pieces[k].size()};
  }
  return made;
}

// Whether `word` is `lower`, in any case.
bool isWord(std::string_view text, const Word& word, std::string_view lower) {
  if (word.end - word.begin != lower.size()) return false;
  for (std::size_t k = 0; k < lower.size(); ++k) {
    if ((text[word.begin + k] | 0x20) != lower[k]) return false;
  }
  return true;
}

// The next word after `from`, past spaces and hyphens on the same line ("forty-seven").
FoundWord wordAfter(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '-')) ++at;
  if (at == from || at >= text.size()) return {};
  return wordAt(text, at);
}

FoundWord saidWordAfter(std::string_view text, std::size_t from) {
  auto word = wordAfter(text, from);
  if (!word || !word->saysAnything()) return {};
  return word;
}

// One way of reading the words from a word on: the symbols they stand for (a number's digits, a
// letter), and where they end.
struct Reading {
  std::string symbols;
  std::size_t end;
  bool between = false;  // read only where a value's parts stand before and after it
};

// A number said in words from `first` on, in each language of the tables: a digit ("oh", "null"
// and "nought" too), a digit or letter said twice or three times ("double seven"), or a number of
// tens, hundreds and thousands ("four thousand seven hundred eleven", "quatre-vingt-dix-sept",
// "einundzwanzig"). Every point at which the number could end is a reading of its own, so that a
// value's digits said in groups ("forty-seven eleven", "twenty eleven") are numbers one after
// another.
void saidNumbers(std::string_view text, const Word& first, std::vector<Reading>& readings) {
  if (const auto* repeated = first.as(Said::repeated)) {
    const std::size_t times = repeated->value;
    // A digit written as one after the word ("double 7").
    std::size_t digit = first.end;
    while (digit < text.size() && (text[digit] == ' ' || text[digit] == '\t' || text[digit] == '-')) ++digit;
    if (digit > first.end && digit < text.size() && text[digit] >= '0' && text[digit] <= '9' &&
        !letterOrDigitAt(text, digit + 1)) {
      readings.push_back({std::string(times, text[digit]), digit + 1});
      return;
    }
    const auto next = wordAfter(text, first.end);
    if (!next) return;
    if (const auto* digit = next->as(Said::digit)) {
      readings.push_back({std::string(times, static_cast<char>('0' + digit->value)), next->end});
    }
    if (const auto* letter = next->as(Said::letter)) {
      readings.push_back({std::string(times, static_cast<char>(letter->value)), next->end});
    }
    // "double u" is a letter of its own, the u said as itself or by its word.
    const auto* u = next->as(Said::letter);
    if (times == 2 && (u ? u->value == 'u' : isWord(text, *next, "u"))) readings.push_back({"w", next->end});
    return;
  }
  if (const auto* digit = first.as(Said::digit); digit && digit->value == 0) {
    readings.push_back({"0", first.end});
    return;
  }
  enum class After { start, unit, closed, tens, tensTeen, dix, hundred, thousand };
  After state = After::start;
  std::uint64_t total = 0;  // thousands
  std::uint32_t group = 0;  // hundreds
  std::uint32_t sub = 0;    // below a hundred
  const auto take = [&](std::span<const SaidWord> said) {
    bool took = false;
    for (const auto& w : said) {
      const bool below = state == After::start || state == After::hundred || state == After::thousand;
      switch (w.kind) {
        case Said::digit:
          if (w.value == 0) break;
          if (below) {
            sub = w.value;
            state = After::unit;
          } else if (state == After::tens || state == After::tensTeen || state == After::dix) {
            sub += w.value;
            state = After::closed;
          } else {
            break;
          }
          took = true;
          break;
        case Said::teen:
        case Said::number:
          if (below) {
            sub = w.value;
          } else if (state == After::tensTeen && w.kind == Said::teen) {
            sub += w.value;
          } else {
            break;
          }
          state = After::closed;
          took = true;
          break;
        case Said::tens:
          if (below) {
            sub = 10u * w.value;
            state = w.value == 1 ? After::dix : After::tens;
          } else if (state == After::tensTeen && w.value == 1) {
            sub += 10;
            state = After::dix;
          } else {
            break;
          }
          took = true;
          break;
        case Said::tensTeen:
        case Said::score:
          if (below) {
            sub = 10u * w.value;
            state = w.kind == Said::score ? After::tens : After::tensTeen;
          } else if (w.kind == Said::score && state == After::unit && sub == 4) {
            sub = 80;
            state = After::tensTeen;
          } else {
            break;
          }
          took = true;
          break;
        case Said::hundred:
          if (state == After::start || state == After::thousand) {
            group = 100u * w.value;
          } else if (w.value == 1 && (state == After::unit || state == After::closed || state == After::tens) &&
                     group == 0 && sub > 0) {
            group = 100u * sub;
            sub = 0;
          } else {
            break;
          }
          state = After::hundred;
          took = true;
          break;
        case Said::thousand:
          if (state == After::thousand || total != 0) break;
          total = 1000u * (group + sub == 0 ? 1 : group + sub);
          group = sub = 0;
          state = After::thousand;
          took = true;
          break;
        default: break;
      }
      if (took) break;
    }
    return took;
  };
  FoundWord word{first, true};
  while (word) {
    for (std::size_t k = 0; k < word->pieceCount; ++k) {
      if (take(word->pieces[k].said())) continue;
      // Inside a word of joined pieces, a conjunction between two of them ("mil" "e" "um" joined).
      const bool between = k > 0 && k + 1 < word->pieceCount;
      const auto piece = word->pieces[k].said();
      if (!between || !std::any_of(piece.begin(), piece.end(),
                                   [](const SaidWord& w) { return w.kind == Said::conjunction; })) {
        return;
      }
    }
    readings.push_back({std::to_string(total + group + sub), word->end});
    auto next = saidWordAfter(text, word->end);
    if (next && next->is(Said::conjunction) && next->said.size() == 1) next = saidWordAfter(text, next->end);
    word = next;
  }
}

// A number written in Chinese or Japanese numerals from `at` on ("四千七百十一", "二十", "两千零二十四");
// each point at which it could end is a reading. Digits one after another ("二零二四") are numbers
// of one digit each.
void numeralReadings(std::string_view text, std::size_t at, std::vector<Reading>& readings) {
  std::uint64_t big = 0, value = 0;
  constexpr std::uint64_t none = ~std::uint64_t{0};
  std::uint64_t pending = none;  // a digit not yet multiplied by a unit
  auto i = static_cast<int32_t>(at);
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    const auto numeral = c >= 0 ? said::numeral(static_cast<char32_t>(c)) : std::nullopt;
    if (!numeral) return;
    if (!numeral->unit) {
      // A zero after a unit holds an empty place ("两千零二十四", "一千零五"): it adds nothing.
      if (numeral->value == 0 && pending == none && value + big != 0) continue;
      if (pending != none || (numeral->value == 0 && value + big != 0)) return;
      pending = numeral->value;
      if (numeral->value == 0) {
        readings.push_back({"0", static_cast<std::size_t>(i)});
        return;
      }
    } else if (numeral->value == 10000) {
      if (big != 0) return;
      big = (value + (pending != none ? pending : value == 0 ? 1 : 0)) * 10000;
      value = 0;
      pending = none;
    } else {
      value += (pending != none ? pending : 1) * numeral->value;
      pending = none;
    }
    readings.push_back({std::to_string(big + value + (pending != none ? pending : 0)), static_cast<std::size_t>(i)});
  }
}

// MARK: Lines

// The label that opens a line: "[00:12] Bo: ", "[Bo] [00:12] ", "[3] Bo: ", "[0:30] (Your note) ",
// "Bo: ". `end` is the line's first byte when it opens with none. `bracketed`: it opens with a
// bracket, as the lines the application writes do; then its times are never part of a value and
// its names (a speaker's, "(Your note)") are read each on its own.
struct Label {
  std::size_t end;
  bool bracketed;
  std::array<std::pair<std::size_t, std::size_t>, 4> names{};
  std::size_t nameCount = 0;
  void name(std::size_t from, std::size_t to) {
    if (from < to && nameCount < names.size()) names[nameCount++] = {from, to};
  }
};
Label labelAt(std::string_view text, std::size_t at) {
  std::size_t p = at;
  // Where `c` first stands from `from` on, as an offset from it, within `most` bytes of the line;
  // npos where the line or those bytes end first.
  const auto within = [&](std::size_t from, std::size_t most, char c) {
    for (std::size_t q = from; q < text.size() && q - from < most; ++q) {
      if (text[q] == c) return q - from;
      if (text[q] == '\n' || text[q] == '\r') break;
    }
    return std::string_view::npos;
  };
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  Label label{at, false};
  while (p < text.size() && text[p] == '[') {
    const std::size_t close = within(p, 64, ']');
    if (close == std::string_view::npos) break;
    const auto inside = text.substr(p + 1, close - 1);
    if (inside.find_first_not_of("0123456789:.") != std::string_view::npos) label.name(p + 1, p + close);
    p += close + 1;
    while (p < text.size() && text[p] == ' ') ++p;
    label.bracketed = true;
  }
  if (label.bracketed && p < text.size() && text[p] == '(') {
    const std::size_t close = within(p, 32, ')');
    if (close != std::string_view::npos) {
      label.name(p + 1, p + close);
      p += close + 1;
      if (p < text.size() && text[p] == ':') ++p;
      while (p < text.size() && text[p] == ' ') ++p;
      label.end = p;
      return label;
    }
  }
  constexpr std::size_t longestName = 48;
  const std::size_t colon = within(p, longestName, ':');
  const auto bracketBefore = [&] {
    for (std::size_t k = p; k < p + colon; ++k) {
      if (text[k] == '[' || text[k] == ']') return true;
    }
    return false;
  };
  const auto spaceOrEndAfter = [&] {
    const std::size_t next = p + colon + 1;
    return colon + 1 == longestName || next >= text.size() || text[next] == ' ' || text[next] == '\n' || text[next] == '\r';
  };
  if (colon != std::string_view::npos && colon > 0 && !bracketBefore() && spaceOrEndAfter()) {
    label.name(p, p + colon);
    p += colon + 1;
    label.end = p;
  } else if (label.bracketed) {
    label.end = p;
  }
  return label;
}

// One folded symbol of a text and the bytes it came from. A letter or digit may fold to several
// symbols, and a said number stands for its digits: a value matches only whole ones (`opens`,
// `closes`). `resumes`: the time and speaker label of a new line were passed over just before it.
// `insideWord`: a letter or digit of its word comes before it.
struct Point {
  char32_t c;
  std::uint32_t begin, end;
  bool opens, closes, resumes;
  bool insideWord = false;
  bool lookAlike = false;  // a letter read as the digit it looks like ("l" as 1)
};

}  // namespace

// An Aho-Corasick automaton over the folded letters and digits of the values: one pass over a
// text finds every value, whatever their number.
class HostedModelMask::Matcher {
 public:
  using Span = std::pair<std::size_t, std::size_t>;  // bytes [first, second)

  explicit Matcher(const std::vector<std::string>& values) {
    nodes_.emplace_back();
    rootAscii_.fill(-1);
    std::u32string key;
    for (const auto& value : values) {
      key.clear();
      bool lettersOnly = true;
      std::size_t count = 0;
      const auto length = static_cast<int32_t>(value.size());
      for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(value.data(), i, length, c);
        if (c < 0 || !isLetterOrDigit(c)) continue;
        ++count;
        if (!u_isalpha(c)) lettersOnly = false;
        key += folded(c);
      }
      if (key.empty()) continue;
      std::int32_t node = 0;
      for (char32_t c : key) {
        std::int32_t next = childWhileMaking(node, c);
        if (next < 0) {
          next = static_cast<std::int32_t>(nodes_.size());
          nodes_.emplace_back();
          nodes_.back().depth = nodes_[static_cast<std::size_t>(node)].depth + 1;
          addChild(node, c, next);
        }
        node = next;
      }
      Node& end = nodes_[static_cast<std::size_t>(node)];
      const bool wholeWord = count < shortestValueInsideWords || lettersOnly;
      end.value = end.value == Node::none ? (wholeWord ? Node::wholeWord : Node::anywhere)
                                          : (wholeWord && end.value == Node::wholeWord ? Node::wholeWord : Node::anywhere);
    }
    // Each node's children side by side in one array, read at every character.
    for (auto& node : nodes_) {
      node.edges = static_cast<std::uint32_t>(edges_.size());
      node.edgeCount = static_cast<std::uint32_t>(node.next.size());
      edges_.insert(edges_.end(), node.next.begin(), node.next.end());
      std::vector<std::pair<char32_t, std::int32_t>>().swap(node.next);
    }
    link();
    hops_.reserve(nodes_.size());
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
      const Node& node = nodes_[n];
      hops_.push_back({node.edges, node.edgeCount, node.fail, node.value != Node::none ? static_cast<std::int32_t>(n) : node.output});
    }
    // An ASCII letter or digit none of whose folded symbols begins a value.
    for (std::size_t c = 0; c < 128; ++c) {
      const auto& symbols = asciiFolds()[c];
      oneSymbol_[c] = symbols.size() == 1 ? symbols[0] : 0;
      lookAlike_[c] = isAsciiLetter(static_cast<UChar32>(c)) && oneSymbol_[c] >= '0' && oneSymbol_[c] <= '9';
      startsNone_[c] = !symbols.empty() && std::none_of(symbols.begin(), symbols.end(), [&](char32_t s) { return child(0, s) >= 0; });
    }
    std::size_t longest = 1;
    for (const auto& node : nodes_) longest = std::max<std::size_t>(longest, node.depth);
    while (ringSize_ < longest) ringSize_ *= 2;
  }

  bool empty() const { return nodes_.size() == 1; }

  // The bytes to hide in `text`, in order and apart. One reading of the text feeds the automaton
  // along every way of reading it at once (`Walk`): where a number, a letter or a mark is said,
  // as what it says and as its letters; where a word is said before a letter ("capital"), as
  // nothing and as its letters; where a character is escaped, as that character and as the
  // escape's characters. `mostLive`: the most walks that were live at once.
  std::vector<Span> spans(std::string_view text, std::size_t* mostLive = nullptr) const {
    std::vector<Found> found;
    std::size_t most = 0;
    Names names;
    read(text, 0, text.size(), true, found, most, &names);
    if (mostLive) *mostLive = most;
    // One value read from one place to several ends (a hesitation passed over, then the first
    // letter of the next word read as its last part: "um is it") is hidden to the ends at a word's
    // end where it has any: the letters after them are no part of it.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      return std::tie(a.value, a.start, a.endsInsideWord) < std::tie(b.value, b.start, b.endsInsideWord);
    });
    std::vector<Span> kept;
    for (std::size_t k = 0; k < found.size();) {
      const Found& first = found[k];
      for (; k < found.size() && found[k].value == first.value && found[k].start == first.start; ++k) {
        if (found[k].endsInsideWord == first.endsInsideWord) kept.push_back(found[k].span);
      }
    }
    std::sort(kept.begin(), kept.end());
    std::vector<Span> merged;
    for (const auto& span : kept) {
      if (!merged.empty() && span.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, span.second);
      } else {
        merged.push_back(span);
      }
    }
    return merged;
  }

 private:
  // Bytes to hide, of one value (its end node) read from `start` to `end`.
  struct Found {
    Span span;
    std::int32_t value;
    std::size_t start, end;
    bool endsInsideWord;
  };

  struct Node {
    enum Value : std::uint8_t { none, wholeWord, anywhere };
    std::vector<std::pair<char32_t, std::int32_t>> next;  // while the automaton is made
    std::uint32_t edges = 0, edgeCount = 0;                // its children in `edges_`
    std::int32_t fail = 0;
    std::int32_t output = -1;  // the nearest node on the failure chain that ends a value
    std::uint32_t depth = 0;
    Value value = none;
  };

  std::int32_t childWhileMaking(std::int32_t node, char32_t c) const {
    if (node == 0 && c < 0x80) return rootAscii_[c];
    for (const auto& [key, next] : nodes_[static_cast<std::size_t>(node)].next) {
      if (key == c) return next;
    }
    return -1;
  }
  std::span<const std::pair<char32_t, std::int32_t>> childrenOf(std::int32_t node) const {
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    return {edges_.data() + n.edges, n.edgeCount};
  }
  std::int32_t child(std::int32_t node, char32_t c) const {
    if (node == 0 && c < 0x80) return rootAscii_[c];
    for (const auto& [key, next] : childrenOf(node)) {
      if (key == c) return next;
    }
    return -1;
  }
  void addChild(std::int32_t node, char32_t c, std::int32_t next) {
    if (node == 0 && c < 0x80) rootAscii_[c] = next;
    nodes_[static_cast<std::size_t>(node)].next.emplace_back(c, next);
  }

  void link() {
    std::deque<std::int32_t> queue;
    for (const auto& [c, next] : childrenOf(0)) queue.push_back(next);
    while (!queue.empty()) {
      const std::int32_t node = queue.front();
      queue.pop_front();
      for (const auto& [c, next] : childrenOf(node)) {
        std::int32_t f = nodes_[static_cast<std::size_t>(node)].fail;
        std::int32_t target = child(f, c);
        while (target < 0 && f != 0) {
          f = nodes_[static_cast<std::size_t>(f)].fail;
          target = child(f, c);
        }
        Node& n = nodes_[static_cast<std::size_t>(next)];
        n.fail = target < 0 ? 0 : target;
        const Node& fail = nodes_[static_cast<std::size_t>(n.fail)];
        n.output = fail.value != Node::none ? n.fail : fail.output;
        queue.push_back(next);
      }
    }
  }

  std::int32_t step(std::int32_t node, char32_t c) const {
    if (node == 0) return c < 0x80 ? std::max(rootAscii_[c], 0) : std::max(child(0, c), 0);
    for (;;) {
      const Hop& hop = hops_[static_cast<std::size_t>(node)];
      for (std::uint32_t k = hop.edges; k < hop.edges + hop.edgeCount; ++k) {
        if (edges_[k].first == c) return edges_[k].second;
      }
      node = hop.fail;
      if (node == 0) return c < 0x80 ? std::max(rootAscii_[c], 0) : std::max(child(0, c), 0);
    }
  }

  // One way of reading the text: its node, and the last points it read (a ring as long as the
  // longest value, rounded up to a power of two).
  struct Walk {
    explicit Walk(std::size_t size) : ring(size), mask(size - 1) {}
    std::int32_t node = 0;
    std::size_t read = 0;
    std::size_t skipUntil = 0;  // the bytes before it are read another way
    std::size_t fillers = 0;    // words read as nothing since its last point
    std::size_t caseWords = 0;  // of them, words said for a letter's case
    bool resumes = false;       // the next point read comes after a line's label
    std::vector<Point> ring;
    std::size_t mask;
    Point& at(std::size_t index) { return ring[index & mask]; }
    const Point& at(std::size_t index) const { return ring[index & mask]; }
  };

  // The walks of one text and their rules:
  // - the first `live` walk; the rest keep their rings for reuse;
  // - a walk reads a character only from its `skipUntil` on: before it, it read another way;
  // - before walks fork at a place, those that read there are settled: one per node (the one whose
  //   value would start first, and one more where that one starts inside a word), and one at the
  //   root only when no other reads, since a walk that has read more finds every value a fresh one
  //   would, and the same characters of it;
  // - a fork's copy that is back at the root finds nothing its original does not, and goes; so
  //   does any walk back at the root while another reads on;
  // - at most `mostWalks` are live: past that, the walks that have read least of a value go, but
  //   one that reads at the place stays.
  struct Walks {
    std::vector<Walk> all;
    std::size_t live = 1;
    std::vector<Reading> readings;  // of the word read now, kept for the next
  };

  // The names of a text's labels read so far, and what each was found to hold: a label's name is
  // read on its own, between delimiters that are no letter or digit, so the same name holds the
  // same values wherever it stands, and a meeting's few speakers need not be read at every line.
  struct Names {
    static constexpr std::size_t most = 32;
    struct Name {
      std::string_view bytes;
      std::vector<Found> found;  // from the name's first byte
      std::size_t mostLive;
    };
    std::vector<Name> known;
  };

  void readName(std::string_view text, std::size_t from, std::size_t to, std::vector<Found>& found, std::size_t& most,
                Names* names) const {
    const auto bytes = text.substr(from, to - from);
    const auto moved = [](Found f, std::size_t from, std::size_t to) {
      f.span.first = f.span.first - from + to;
      f.span.second = f.span.second - from + to;
      f.start = f.start - from + to;
      f.end = f.end - from + to;
      return f;
    };
    if (names) {
      for (const auto& name : names->known) {
        if (name.bytes != bytes) continue;
        for (const auto& f : name.found) found.push_back(moved(f, 0, from));
        most = std::max(most, name.mostLive);
        return;
      }
    }
    const std::size_t before = found.size();
    std::size_t live = 0;
    read(text, from, to, false, found, live);
    most = std::max(most, live);
    if (!names || names->known.size() >= Names::most) return;
    auto& name = names->known.emplace_back(typename Names::Name{bytes, {}, live});
    for (std::size_t k = before; k < found.size(); ++k) name.found.push_back(moved(found[k], from, 0));
  }

  // The walks of one reading, kept on this thread between texts (a label's names are read at every
  // line): one for a text, one for the names read inside it. Out of line, so that the loop does not
  // look the thread's storage up again at each character.
  [[gnu::noinline]] Walks& walksFor(bool text) const {
    thread_local std::array<Walks, 2> kept;
    Walks& walks = kept[text ? 0 : 1];
    if (walks.all.empty() || walks.all.front().ring.size() != ringSize_) {
      walks.all.clear();
      walks.all.emplace_back(ringSize_);
    }
    walks.live = 1;
    Walk& first = walks.all.front();
    first.node = 0;
    first.read = first.skipUntil = first.fillers = first.caseWords = 0;
    first.resumes = false;
    return walks;
  }

  std::uint32_t depthOf(const Walk& walk) const { return nodes_[static_cast<std::size_t>(walk.node)].depth; }

  // Where a walk goes on into words said or passed over: a value said, even in part, starts a
  // word ("all caps I" never hides the "l" of "all" as the I), so its longest value read so far
  // that does, or the root.
  std::int32_t saidFrom(const Walk& walk) const {
    std::int32_t node = walk.node;
    while (node != 0) {
      const Node& here = nodes_[static_cast<std::size_t>(node)];
      if (!walk.at(walk.read - here.depth).insideWord) return node;
      node = here.fail;
    }
    return 0;
  }

  // Whether the walk's last word is one of letters that were all read as the digits they look like
  // ("il" as 11): a word written, not a value's part said aloud, so no word said goes on from it.
  bool endsInLookAlikeWord(const Walk& walk) const {
    const std::size_t depth = depthOf(walk);
    for (std::size_t k = 0; k < depth; ++k) {
      const Point& point = walk.at(walk.read - 1 - k);
      if (!point.lookAlike) return false;
      if (!point.insideWord) return k > 0;
    }
    return false;
  }

  // Reads `text` from `from` to `to`; at a line's start, its label first (`labels`).
  void read(std::string_view text, std::size_t from, std::size_t to, bool labels, std::vector<Found>& found,
            std::size_t& most, Names* names = nullptr) const {
    Walks& walks = walksFor(labels);
    bool afterLetterOrDigit = false;
    bool afterJoining = from > 0 && letterOrDigitBefore(text, from);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(to);
    const auto& ascii = asciiFolds();
    auto i = static_cast<int32_t>(labels ? lineStart(walks, text, from, from, found, most, names) : from);
    while (i < length) {
      const auto begin = static_cast<std::uint32_t>(i);
      UChar32 c = bytes[i];
      if (c < 0x80) {
        ++i;
      } else {
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
          afterLetterOrDigit = afterJoining = false;
          continue;
        }
      }
      const bool insideWord = std::exchange(afterJoining, joins(c));
      const bool letterOrDigit = c < 0x80 ? !ascii[static_cast<std::size_t>(c)].empty() : isLetterOrDigit(c);
      if (!letterOrDigit) {
        afterLetterOrDigit = false;
        if (c == '%' || c == '\\' || c == '&' || c == '=') {
          if (const auto escape = said::escapeAt(text.substr(0, to), begin)) readEscape(walks, text, begin, *escape, found);
        } else if (labels && isLineBreak(c)) {
          i = static_cast<int32_t>(lineStart(walks, text, begin, static_cast<std::size_t>(i), found, most, names));
        }
        most = std::max(most, walks.live);
        continue;
      }
      if (!afterLetterOrDigit && (c < 0x80 ? isAsciiLetter(c) : u_isalpha(c) != 0)) {
        readWord(walks, text, begin, found);
        if ((c | 0x20) == 'x' && !letterOrDigitAt(text, static_cast<std::size_t>(i))) readLetterX(walks, text, begin, found);
      }
      if (c >= 0x3007 && said::numeral(static_cast<char32_t>(c))) readNumeral(walks, text, begin, found);
      afterLetterOrDigit = true;
      most = std::max(most, walks.live);
      Walk& only = walks.all.front();
      if (walks.live == 1 && c < 0x80 && oneSymbol_[static_cast<std::size_t>(c)] != 0) {
        // Most characters: one walk, one symbol.
        if (only.skipUntil <= begin) {
          feed(only,
               Point{oneSymbol_[static_cast<std::size_t>(c)], begin, static_cast<std::uint32_t>(i), true, true, false,
                     insideWord, lookAlike_[static_cast<std::size_t>(c)]},
               text, found);
        }
      } else {
        const std::u32string& symbols = c < 0x80 ? ascii[static_cast<std::size_t>(c)] : folded(c);
        for (std::size_t k = 0; k < symbols.size(); ++k) {
          const bool digit = symbols[k] >= '0' && symbols[k] <= '9';
          const Point point{symbols[k], begin, static_cast<std::uint32_t>(i), k == 0, k + 1 == symbols.size(), false,
                            insideWord, digit && (c < 0x80 ? isAsciiLetter(c) : u_isalpha(c) != 0)};
          for (std::size_t w = 0; w < walks.live; ++w) {
            if (walks.all[w].skipUntil <= begin) feed(walks.all[w], point, text, found);
          }
        }
        if (walks.live > 1) {
          dropSpent(walks, static_cast<std::size_t>(i));
          continue;
        }
      }
      // The rest of the word, read by the one walk a symbol a character: where it is at the root,
      // the letters no value can start with leave it there, passed over at a byte each.
      while (only.skipUntil <= static_cast<std::size_t>(i)) {
        if (only.node == 0) {
          const auto run = i;
          while (i < length && bytes[i] < 0x80 && startsNone_[bytes[i]]) ++i;
          if (i != run) {
            afterJoining = true;
            only.resumes = false;
            only.fillers = only.caseWords = 0;
          }
        }
        if (i >= length || bytes[i] >= 0x80 || oneSymbol_[bytes[i]] == 0) break;
        const auto at = static_cast<std::uint32_t>(i++);
        const bool inside = std::exchange(afterJoining, true);
        feed(only, Point{oneSymbol_[bytes[at]], at, at + 1, true, true, false, inside, lookAlike_[bytes[at]]}, text, found);
      }
    }
  }

  // The walks back at the root while another reads on: what they would find, it finds.
  void dropSpent(Walks& walks, std::size_t at) const {
    std::size_t reading = 0;
    for (std::size_t w = 0; w < walks.live; ++w) reading += walks.all[w].skipUntil <= at;
    for (std::size_t w = 0; w < walks.live && reading > 1;) {
      if (walks.all[w].skipUntil <= at && walks.all[w].node == 0) {
        std::swap(walks.all[w], walks.all[--walks.live]);
        --reading;
      } else {
        ++w;
      }
    }
  }

  // At a line's first byte `at` (after its break at `breakAt`): where reading goes on. A label the
  // application writes ("[0:12] Bo: ") is no part of a value: its times are not read, its names are
  // read each on their own, and a value of the line before that goes on after it is hidden a line at
  // a time. Another ("Bo: ") is read both ways.
  std::size_t lineStart(Walks& walks, std::string_view text, std::size_t breakAt, std::size_t at,
                        std::vector<Found>& found, std::size_t& most, Names* names) const {
    const Label label = labelAt(text, at);
    if (label.end == at) return at;
    if (!label.bracketed) {
      passOver(walks, breakAt, label.end, true, false, 0);
      return at;
    }
    for (std::size_t n = 0; n < label.nameCount; ++n) readName(text, label.names[n].first, label.names[n].second, found, most, names);
    for (std::size_t w = 0; w < walks.live; ++w) {
      if (walks.all[w].node != 0) walks.all[w].resumes = true;
    }
    return label.end;
  }

  void settle(Walks& walks, std::size_t at) const {
    const auto reads = [&](std::size_t w) { return walks.all[w].skipUntil <= at; };
    const auto startOf = [&](std::size_t w) {
      const Walk& walk = walks.all[w];
      return walk.at(walk.read - depthOf(walk)).begin;
    };
    const auto drop = [&](std::size_t w) { std::swap(walks.all[w], walks.all[--walks.live]); };
    bool another = false;
    for (std::size_t w = 0; w < walks.live; ++w) another = another || (reads(w) && walks.all[w].node != 0);
    for (std::size_t w = 0; w < walks.live;) {
      if (!reads(w)) {
        ++w;
        continue;
      }
      if (walks.all[w].node == 0 && another) {
        drop(w);
        continue;
      }
      // A value started inside a word may go on only as written, so it does not stand for one that
      // starts a word.
      const auto startsInside = [&](std::size_t k) {
        const Walk& walk = walks.all[k];
        return walk.node != 0 && walk.at(walk.read - depthOf(walk)).insideWord;
      };
      std::size_t same = 0;
      while (same < w && !(reads(same) && walks.all[same].node == walks.all[w].node && startsInside(same) == startsInside(w))) {
        ++same;
      }
      if (same == w) {
        ++w;
        continue;
      }
      // Of two at one node, the one whose value starts first, or starts where a reading opens: a
      // reading's later digits ("1111" of "mil ciento once", then "um") start none.
      const auto opens = [&](std::size_t k) {
        const Walk& walk = walks.all[k];
        return walk.at(walk.read - depthOf(walk)).opens;
      };
      if (walks.all[w].node != 0 &&
          (startOf(w) < startOf(same) || (startOf(w) == startOf(same) && opens(w) && !opens(same)))) {
        std::swap(walks.all[w], walks.all[same]);
      }
      drop(w);
    }
  }

  // The bound on live walks, kept after every fork.
  void bound(Walks& walks, std::size_t at) const {
    if (walks.live <= mostWalks) return;
    std::sort(walks.all.begin(), walks.all.begin() + static_cast<std::ptrdiff_t>(walks.live),
              [&](const Walk& a, const Walk& b) { return depthOf(a) > depthOf(b); });
    const auto reads = [&](const Walk& walk) { return walk.skipUntil <= at; };
    if (std::none_of(walks.all.begin(), walks.all.begin() + mostWalks, reads)) {
      const auto reader = std::find_if(walks.all.begin() + mostWalks, walks.all.begin() + static_cast<std::ptrdiff_t>(walks.live), reads);
      if (reader != walks.all.begin() + static_cast<std::ptrdiff_t>(walks.live)) std::swap(*reader, walks.all[mostWalks - 1]);
    }
    walks.live = mostWalks;
  }

  // A copy of walk `from`, with the points a value could still start at.
  Walk& fork(Walks& walks, std::size_t from) const {
    if (walks.live == walks.all.size()) walks.all.emplace_back(ringSize_);
    Walk& copy = walks.all[walks.live++];
    const Walk& original = walks.all[from];
    copy.node = original.node;
    copy.read = original.read;
    copy.skipUntil = original.skipUntil;
    copy.fillers = original.fillers;
    copy.caseWords = original.caseWords;
    copy.resumes = original.resumes;
    for (std::size_t k = original.read - depthOf(original); k < original.read; ++k) copy.at(k) = original.at(k);
    return copy;
  }

  // Where the text from `at` to `until` may also be read as nothing: a line's label (`label`) or a
  // mark or `fillers` words said between a value's parts, `caseWords` of them for a letter's case.
  // Only a walk inside a value gains by it, and one only while no more than `mostFillerWords`
  // words (and `mostCaseWords` case words) stand between two of its parts.
  void passOver(Walks& walks, std::size_t at, std::size_t until, bool label, bool said, std::size_t fillers,
                std::size_t caseWords = 0) const {
    settle(walks, at);
    const std::size_t before = walks.live;
    for (std::size_t w = 0; w < before; ++w) {
      const Walk& walk = walks.all[w];
      if (walk.skipUntil > at || (said && endsInLookAlikeWord(walk))) continue;
      const std::int32_t from = said ? saidFrom(walk) : walk.node;
      if (from == 0 || walk.fillers + fillers > mostFillerWords || walk.caseWords + caseWords > mostCaseWords) continue;
      Walk& copy = fork(walks, w);
      copy.node = from;
      copy.skipUntil = until;
      copy.fillers += fillers;
      copy.caseWords += caseWords;
      copy.resumes = copy.resumes || label;
    }
    bound(walks, at);
  }

  // Each walk that reads at `at` also reads each of `readings` there, each symbol standing for all
  // the characters of its reading.
  void readAs(Walks& walks, std::string_view text, std::size_t at, const std::vector<Reading>& readings, bool said,
              std::vector<Found>& found) const {
    if (readings.empty()) return;
    settle(walks, at);
    const std::size_t before = walks.live;
    const auto& ascii = asciiFolds();
    const bool insideWord = letterOrDigitBefore(text, at);
    for (std::size_t w = 0; w < before; ++w) {
      if (walks.all[w].skipUntil > at) continue;
      const std::int32_t from = !said ? walks.all[w].node : endsInLookAlikeWord(walks.all[w]) ? 0 : saidFrom(walks.all[w]);
      for (const auto& reading : readings) {
        // A word that only sounds like a digit ("for", "to") is one inside a value, never at its
        // ends: "for seven-eleven coffee" is no PIN 4711.
        if (reading.between && from == 0) continue;
        Walk& copy = fork(walks, w);
        copy.node = from;
        copy.skipUntil = reading.end;
        // Each letter or digit as the text's own would be folded ("m" may stand for "rn").
        for (std::size_t k = 0; k < reading.symbols.size(); ++k) {
          const auto& symbols = ascii[static_cast<unsigned char>(reading.symbols[k]) & 0x7F];
          for (std::size_t j = 0; j < symbols.size(); ++j) {
            const bool opens = k == 0 && j == 0 && !reading.between;
            const bool closes = k + 1 == reading.symbols.size() && j + 1 == symbols.size() && !reading.between;
            feed(copy, Point{symbols[j], static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(reading.end),
                             opens, closes, false, insideWord},
                 text, found);
          }
        }
        // Back at the root, it would find nothing the walk it came from does not.
        if (copy.node == 0) --walks.live;
      }
    }
    bound(walks, at);
  }

  // At a word that begins at `at`: a mark said, a word said before a letter, a hesitation and a
  // spelling aid are passed over; a number said is read as its digits and a letter said as the
  // letter.
  void readWord(Walks& walks, std::string_view text, std::size_t at, std::vector<Found>& found) const {
    // Most words begin as no word of the tables does: told by their first letters alone.
    std::optional<said::SaidWordLead> lead;
    if (isAsciiLetter(static_cast<unsigned char>(text[at]))) {
      lead = said::saidWordAt(text, at);
      if (!lead->may) return;
    }
    const auto word = wordAt(text, at, lead ? &*lead : nullptr);
    if (!word) return;
    // Words read as nothing matter only to a walk inside a value.
    const bool inside = std::any_of(walks.all.begin(), walks.all.begin() + static_cast<std::ptrdiff_t>(walks.live),
                                    [&](const Walk& walk) { return walk.node != 0 && walk.skipUntil <= at; });
    if (!word->saysAnything()) return;
    if (inside && word->is(Said::article)) {
      // "the letter Z", "la lettre Z", "der Buchstabe Z": an article only before the word for a
      // letter, never before a hesitation ("o, o um, g" keeps its first o).
      const auto aid = wordAfter(text, word->end);
      const auto saysLetter = [&](const Word& w) {
        return isWord(text, w, "letter") || isWord(text, w, "buchstabe") || isWord(text, w, "lettre") ||
               isWord(text, w, "letra") || isWord(text, w, "lettera");
      };
      if (aid && saysLetter(*aid)) passOver(walks, at, aid->end, false, true, 1);
      if (word->said.size() == 1) return;
    }
    const std::uint32_t kinds = word->kinds();
    const auto is = [&](Said kind) { return (kinds >> static_cast<unsigned>(kind) & 1) != 0; };
    if (inside && is(Said::mark)) passOver(walks, at, word->end, false, true, 0);
    if (inside && is(Said::caseWord)) passOver(walks, at, word->end, false, true, 1, 1);
    if (inside && is(Said::filler)) {
      // "then a dash": the article goes with it; but "then a" may be the letter a said after it.
      const auto article = isWord(text, *word, "then") ? wordAfter(text, word->end) : FoundWord{};
      passOver(walks, at, word->end, false, true, 1);
      if (article && (isWord(text, *article, "a") || isWord(text, *article, "an"))) passOver(walks, at, article->end, false, true, 1);
    }
    if (inside && is(Said::asIn)) {
      // "as in zebra", "for zebra", "like zebra"; "wie Zeppelin", "comme Zoé", "como Zaragoza":
      // one aid, however many words.
      auto next = wordAfter(text, word->end);
      if (next && isWord(text, *word, "as")) next = next && isWord(text, *next, "in") ? wordAfter(text, next->end) : FoundWord{};
      // "as in x-ray", "for x ray": the spelling word the recognizer writes apart is one word too.
      if (next && isWord(text, *next, "x")) {
        if (auto ray = wordAfter(text, next->end); ray && isWord(text, *ray, "ray")) next = ray;
      }
      if (next) passOver(walks, at, next->end, false, true, 1);
    }
    auto& readings = walks.readings;
    readings.clear();
    // A word of one piece none of whose readings is of a number begins no number.
    constexpr std::uint32_t numberKinds =
        1u << static_cast<unsigned>(Said::digit) | 1u << static_cast<unsigned>(Said::teen) |
        1u << static_cast<unsigned>(Said::tens) | 1u << static_cast<unsigned>(Said::tensTeen) |
        1u << static_cast<unsigned>(Said::score) | 1u << static_cast<unsigned>(Said::number) |
        1u << static_cast<unsigned>(Said::hundred) | 1u << static_cast<unsigned>(Said::thousand) |
        1u << static_cast<unsigned>(Said::repeated);
    if (word->pieceCount > 1 || (kinds & numberKinds) != 0) saidNumbers(text, *word, readings);
    if (const auto* letter = word->as(Said::letter)) readings.push_back({std::string(1, static_cast<char>(letter->value)), word->end});
    if (const auto* homophone = inside ? word->as(Said::homophone) : nullptr) {
      readings.push_back({std::string(1, static_cast<char>('0' + homophone->value)), word->end, true});
    }
    readAs(walks, text, at, readings, true, found);
  }

  // "x ray", "x-ray": the spelling word for x as the recognizer writes it apart.
  void readLetterX(Walks& walks, std::string_view text, std::size_t at, std::vector<Found>& found) const {
    const auto ray = wordAfter(text, at + 1);
    if (!ray || !isWord(text, *ray, "ray")) return;
    auto& readings = walks.readings;
    readings.assign(1, Reading{"x", ray->end});
    readAs(walks, text, at, readings, true, found);
  }

  void readNumeral(Walks& walks, std::string_view text, std::size_t at, std::vector<Found>& found) const {
    auto& readings = walks.readings;
    readings.clear();
    numeralReadings(text, at, readings);
    readAs(walks, text, at, readings, false, found);
  }

  // An escape at `at`: read as the character it spells too.
  void readEscape(Walks& walks, std::string_view text, std::size_t at, const said::Escape& escape,
                  std::vector<Found>& found) const {
    const auto c = static_cast<UChar32>(escape.c);
    const std::size_t end = at + escape.length;
    if (!isLetterOrDigit(c)) {
      passOver(walks, at, end, false, false, 0);
      return;
    }
    const std::u32string& symbols = folded(c);
    if (symbols.empty()) return;
    const bool insideWord = letterOrDigitBefore(text, at);
    settle(walks, at);
    const std::size_t before = walks.live;
    for (std::size_t w = 0; w < before; ++w) {
      if (walks.all[w].skipUntil > at) continue;
      Walk& copy = fork(walks, w);
      copy.skipUntil = end;
      for (std::size_t k = 0; k < symbols.size(); ++k) {
        feed(copy, Point{symbols[k], static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end), k == 0,
                         k + 1 == symbols.size(), false, insideWord},
             text, found);
      }
      if (copy.node == 0) --walks.live;
    }
    bound(walks, at);
  }

  [[gnu::always_inline]] inline void feed(Walk& walk, Point point, std::string_view text, std::vector<Found>& found) const {
    point.resumes = std::exchange(walk.resumes, false);
    walk.fillers = 0;
    walk.caseWords = 0;
    walk.at(walk.read) = point;
    ++walk.read;
    walk.node = step(walk.node, point.c);
    if (!point.closes) return;
    // The longest value ending here holds every shorter one that ends here too.
    for (std::int32_t at = hops_[static_cast<std::size_t>(walk.node)].ends; at > 0;
         at = nodes_[static_cast<std::size_t>(at)].output) {
      const Node& end = nodes_[static_cast<std::size_t>(at)];
      const std::size_t first = walk.read - end.depth;
      if (!walk.at(first).opens) continue;
      if (end.value == Node::wholeWord &&
          (letterOrDigitBefore(text, walk.at(first).begin) || letterOrDigitAt(text, point.end))) {
        continue;
      }
      // Each line's part on its own, so that the label passed over stays.
      const bool endsInsideWord = letterOrDigitAt(text, point.end);
      std::size_t from = first;
      for (std::size_t k = first + 1; k < walk.read; ++k) {
        if (!walk.at(k).resumes) continue;
        found.push_back({{walk.at(from).begin, walk.at(k - 1).end}, at, walk.at(first).begin, point.end, endsInsideWord});
        from = k;
      }
      found.push_back({{walk.at(from).begin, point.end}, at, walk.at(first).begin, point.end, endsInsideWord});
      break;
    }
  }

  std::vector<Node> nodes_;
  // What a step reads of a node, side by side: its children in `edges_`, its failure link, and
  // the nearest node from it on along the failure chain that ends a value (itself where it does).
  struct Hop {
    std::uint32_t edges, edgeCount;
    std::int32_t fail, ends;
  };
  std::vector<Hop> hops_;
  std::vector<std::pair<char32_t, std::int32_t>> edges_;
  std::array<std::int32_t, 128> rootAscii_;
  std::array<bool, 128> startsNone_{};
  std::array<char32_t, 128> oneSymbol_{};  // an ASCII letter or digit folded to one symbol: that one
  std::array<bool, 128> lookAlike_{};      // of them, a letter folded to a digit
  std::size_t ringSize_ = 1;
};

const std::vector<std::string>& HostedModelMask::hiddenKinds() {
  static const std::vector<std::string> kinds{"credential", "secret"};
  return kinds;
}

bool HostedModelMask::hides(std::string_view kind) {
  const auto& kinds = hiddenKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

HostedModelMask::HostedModelMask(const std::vector<std::string>& values) {
  auto matcher = std::make_shared<const Matcher>(values);
  if (!matcher->empty()) matcher_ = std::move(matcher);
}

namespace {
std::vector<std::string> hiddenValues(const std::vector<db::StoredKeyDetail>& details) {
  std::vector<std::string> values;
  for (const auto& detail : details) {
    if (HostedModelMask::hides(detail.record.kind)) values.push_back(detail.record.value);
  }
  return values;
}
}  // namespace

HostedModelMask::HostedModelMask(const std::vector<db::StoredKeyDetail>& details)
    : HostedModelMask(hiddenValues(details)) {}

std::string HostedModelMask::operator()(std::string text) const {
  if (!matcher_) return text;
  const auto spans = matcher_->spans(text);
  if (spans.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [first, last] : spans) {
    out.append(text, copied, first - copied);
    out += maskedValue;
    copied = last;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::size_t HostedModelMask::walksAtMost(std::string_view text) const {
  std::size_t most = 0;
  if (matcher_) matcher_->spans(text, &most);
  return most;
}

HostedModelMaskCache::HostedModelMaskCache(Version version, Values values) : state_(std::make_shared<State>()) {
  state_->version = std::move(version);
  state_->values = std::move(values);
}

HostedModelMask HostedModelMaskCache::operator()() const {
  std::lock_guard lock(state_->mutex);
  const auto now = state_->version ? state_->version() : std::nullopt;
  if (now && state_->madeAt == now) return state_->mask;
  state_->mask = HostedModelMask(state_->values());
  state_->madeAt = now;
  return state_->mask;
}

}  // namespace murmory::ai
