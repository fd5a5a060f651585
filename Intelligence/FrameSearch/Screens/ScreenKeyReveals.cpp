#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"

#include <algorithm>
#include <cmath>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenTextTokens.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Smallest number of edits that turn `shorter` into some stretch of `longer`.
template <class Seq>
std::size_t infixDistance(const Seq& shorter, const Seq& longer) {
  std::vector<std::size_t> previous(longer.size() + 1, 0), current(longer.size() + 1, 0);
  for (std::size_t i = 1; i <= shorter.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= longer.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (shorter[i - 1] == longer[j - 1] ? 0 : 1);
      current[j] = std::min({substitution, previous[j] + 1, current[j - 1] + 1});
    }
    std::swap(previous, current);
  }
  return *std::min_element(previous.begin(), previous.end());
}

const std::vector<std::string_view>& valueTrimSet() {
  static const std::vector<std::string_view> set = {
      "\"", "'", "\u201C", "\u201D", "\u2018", "\u2019", "(", ")", "[", "]", "{", "}", "<", ">", "\u00AB",
      "\u00BB", ",", ";", ":", "|", "`", " ", "\t"};
  return set;
}

bool isBullet(std::string_view c) {
  static const std::string_view bullets[] = {"\u2022", "*", "\u00B7", "\u25AA", "\u25E6", ">", "\u203A", "\u00BB"};
  return std::find(std::begin(bullets), std::end(bullets), c) != std::end(bullets);
}

enum class CharClass { upper, lower, numeric, other, none };

CharClass classOf(char32_t c) {
  if (keytext::isLetter(c)) {
    if (keytext::isUpper(c)) return CharClass::upper;
    if (keytext::isLower(c)) return CharClass::lower;
    return CharClass::none;
  }
  if (keytext::isNumeric(c)) return CharClass::numeric;
  return CharClass::other;
}

bool allHex(std::string_view value) {
  auto chars = keytext::characters(value);
  if (chars.empty()) return false;
  return std::all_of(chars.begin(), chars.end(), [](auto c) { return keytext::isHexDigit(keytext::firstCodePoint(c)); });
}

bool isWholeGuid(std::string_view value) {
  auto m = ScreenTextTokens::guid().firstMatch(value);
  return m && m->whole.begin == 0 && m->whole.end == value.size();
}

}  // namespace

std::string ScreenKeyReveals::fold(std::string_view text) {
  std::string lowered = keytext::lower(text);
  if (isAscii(lowered)) {
    for (char& c : lowered) {
      if (c == 'o' || c == '@') c = '0';
      else if (c == 'l' || c == 'i' || c == '|') c = '1';
    }
    return lowered;
  }
  std::string out;
  out.reserve(lowered.size());
  for (char32_t c : platform::unicode::toCodePoints(lowered)) {
    if (c == U'o' || c == U'@' || c == U'\u00F3' || c == U'\u00F2') {
      out += '0';
    } else if (c == U'l' || c == U'i' || c == U'|') {
      out += '1';
    } else {
      out += platform::unicode::fromCodePoints(std::u32string_view(&c, 1));
    }
  }
  return out;
}

std::string ScreenKeyReveals::stripped(std::string_view line) {
  std::string_view s = keytext::trimWhitespaceAndNewlines(line);
  while (!s.empty()) {
    auto chars = keytext::characters(s);
    if (isBullet(chars[0])) {
      s = keytext::trimWhitespaceAndNewlines(s.substr(chars[0].size()));
    } else if (chars.size() >= 2 && chars[0] == "-" && chars[1] == " ") {
      s = keytext::trimWhitespaceAndNewlines(s.substr(1));
    } else {
      break;
    }
  }
  return std::string(s);
}

bool ScreenKeyReveals::isLabel(std::string_view text, const ScreenCaptureConfiguration& configuration) {
  const auto words = keytext::splitWhitespace(text);
  if (words.empty() || static_cast<std::int64_t>(words.size()) > configuration.keyRevealMaximumLabelWords) return false;
  std::string compact;
  for (auto c : keytext::characters(text)) {
    const char32_t cp = keytext::firstCodePoint(c);
    if (keytext::isLetter(cp)) {
      compact += c;
      continue;
    }
    if (keytext::isWhitespace(cp) || c == "(" || c == ")" || c == "-" || c == "_" || c == "/") continue;
    return false;
  }
  for (auto w : words) {
    if (w.front() == '-') return false;
  }
  compact = keytext::lower(compact);
  return std::any_of(configuration.keyRevealLabels.begin(), configuration.keyRevealLabels.end(),
                     [&](const std::string& label) { return keytext::endsWith(compact, label); });
}

std::string ScreenKeyReveals::trimmedValue(std::string_view text) {
  std::string_view s = keytext::trimSet(text, valueTrimSet());
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

bool ScreenKeyReveals::isAddress(std::string_view value) {
  return ScreenTextTokens::url().search(value) || ScreenTextTokens::email().search(value) ||
         ScreenTextTokens::domain().search(value);
}

int ScreenKeyReveals::classes(std::string_view value) {
  bool seen[4] = {false, false, false, false};
  for (auto c : keytext::characters(value)) {
    const auto k = classOf(keytext::firstCodePoint(c));
    if (k != CharClass::none) seen[static_cast<int>(k)] = true;
  }
  return static_cast<int>(std::count(std::begin(seen), std::end(seen), true));
}

bool ScreenKeyReveals::isLabelledValue(std::string_view value, const ScreenCaptureConfiguration& configuration) {
  if (isWholeGuid(value)) return true;
  const auto chars = keytext::characters(value);
  const auto n = static_cast<std::int64_t>(chars.size());
  if (n >= configuration.keyHexMinimumLength && allHex(value)) return true;
  if (std::all_of(chars.begin(), chars.end(),
                  [](auto c) { return c == "-" || keytext::isHexDigit(keytext::firstCodePoint(c)); }))
    return false;
  if (n < configuration.keyLabelledMinimumLength) return false;
  if (std::any_of(chars.begin(), chars.end(), [](auto c) { return keytext::isWhitespace(keytext::firstCodePoint(c)); }))
    return false;
  if (isAddress(value)) return false;
  return classes(value) >= configuration.keyLabelledMinimumClasses;
}

std::size_t ScreenKeyReveals::longestHexRun(std::string_view text) {
  std::size_t best = 0, run = 0;
  for (auto c : keytext::characters(text)) {
    run = keytext::isHexDigit(keytext::firstCodePoint(c)) ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

bool ScreenKeyReveals::isSecretLooking(std::string_view token, const ScreenCaptureConfiguration& configuration) {
  const auto chars = keytext::characters(token);
  const auto n = static_cast<std::int64_t>(chars.size());
  if (n < configuration.keySecretMinimumLength) return false;
  bool upper = false, lower = false, digit = false;
  for (auto c : chars) {
    if (c.size() != 1) return false;
    const char ch = c[0];
    if (ch >= 'A' && ch <= 'Z') upper = true;
    else if (ch >= 'a' && ch <= 'z') lower = true;
    else if (ch >= '0' && ch <= '9') digit = true;
    else if (std::string_view("~_-.+/=").find(ch) == std::string_view::npos) return false;
  }
  if (!upper || !lower || !digit) return false;
  if (isAddress(token)) return false;
  static const platform::IcuRegex guidStart("[0-9a-zA-Z]{8}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{4}");
  if (guidStart.search(token)) return false;
  if (static_cast<std::int64_t>(longestHexRun(token)) >= configuration.keySecretMaximumHexRun) return false;
  std::int64_t switches = 0;
  for (std::size_t i = 1; i < chars.size(); ++i) {
    if (classOf(static_cast<unsigned char>(chars[i - 1][0])) != classOf(static_cast<unsigned char>(chars[i][0]))) ++switches;
  }
  return static_cast<double>(switches) >= configuration.keySecretMinimumSwitchShare * static_cast<double>(n);
}

std::optional<std::pair<std::string, std::string>> ScreenKeyReveals::labelledValue(
    std::string_view line, const ScreenCaptureConfiguration& configuration) {
  // The first character's first code point is the line's: no need to list the characters.
  if (line.empty() || !keytext::isLetter(keytext::firstCodePoint(line))) return std::nullopt;
  const auto separator = line.find_first_of(":=");
  if (separator != std::string_view::npos) {
    const std::string_view label = line.substr(0, separator);
    static const std::vector<std::string_view> restTrim = {" ", ":", "=", "-"};
    const std::string_view rest = keytext::trimSet(line.substr(separator + 1), restTrim);
    if (isLabel(label, configuration)) {
      const auto words = keytext::splitSpaces(rest);
      if (!words.empty()) {
        std::string value = trimmedValue(words[0]);
        if (isLabelledValue(value, configuration)) {
          return std::make_pair(std::string(keytext::trimWhitespaceAndNewlines(label)), std::move(value));
        }
      }
    }
  }
  const auto words = keytext::splitSpaces(line);
  for (std::size_t k = 1; k < words.size(); ++k) {
    if (static_cast<std::int64_t>(k) > configuration.keyRevealMaximumLabelWords) break;
    std::string candidate = trimmedValue(words[k]);
    if (!isLabelledValue(candidate, configuration)) continue;
    const bool strong = isWholeGuid(candidate) || allHex(candidate) || isSecretLooking(candidate, configuration);
    std::vector<std::string_view> labelWords(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(k));
    std::string label = keytext::joined(labelWords, " ");
    if (strong && isLabel(label, configuration)) return std::make_pair(std::move(label), std::move(candidate));
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> ScreenKeyReveals::labelledPairs(
    std::string_view text, const ScreenCaptureConfiguration& configuration) {
  const std::string validText = keytext::valid(text);
  std::vector<std::string> pieces;
  for (auto line : keytext::splitLineBreaks(validText)) {
    for (auto part : keytext::splitOn(line, ';')) {
      std::string s = stripped(part);
      if (!s.empty()) pieces.push_back(std::move(s));
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  static const std::vector<std::string_view> labelTrim = {":", "=", " "};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (auto pair = labelledValue(pieces[i], configuration)) {
      pairs.push_back(std::move(*pair));
      continue;
    }
    const std::string_view label = keytext::trimSet(pieces[i], labelTrim);
    if (i + 1 < pieces.size() && isLabel(label, configuration)) {
      const auto words = keytext::splitSpaces(pieces[i + 1]);
      if (words.empty()) continue;
      std::string value = trimmedValue(words[0]);
      if (isLabelledValue(value, configuration)) pairs.emplace_back(std::string(label), std::move(value));
    }
  }
  return pairs;
}

std::vector<std::string> ScreenKeyReveals::secretTokens(std::string_view text,
                                                        const ScreenCaptureConfiguration& configuration) {
  const std::string validText = keytext::valid(text);
  std::vector<std::string> tokens;
  for (auto word : keytext::splitWhitespace(validText)) {
    std::string token = trimmedValue(word);
    if (isSecretLooking(token, configuration)) tokens.push_back(std::move(token));
  }
  return tokens;
}

bool ScreenKeyReveals::same(std::string_view a, std::string_view b, const ScreenCaptureConfiguration& configuration) {
  if (a == b) return true;
  const bool ascii = isAscii(a) && isAscii(b);
  const auto ca = ascii ? std::vector<std::string_view>{} : keytext::characters(a);
  const auto cb = ascii ? std::vector<std::string_view>{} : keytext::characters(b);
  const std::size_t la = ascii ? a.size() : ca.size();
  const std::size_t lb = ascii ? b.size() : cb.size();
  const bool aShorter = la <= lb;
  const std::size_t shorter = aShorter ? la : lb;
  const std::size_t longer = aShorter ? lb : la;
  if (shorter == 0) return false;
  if (static_cast<double>(shorter) < configuration.keyValueMinimumOverlap * static_cast<double>(longer)) return false;
  const double share = std::isnan(configuration.keyValueMismatchShare) ? 0.0 : std::max(configuration.keyValueMismatchShare, 0.0);
  const auto allowed = static_cast<std::size_t>(std::min(share * static_cast<double>(shorter), 1e12));
  if (ascii) {
    return infixDistance(aShorter ? a : b, aShorter ? b : a) <= allowed;
  }
  return infixDistance(aShorter ? ca : cb, aShorter ? cb : ca) <= allowed;
}

std::vector<ScreenKeyReveals::Value> ScreenKeyReveals::values(std::string_view text,
                                                              const ScreenCaptureConfiguration& configuration) {
  std::vector<Value> out;
  for (const auto& [label, value] : labelledPairs(text, configuration)) {
    std::string key = fold(value);
    const bool known = std::any_of(out.begin(), out.end(), [&](const Value& v) {
      return v.labelled && same(v.key, key, configuration);
    });
    if (!known) out.push_back(Value{true, std::move(key)});
  }
  for (const auto& token : secretTokens(text, configuration)) {
    std::string key = fold(token);
    const bool known = std::any_of(out.begin(), out.end(), [&](const Value& v) {
      return v.key == key || same(v.key, key, configuration);
    });
    if (!known) out.push_back(Value{false, std::move(key)});
  }
  return out;
}

std::string ScreenKeyReveals::masked(std::string_view text, const ScreenCaptureConfiguration& configuration,
                                     std::string_view mask) {
  std::vector<std::string> found;
  for (auto& [label, value] : labelledPairs(text, configuration)) found.push_back(std::move(value));
  for (auto& token : secretTokens(text, configuration)) found.push_back(std::move(token));
  // Longer values first, so that a value holding a shorter one goes whole.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out = keytext::valid(text);
  for (const auto& value : found) {
    if (!value.empty()) out = keytext::replacedAll(out, value, mask);
  }
  return out;
}

}  // namespace murmory::ai
