#include "Intelligence/LiveRecap/LiveRecapNameMatcher.h"

#include <algorithm>

#include "Platform/Unicode.h"

namespace murmory::ai {
namespace unicode = platform::unicode;

std::vector<std::string> LiveRecapNameMatcher::words(std::string_view text) {
  std::vector<std::string> result;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) result.push_back(unicode::lowercased(word));
    word.clear();
  };
  for (const auto& c : unicode::characters(unicode::foldCaseAndDiacritics(text))) {
    const auto points = unicode::toCodePoints(c);
    if (!points.empty() && (unicode::isLetter(points[0]) || unicode::isNumeric(points[0]))) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  return result;
}

LiveRecapNameMatcher::LiveRecapNameMatcher(const std::vector<std::string>& names, std::int64_t minimumLength) {
  for (const auto& name : names) {
    auto w = words(name);
    if (w.empty()) continue;
    std::string joined;
    for (const auto& piece : w) joined += piece;
    if (static_cast<std::int64_t>(unicode::characterCount(joined)) < minimumLength) continue;
    if (std::find(phrases_.begin(), phrases_.end(), w) != phrases_.end()) continue;
    phrases_.push_back(std::move(w));
  }
}

std::optional<LiveRecapNameMatcher::Match> LiveRecapNameMatcher::firstMatch(std::string_view text) const {
  if (phrases_.empty()) return std::nullopt;
  const auto t = words(text);
  std::optional<std::size_t> bestEnd;
  for (const auto& phrase : phrases_) {
    if (phrase.size() > t.size()) continue;
    for (std::size_t i = 0; i + phrase.size() <= t.size(); ++i) {
      if (std::equal(phrase.begin(), phrase.end(), t.begin() + static_cast<std::ptrdiff_t>(i))) {
        const std::size_t end = i + phrase.size();
        if (!bestEnd || end < *bestEnd) bestEnd = end;
        break;
      }
    }
  }
  if (!bestEnd) return std::nullopt;
  Match match;
  for (std::size_t i = 0; i < *bestEnd; ++i) match.sentenceKey += (i ? " " : "") + t[i];
  return match;
}

}  // namespace murmory::ai
