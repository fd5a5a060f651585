#pragma once
// Word sets of slide and screen text, and the two overlaps that compare them. Pure functions.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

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

}  // namespace murmory::ai
