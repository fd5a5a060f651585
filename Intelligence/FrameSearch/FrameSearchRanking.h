#pragma once
// The pure steps of searching one recording's video: a typed query as a full-text match expression
// over on-screen text, stored frame vectors ranked by cosine similarity to a query vector, ranked
// lists of frame times fused by reciprocal rank fusion, and a ranking collapsed into distinct
// moments at least a window apart. Stateless but for the constant stop words; safe on any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Database/FrameIndexRecords.h"

namespace murmory::ai {

struct FrameSearchRanking {
  FrameSearchRanking() = delete;

  // Every query is read only this far, whatever its size, and a match expression keeps only its
  // first terms: an FTS5 disjunction of hundreds of terms over a large frame index holds the
  // database for seconds.
  static constexpr std::size_t maxQueryCharacters = 256;
  static constexpr std::size_t maxQueryBytes = 65536;  // read before the characters are counted
  static constexpr std::size_t maxMatchTerms = 16;

  // 263 lower-case English words, never searched as terms.
  static const std::unordered_set<std::string>& stopwords();

  // The query's first maxQueryCharacters characters.
  static std::string boundedQuery(std::string_view query);

  // The query's words (lower-cased runs of letters and numbers, at least 2 characters, not stop
  // words, first occurrence only), at most maxMatchTerms of them, each double-quoted with quotes
  // inside doubled, joined by " OR "; none when no word is left.
  static std::optional<std::string> ftsMatchExpression(std::string_view query);

  // Stored frames by cosine similarity to `query`, best first, equal scores earliest first (stable).
  // Vectors of another length, of zero or non-finite norm, or with a non-finite score are left out;
  // an empty or zero query ranks nothing.
  static std::vector<std::pair<std::int64_t, float>> cosineRanking(const std::vector<float>& query,
                                                                   const std::vector<db::FrameVector>& vectors);

  // Each list's entry at rank r (from 1) adds 1 / (k + r) to its time; best first, ties earliest.
  static std::vector<std::pair<std::int64_t, double>> reciprocalRankFusion(
      const std::vector<std::vector<std::int64_t>>& lists, double k);

  struct Collapsed {
    std::vector<std::pair<std::int64_t, double>> kept;
    bool hasMore = false;  // another distinct moment was left out
    bool operator==(const Collapsed&) const = default;
  };
  // Keeps, in the given order, each entry that lies at least `windowMs` from every entry kept so
  // far, up to `limit` of them.
  static Collapsed collapse(const std::vector<std::pair<std::int64_t, double>>& ranked, std::int64_t windowMs,
                            int limit);
};

}  // namespace murmory::ai
