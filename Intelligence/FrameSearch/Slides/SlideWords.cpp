#include "Intelligence/FrameSearch/Slides/SlideWords.h"

#include <algorithm>
#include <iterator>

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

SlideDeckWords::SlideDeckWords(const std::vector<const SlideWords::WordSet*>& states) {
  std::vector<const SlideWords::WordSet*> worded;
  for (const auto* words : states)
    if (!words->empty()) worded.push_back(words);
  // Two states sharing their words may be one slide read twice; a third makes a deck's furniture.
  if (worded.size() < 3) return;
  everywhere_ = *worded.front();
  for (std::size_t i = 1; i < worded.size() && !everywhere_.empty(); ++i) {
    std::set<std::string> kept;
    std::set_intersection(everywhere_.begin(), everywhere_.end(), worded[i]->begin(), worded[i]->end(),
                          std::inserter(kept, kept.end()));
    everywhere_ = std::move(kept);
  }
}

std::size_t SlideDeckWords::count(const SlideWords::WordSet& words) const {
  if (everywhere_.empty()) return words.size();
  return static_cast<std::size_t>(
      std::count_if(words.begin(), words.end(), [&](const std::string& w) { return !everywhere_.contains(w); }));
}

std::size_t SlideDeckWords::common(const SlideWords::WordSet& a, const SlideWords::WordSet& b) const {
  std::size_t n = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      if (!everywhere_.contains(*i)) ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

double SlideDeckWords::jaccard(const SlideWords::WordSet& a, const SlideWords::WordSet& b) const {
  const std::size_t shared = common(a, b);
  const std::size_t all = count(a) + count(b) - shared;
  return all == 0 ? 1.0 : static_cast<double>(shared) / static_cast<double>(all);
}

double SlideDeckWords::keptShare(const SlideWords::WordSet& earlier, const SlideWords::WordSet& later) const {
  const std::size_t size = count(earlier);
  return size == 0 ? 1.0 : static_cast<double>(common(earlier, later)) / static_cast<double>(size);
}

double SlideDeckWords::overlap(const SlideWords::WordSet& a, const SlideWords::WordSet& b) const {
  const std::size_t smaller = std::min(count(a), count(b));
  return smaller == 0 ? 1.0 : static_cast<double>(common(a, b)) / static_cast<double>(smaller);
}

}  // namespace murmory::ai
