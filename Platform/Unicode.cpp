#include "Platform/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>

namespace murmory::platform::unicode {

namespace {

icu::UnicodeString toUnicode(std::string_view text) {
  // fromUTF8 replaces each ill-formed sequence with U+FFFD.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// One grapheme iterator per thread: creating one loads rules, and an iterator is not thread-safe.
// The root locale keeps results the same on every machine.
icu::BreakIterator& characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) throw std::runtime_error("ICU character break iterator unavailable");
    return it;
  }();
  return *iterator;
}

// Calls `visit(end)` with the UTF-8 byte offset after each user-perceived character of valid
// UTF-8 `text`, until it returns false.
template <class Visit>
void forEachCharacterEnd(std::string_view text, Visit visit) {
  if (text.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return;
  icu::BreakIterator& it = characterIterator();
  it.setText(utext, status);
  if (U_SUCCESS(status)) {
    it.first();
    // On UTF-8 text the iterator's native indexes are byte offsets.
    for (int32_t end = it.next(); end != icu::BreakIterator::DONE; end = it.next()) {
      if (!visit(static_cast<std::size_t>(end))) break;
    }
  }
  // Detach before closing so that the cached iterator never points at freed text.
  it.setText(icu::UnicodeString());
  utext_close(utext);
}

const icu::Normalizer2& normalizer(bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("ICU normalizer unavailable");
  return *n;
}

icu::UnicodeString normalize(const icu::UnicodeString& text, bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer(composed).normalize(text, status);
  return U_SUCCESS(status) ? out : text;
}

bool isCodePoint(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

UChar32 asIcu(char32_t c) { return static_cast<UChar32>(c); }

}  // namespace

// MARK: Characters

namespace {

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Whether a character boundary surely lies between bytes i - 1 and i: two ASCII characters always
// break apart except CR LF. Anything next to a non-ASCII byte may join it (a combining mark after
// a letter, a prepended sign before one), so only ICU can tell there.
bool surelyBreaksBefore(std::string_view text, std::size_t i) {
  return isAscii(text[i - 1]) && isAscii(text[i]) && !(text[i - 1] == '\r' && text[i] == '\n');
}

std::size_t icuCharacterCount(std::string_view text) {
  const std::string valid = sanitizeUtf8(text);
  std::size_t count = 0;
  forEachCharacterEnd(valid, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

}  // namespace

std::size_t characterCount(std::string_view text) {
  // Transcripts and prompts are mostly ASCII: count those stretches byte by byte and hand ICU only
  // the pieces around other text, cut where a boundary is certain, so the sum is the whole count.
  std::size_t count = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (isAscii(text[i]) && (i + 1 == n || isAscii(text[i + 1]))) {
      i += text[i] == '\r' && i + 1 < n && text[i + 1] == '\n' ? 2 : 1;
      ++count;
      continue;
    }
    std::size_t end = i + 1;
    while (end < n && !surelyBreaksBefore(text, end)) ++end;
    count += icuCharacterCount(text.substr(i, end - i));
    i = end;
  }
  return count;
}

std::string prefixCharacters(std::string_view text, std::size_t maxCharacters) {
  std::string valid = sanitizeUtf8(text);
  if (maxCharacters == 0) return {};
  std::size_t cut = 0, count = 0;
  forEachCharacterEnd(valid, [&](std::size_t end) {
    cut = end;
    return ++count < maxCharacters;
  });
  valid.resize(cut);
  return valid;
}

std::vector<std::size_t> characterBoundaries(std::string_view text) {
  std::vector<std::size_t> bounds{0};
  forEachCharacterEnd(text, [&](std::size_t end) {
    bounds.push_back(end);
    return true;
  });
  if (bounds.back() != text.size()) bounds.push_back(text.size());
  return bounds;
}

std::vector<std::string> characters(std::string_view text) {
  const std::string valid = sanitizeUtf8(text);
  const auto bounds = characterBoundaries(valid);
  std::vector<std::string> out;
  out.reserve(bounds.size() - 1);
  for (std::size_t i = 1; i < bounds.size(); ++i) out.emplace_back(valid.substr(bounds[i - 1], bounds[i] - bounds[i - 1]));
  return out;
}

std::string prefixBytes(std::string_view text, std::size_t maxBytes) {
  std::string valid = sanitizeUtf8(text);
  if (valid.size() <= maxBytes) return valid;
  std::size_t cut = 0;
  forEachCharacterEnd(valid, [&](std::size_t end) {
    if (end > maxBytes) return false;
    cut = end;
    return true;
  });
  valid.resize(cut);
  return valid;
}

// MARK: Case and normalization

std::string foldCase(std::string_view text) { return toUtf8(toUnicode(text).foldCase(U_FOLD_CASE_DEFAULT)); }

std::string foldCaseAndDiacritics(std::string_view text) {
  icu::UnicodeString folded = toUnicode(text).foldCase(U_FOLD_CASE_DEFAULT);
  icu::UnicodeString decomposed = normalize(folded, false);
  icu::UnicodeString stripped;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    i += U16_LENGTH(c);
  }
  return toUtf8(normalize(stripped, true));
}

std::optional<std::size_t> foldedPrefixEnd(std::string_view text, std::string_view prefix) {
  const std::string wanted = foldCaseAndDiacritics(prefix);
  if (wanted.empty()) return std::size_t{0};
  std::string valid = sanitizeUtf8(text);
  std::optional<std::size_t> found;
  forEachCharacterEnd(valid, [&](std::size_t end) {
    std::string folded = foldCaseAndDiacritics(std::string_view(valid).substr(0, end));
    if (folded == wanted) {
      found = end;
      return false;
    }
    // Folding works per character, so once the folded text stops being a start of the prefix
    // no longer piece of the text can match.
    return folded.size() < wanted.size() && wanted.compare(0, folded.size(), folded) == 0;
  });
  return found;
}

bool foldedEquals(std::string_view a, std::string_view b) {
  return a == b || foldCaseAndDiacritics(a) == foldCaseAndDiacritics(b);
}

bool foldedContains(std::string_view text, std::string_view part) {
  const std::string wanted = foldCaseAndDiacritics(part);
  return !wanted.empty() && foldCaseAndDiacritics(text).find(wanted) != std::string::npos;
}

bool foldedStartsWith(std::string_view text, std::string_view prefix) {
  return !foldCaseAndDiacritics(prefix).empty() && foldedPrefixEnd(text, prefix).has_value();
}

std::string lowercased(std::string_view text) { return toUtf8(toUnicode(text).toLower(icu::Locale::getRoot())); }

std::string uppercased(std::string_view text) { return toUtf8(toUnicode(text).toUpper(icu::Locale::getRoot())); }

std::string normalizeNFC(std::string_view text) { return toUtf8(normalize(toUnicode(text), true)); }

std::string normalizeNFD(std::string_view text) { return toUtf8(normalize(toUnicode(text), false)); }

// MARK: Whitespace and validity

std::optional<std::int64_t> asciiDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string trim(std::string_view text) {
  std::string valid = sanitizeUtf8(text);
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  const auto length = static_cast<int32_t>(valid.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, 0, previous, c);
    if (!u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return valid.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool isValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);  // c < 0 for ill-formed input, surrogates and overlong forms included
    if (c < 0) return false;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  return toUtf8(toUnicode(text));
}

std::string fileNameText(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  if (std::any_of(bytes.begin(), bytes.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x80 && b <= 0x9F;
      })) {
    return sanitizeUtf8(bytes);
  }
  std::u32string points;
  points.reserve(bytes.size());
  for (char c : bytes) points.push_back(static_cast<unsigned char>(c));
  return fromCodePoints(points);
}

// MARK: Categories

bool isLetter(char32_t c) { return isCodePoint(c) && u_isalpha(asIcu(c)); }

bool isAlphabetic(char32_t c) { return isCodePoint(c) && u_hasBinaryProperty(asIcu(c), UCHAR_ALPHABETIC); }

bool isDigit(char32_t c) { return isCodePoint(c) && u_charType(asIcu(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool isNumeric(char32_t c) { return isCodePoint(c) && (U_GET_GC_MASK(asIcu(c)) & U_GC_N_MASK) != 0; }

bool isUppercaseLetter(char32_t c) { return isCodePoint(c) && u_charType(asIcu(c)) == U_UPPERCASE_LETTER; }

// Letters (L*), marks (M*) and numbers (N*), the usual "alphanumerics" character set.
bool isAlphanumeric(char32_t c) {
  if (!isCodePoint(c)) return false;
  constexpr uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
  return (U_GET_GC_MASK(asIcu(c)) & mask) != 0;
}

bool isWhitespace(char32_t c) { return isCodePoint(c) && u_hasBinaryProperty(asIcu(c), UCHAR_WHITE_SPACE); }

bool isNewline(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isOfScriptWithoutSpaces(char32_t c) {
  if (c < 0x0E00 || !isCodePoint(c)) return false;
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(asIcu(c), &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
    case USCRIPT_TIBETAN: return U_SUCCESS(status);
    default: return false;
  }
}

bool isPunctuation(char32_t c) { return isCodePoint(c) && (U_GET_GC_MASK(asIcu(c)) & U_GC_P_MASK) != 0; }

bool isSymbol(char32_t c) { return isCodePoint(c) && (U_GET_GC_MASK(asIcu(c)) & U_GC_S_MASK) != 0; }

bool isControl(char32_t c) {
  if (!isCodePoint(c)) return false;
  auto type = u_charType(asIcu(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isPrivateUse(char32_t c) { return isCodePoint(c) && u_charType(asIcu(c)) == U_PRIVATE_USE_CHAR; }

std::string displayableText(std::string_view text, TextLines lines) {
  std::u32string kept;
  for (char32_t c : toCodePoints(text)) {
    const bool spacing = c == U'\n' || c == U'\t';
    if (lines == TextLines::oneLine && (spacing || c == U'\r')) {
      kept += U' ';
    } else if (spacing || (!isControl(c) && !isPrivateUse(c))) {
      kept += c;
    }
  }
  return fromCodePoints(kept);
}

bool hasControlCharacter(std::string_view text) {
  for (char32_t c : toCodePoints(text))
    if (isCodePoint(c) && u_charType(asIcu(c)) == U_CONTROL_CHAR) return true;
  return false;
}

// MARK: Code points

std::u32string toCodePoints(std::string_view text) {
  std::string valid = sanitizeUtf8(text);
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  const auto length = static_cast<int64_t>(valid.size());
  std::u32string out;
  out.reserve(valid.size());
  for (int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string fromCodePoints(std::u32string_view codePoints) {
  std::string out;
  out.reserve(codePoints.size());
  for (char32_t c : codePoints) {
    if (!isCodePoint(c)) c = U'\uFFFD';
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, asIcu(c));  // c is a valid code point here
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
  }
  return out;
}

}  // namespace murmory::platform::unicode
