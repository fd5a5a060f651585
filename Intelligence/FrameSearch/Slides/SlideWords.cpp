#include "Intelligence/FrameSearch/Slides/SlideWords.h"

#include "Intelligence/FrameSearch/Screens/KeyText.h"

namespace murmory::ai {

namespace {

std::size_t commonCount(const SlideWords::WordSet& a, const SlideWords::WordSet& b) {
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::size_t count = 0;
  for (const auto& word : small) count += large.count(word);
  return count;
}

}  // namespace

SlideWords::WordSet SlideWords::words(std::string_view text, std::int64_t minimumLength) {
  WordSet set;
  const std::string lowered = keytext::lower(keytext::valid(text));
  std::string current;
  std::int64_t length = 0;
  auto finish = [&] {
    if (length > 0 && length >= minimumLength) set.insert(current);
    current.clear();
    length = 0;
  };
  for (auto c : keytext::characters(lowered)) {
    const char32_t cp = keytext::firstCodePoint(c);
    if (keytext::isLetter(cp) || keytext::isNumeric(cp)) {
      current += c;
      ++length;
    } else {
      finish();
    }
  }
  finish();
  return set;
}

double SlideWords::jaccard(const WordSet& a, const WordSet& b) {
  const std::size_t common = commonCount(a, b);
  const std::size_t all = a.size() + b.size() - common;
  return all == 0 ? 1.0 : static_cast<double>(common) / static_cast<double>(all);
}

double SlideWords::keptShare(const WordSet& earlier, const WordSet& later) {
  if (earlier.empty()) return 1.0;
  return static_cast<double>(commonCount(earlier, later)) / static_cast<double>(earlier.size());
}

}  // namespace murmory::ai
