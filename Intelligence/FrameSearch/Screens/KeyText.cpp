#include "Intelligence/FrameSearch/Screens/KeyText.h"

#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "Platform/Unicode.h"

namespace murmory::ai::keytext {

namespace {

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

icu::BreakIterator& characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) throw std::runtime_error("ICU character break iterator unavailable");
    return it;
  }();
  return *iterator;
}

}  // namespace

std::string valid(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  return platform::unicode::sanitizeUtf8(text);
}

namespace {

bool asciiByte(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Characters of a stretch of plain ASCII: one byte each, a carriage return and line feed together.
void asciiCharacters(std::string_view text, std::size_t begin, std::size_t end, std::vector<std::string_view>& out) {
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] == '\r' && i + 1 < end && text[i + 1] == '\n') {
      out.push_back(text.substr(i, 2));
      ++i;
    } else {
      out.push_back(text.substr(i, 1));
    }
  }
}

void icuCharacters(std::string_view text, std::size_t begin, std::size_t end, std::vector<std::string_view>& out) {
  const std::string_view part = text.substr(begin, end - begin);
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, part.data(), static_cast<int64_t>(part.size()), &status);
  if (U_FAILURE(status)) return;
  icu::BreakIterator& it = characterIterator();
  it.setText(utext, status);
  if (U_SUCCESS(status)) {
    std::size_t from = static_cast<std::size_t>(it.first());
    for (int32_t to = it.next(); to != icu::BreakIterator::DONE; to = it.next()) {
      const auto e = static_cast<std::size_t>(to);
      out.push_back(part.substr(from, e - from));
      from = e;
    }
  }
  it.setText(icu::UnicodeString());
  utext_close(utext);
}

}  // namespace

std::vector<std::string_view> characters(std::string_view text) {
  // Two ASCII characters are always two characters, a carriage return and line feed apart; only
  // what touches a non-ASCII character can join across. So the break iterator reads each stretch of
  // non-ASCII text with one ASCII character on either side (where a cluster surely begins and
  // ends), and the ASCII in between is split byte by byte. Mostly-ASCII screen text with the odd
  // symbol then costs little more than plain ASCII.
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && asciiByte(text[j])) ++j;
    if (j == n) {
      asciiCharacters(text, i, n, out);
      break;
    }
    std::size_t start = j;
    if (j > i) {
      start = j - 1;
      if (text[start] == '\n' && start > i && text[start - 1] == '\r') --start;
    }
    asciiCharacters(text, i, start, out);
    std::size_t k = j;
    while (true) {
      while (k < n && !asciiByte(text[k])) ++k;
      if (k == n) break;
      std::size_t after = k + 1;
      if (text[k] == '\r' && after < n && text[after] == '\n') ++after;
      k = after;
      if (k < n && !asciiByte(text[k])) continue;
      break;
    }
    icuCharacters(text, start, k, out);
    i = k;
  }
  return out;
}

std::size_t length(std::string_view text) {
  if (isAscii(text)) {
    std::size_t n = text.size();
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '\r' && text[i + 1] == '\n') --n;
    }
    return n;
  }
  return characters(text).size();
}

std::string prefix(std::string_view text, std::size_t n) {
  auto chars = characters(text);
  if (chars.size() <= n) return std::string(text);
  if (n == 0) return {};
  const auto& last = chars[n - 1];
  return std::string(text.substr(0, static_cast<std::size_t>(last.data() + last.size() - text.data())));
}

std::string lower(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return platform::unicode::lowercased(text);
}

char32_t firstCodePoint(std::string_view character) {
  if (character.empty()) return 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(character.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, static_cast<int32_t>(character.size()), c);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

bool isSpace(char32_t c) { return c == '\t' || c == ' ' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }
bool isWhitespace(char32_t c) { return c < 0x80 ? (c == ' ' || (c >= 9 && c <= 13)) : u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool isLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}
bool isNumeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_getNumericValue(static_cast<UChar32>(c)) != U_NO_NUMERIC_VALUE;
}
bool isUpper(char32_t c) { return c < 0x80 ? (c >= 'A' && c <= 'Z') : u_isUUppercase(static_cast<UChar32>(c)) != 0; }
bool isLower(char32_t c) { return c < 0x80 ? (c >= 'a' && c <= 'z') : u_isULowercase(static_cast<UChar32>(c)) != 0; }
bool isHexDigit(char32_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
  return (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46);
}

std::string_view trimSpaces(std::string_view text) { return trimIf(text, isSpace); }
std::string_view trimWhitespaceAndNewlines(std::string_view text) { return trimIf(text, isWhitespace); }

std::string_view trimSet(std::string_view text, const std::vector<std::string_view>& set) {
  auto inSet = [&](std::string_view c) {
    for (auto s : set) {
      if (s == c) return true;
    }
    return false;
  };
  if (isAscii(text)) {
    // Every character is one byte there but a carriage return with its line feed; called for
    // every word of recognised text, so no list of characters is made.
    auto inSetAt = [&](std::size_t at, std::size_t width) {
      for (auto s : set) {
        if (s.size() == width && s[0] == text[at] && (width == 1 || s[1] == text[at + 1])) return true;
      }
      return false;
    };
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
      const std::size_t width = end - begin >= 2 && text[begin] == '\r' && text[begin + 1] == '\n' ? 2 : 1;
      if (!inSetAt(begin, width)) break;
      begin += width;
    }
    while (end > begin) {
      const std::size_t width = end - begin >= 2 && text[end - 2] == '\r' && text[end - 1] == '\n' ? 2 : 1;
      if (!inSetAt(end - width, width)) break;
      end -= width;
    }
    return begin == end ? text.substr(0, 0) : text.substr(begin, end - begin);
  }
  auto chars = characters(text);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && inSet(chars[begin])) ++begin;
  while (end > begin && inSet(chars[end - 1])) --end;
  if (begin == end) return text.substr(0, 0);
  const auto from = static_cast<std::size_t>(chars[begin].data() - text.data());
  const auto to = static_cast<std::size_t>(chars[end - 1].data() + chars[end - 1].size() - text.data());
  return text.substr(from, to - from);
}

std::vector<std::string_view> splitOn(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto at = text.find(separator, start);
    const auto end = at == std::string_view::npos ? text.size() : at;
    if (end > start) out.push_back(text.substr(start, end - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::vector<std::string_view> splitSpaces(std::string_view text) { return splitOn(text, ' '); }

namespace {
template <class Pred>
std::vector<std::string_view> splitWhere(std::string_view text, Pred isSeparator, bool keepEmpty) {
  std::vector<std::string_view> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t start = 0, i = 0;
  while (i < n) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && isSeparator(static_cast<char32_t>(c))) {
      if (keepEmpty || at > start) out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = i;
    }
  }
  if (keepEmpty || n > start) out.push_back(text.substr(static_cast<std::size_t>(start)));
  return out;
}
}  // namespace

std::vector<std::string_view> splitWhitespace(std::string_view text) { return splitWhere(text, isWhitespace, false); }
std::vector<std::string_view> splitLineBreaks(std::string_view text) { return splitWhere(text, isLineBreak, true); }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool startsWith(std::string_view text, std::string_view part) { return text.substr(0, part.size()) == part; }
bool endsWith(std::string_view text, std::string_view part) {
  return text.size() >= part.size() && text.substr(text.size() - part.size()) == part;
}

std::string replacedAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(text);
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace murmory::ai::keytext
