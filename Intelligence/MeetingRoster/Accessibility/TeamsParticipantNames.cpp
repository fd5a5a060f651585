#include "Intelligence/MeetingRoster/Accessibility/TeamsParticipantNames.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "Intelligence/MeetingRoster/Accessibility/AXTextMatch.h"
#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;
using axmatch::commaPieces;
using axmatch::equalsAny;

namespace {

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  return out.append(text.substr(start));
}

// Typographic apostrophes as plain ones, trimmed.
std::string normalise(std::string_view text) { return unicode::trim(replaceAll(text, "\u2019", "'")); }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t space = text.find(' ', start);
    if (space == std::string_view::npos) space = text.size();
    if (space > start) out.emplace_back(text.substr(start, space - start));
    start = space + 1;
  }
  return out;
}

std::string firstCharacter(std::string_view text) {
  auto characters = unicode::characters(text);
  return characters.empty() ? std::string() : characters.front();
}

// A cased character shown in lower case (its upper case differs), and the reverse.
bool startsLowercase(std::string_view text) {
  const std::string c = firstCharacter(text);
  return !c.empty() && unicode::lowercased(c) == c && unicode::uppercased(c) != c;
}
bool startsUppercase(std::string_view text) {
  const std::string c = firstCharacter(text);
  return !c.empty() && unicode::uppercased(c) == c && unicode::lowercased(c) != c;
}

bool isParticle(std::string_view word) {
  static constexpr std::array<std::string_view, 21> particles{"de",  "da",  "del", "della", "der", "den", "di",
                                                              "do",  "dos", "das", "du",    "van", "von", "bin",
                                                              "binti", "al", "el",  "la",    "le",  "y",   "e"};
  return std::find(particles.begin(), particles.end(), word) != particles.end();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Whitespace other than line breaks, from both ends.
std::string trimBlanks(std::string_view text) {
  auto points = unicode::toCodePoints(text);
  auto blank = [](char32_t c) { return unicode::isWhitespace(c) && !unicode::isNewline(c); };
  std::size_t begin = 0, end = points.size();
  while (begin < end && blank(points[begin])) ++begin;
  while (end > begin && blank(points[end - 1])) --end;
  return unicode::fromCodePoints(std::u32string_view(points).substr(begin, end - begin));
}

// The characters of the match that are numbers, read as a decimal count; digits of other
// scripts and counts beyond 64 bits are no count.
std::optional<std::int64_t> numberIn(std::string_view match) {
  std::string digits;
  for (char32_t c : unicode::toCodePoints(match)) {
    if (!unicode::isNumeric(c)) continue;
    if (c < U'0' || c > U'9') return std::nullopt;
    digits.push_back(static_cast<char>(c));
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> TeamsParticipantNames::participantName(std::string_view label, const List& texts,
                                                                  bool requireLabel) {
  const std::string normalisedLabel = normalise(label);
  std::optional<std::string> best;
  std::size_t bestLength = 0;
  for (const auto& text : texts) {
    const std::string candidate = normalise(text);
    if (candidate.empty()) continue;
    if (candidate != normalisedLabel && !normalisedLabel.starts_with(candidate + ",")) continue;
    const std::size_t length = unicode::characterCount(candidate);
    if (!best || length > bestLength) {
      best = candidate;
      bestLength = length;
    }
  }
  if (best) return best;
  if (requireLabel) return std::nullopt;
  for (const auto& text : texts)
    if (!text.empty()) return text;
  auto pieces = commaPieces(normalisedLabel);
  if (!pieces.empty() && !pieces.front().empty()) return pieces.front();
  return std::nullopt;
}

TeamsParticipantNames::List TeamsParticipantNames::chips(std::string_view text, std::string_view name) {
  const std::string normalised = normalise(text);
  std::size_t restAt;
  if (normalised.starts_with(name)) {
    restAt = name.size();
  } else {
    const std::string item = ", " + std::string(name) + ",";
    const std::size_t at = normalised.find(item);
    if (at == std::string::npos) return {};
    restAt = at + item.size();
  }
  List out;
  for (auto& piece : commaPieces(std::string_view(normalised).substr(restAt)))
    if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::string TeamsParticipantNames::separatingBadges(std::string_view label, const List& badges) {
  const std::size_t comma = label.find(',');
  const std::string first = trimBlanks(label.substr(0, comma));
  const auto firstCharacters = unicode::characters(first);
  for (const auto& badge : badges) {
    const std::string spaced = " " + badge;
    const std::size_t count = unicode::characterCount(spaced);
    if (count >= firstCharacters.size()) continue;
    std::string tail;
    for (std::size_t i = firstCharacters.size() - count; i < firstCharacters.size(); ++i) tail += firstCharacters[i];
    if (unicode::lowercased(tail) != unicode::lowercased(spaced)) continue;
    std::string out = first.substr(0, first.size() - tail.size()) + "," + spaced;
    if (comma != std::string_view::npos) out += std::string(label.substr(comma));
    return out;
  }
  return std::string(label);
}

bool TeamsParticipantNames::labelStartsWith(std::string_view text, std::string_view word) {
  const std::string t = normalise(text);
  const std::string w(word);
  return t == w || t.starts_with(w + ",") || t.find(", " + w + ",") != std::string::npos || t.ends_with(", " + w);
}

bool TeamsParticipantNames::isTitleCaseName(std::string_view text) {
  const auto list = words(text);
  if (list.empty() || list.size() > 5) return false;
  for (const auto& word : list) {
    const auto points = unicode::toCodePoints(word);
    if (points.empty() || !unicode::isLetter(points.front())) return false;
    if (startsLowercase(word) && !isParticle(word)) return false;
  }
  return true;
}

std::optional<std::string> TeamsParticipantNames::strippingChips(std::string_view label, const List& chips) {
  auto pieces = commaPieces(label);
  while (!pieces.empty() && (pieces.back().empty() || equalsAny(pieces.back(), chips))) pieces.pop_back();
  std::string joined = join(pieces, ", ");
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::optional<std::string> TeamsParticipantNames::nameFromLabel(std::string_view label, const List& chips) {
  std::vector<std::string> taken;
  for (const auto& part : commaPieces(label)) {
    const bool nameLike = !part.empty() && !equalsAny(part, chips) && isTitleCaseName(part);
    if (!nameLike) {
      if (!taken.empty()) break;
      continue;
    }
    taken.push_back(part);
    if (taken.size() == 2) break;
  }
  if (taken.empty()) return strippingChips(label, chips);
  return join(taken, ", ");
}

std::optional<std::string> TeamsParticipantNames::innerName(std::string_view label, const List& texts,
                                                            const List& chips) {
  auto name = nameFromLabel(label, chips);
  if (!name) return std::nullopt;
  const std::size_t comma = name->find(", ");
  if (!isTitleCaseName(std::string_view(*name).substr(0, comma))) return std::nullopt;
  for (const auto& text : texts)
    if (unicode::trim(text) == *name) return name;
  return std::nullopt;
}

std::optional<std::int64_t> TeamsParticipantNames::headCount(std::string_view text) {
  static const platform::IcuRegex inParentheses(R"(\((\d+)\))");
  static const platform::IcuRegex total(R"((\d+)\s+total)");
  for (const platform::IcuRegex* pattern : {&inParentheses, &total}) {
    auto match = pattern->firstMatch(text);
    if (!match) continue;
    if (auto count = numberIn(text.substr(match->whole.begin, match->whole.end - match->whole.begin))) return count;
  }
  return std::nullopt;
}

std::string TeamsParticipantNames::cleanedStoredName(std::string_view name, const List& chips) {
  std::vector<std::string> parts;
  for (auto& part : commaPieces(name))
    if (!part.empty()) parts.push_back(std::move(part));
  bool nameLike = false;
  for (const auto& part : parts) {
    if (equalsAny(part, chips)) continue;
    const auto partWords = words(part);
    if (partWords.size() > 2 && startsUppercase(partWords.front()) && !isTitleCaseName(part)) continue;
    nameLike = true;
    break;
  }
  if (!nameLike) return {};
  if (name.find(',') == std::string_view::npos) return std::string(name);
  auto cleaned = nameFromLabel(name, chips);
  if (!cleaned || *cleaned == name) return std::string(name);
  const auto kept = commaPieces(*cleaned);
  for (const auto& part : parts) {
    if (std::find(kept.begin(), kept.end(), part) != kept.end()) continue;
    if (equalsAny(part, chips)) continue;
    // A descriptive phrase ("joined from a phone") has a lower-case word after its first.
    const auto partWords = words(part);
    const bool descriptive =
        partWords.size() >= 2 && std::any_of(partWords.begin() + 1, partWords.end(),
                                             [](const std::string& word) { return startsLowercase(word); });
    if (!descriptive) return std::string(name);
  }
  return *cleaned;
}

}  // namespace murmory::ai
