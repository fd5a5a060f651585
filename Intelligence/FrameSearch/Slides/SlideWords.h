#pragma once
// Word sets of slide and screen text, and the overlaps that compare them. Pure functions.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::ai {

struct SlideWords {
  using WordSet = std::set<std::string>;

  // The lower-cased runs of letters and numbers (split at every other character), each at least
  // `minimumLength` characters long.
  static WordSet words(std::string_view text, std::int64_t minimumLength);
  // |a ∩ b| / |a ∪ b|; 1 when both are empty.
  static double jaccard(const WordSet& a, const WordSet& b);
  // The share of `earlier`'s words still in `later`; 1 when `earlier` is empty.
  static double keptShare(const WordSet& earlier, const WordSet& later);
};

// The words every read state of a recording carries, when there are at least three states with
// words: a deck's header, footer or company line. They say nothing about which slide a state shows,
// so the measures below leave them out. Built from no state (the default) they leave out nothing
// and are the plain measures of SlideWords.
class SlideDeckWords {
 public:
  SlideDeckWords() = default;
  explicit SlideDeckWords(const std::vector<const SlideWords::WordSet*>& states);

  bool isOnEveryState(const std::string& word) const { return everywhere_.contains(word); }
  // The number of words of `words` left once those on every state are out.
  std::size_t count(const SlideWords::WordSet& words) const;
  // SlideWords::jaccard and keptShare without the words on every state, and the words shared over
  // the smaller set's (1 when that set is empty), likewise.
  double jaccard(const SlideWords::WordSet& a, const SlideWords::WordSet& b) const;
  double keptShare(const SlideWords::WordSet& earlier, const SlideWords::WordSet& later) const;
  double overlap(const SlideWords::WordSet& a, const SlideWords::WordSet& b) const;

 private:
  std::size_t common(const SlideWords::WordSet& a, const SlideWords::WordSet& b) const;

  std::set<std::string> everywhere_;
};

}  // namespace murmory::ai
