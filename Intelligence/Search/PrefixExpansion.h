#pragma once
// Which terms of a library search match as prefixes, so that no query pays for more than its
// bounds. A prefix query merges the list of every word of the index that it begins: "plann"* reads
// "plan", no, "planned", "planner", "planning"... A term of a length the index keeps a prefix index
// for reads one list and is always a prefix. Every other term of `prefixFrom` characters or more
// is counted in the index (its reach): a term that begins more words or rows than one term may is
// searched whole; the others are prefixes cheapest first (fewest rows, then fewest words), as long
// as their rows together stay within the query's bound; the rest are searched whole. Only the
// terms a match expression keeps (UnifiedSearchFTS::keptTerms) are counted. Pure; safe anywhere.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Database/SearchRecords.h"

namespace murmory::ai {

struct PrefixExpansion {
  struct Bounds {
    std::int64_t wordsPerTerm = 0;
    std::int64_t rowsPerTerm = 0;
    std::int64_t rowsPerQuery = 0;  // 0: only the index's own prefix lengths, nothing counted
    bool operator==(const Bounds&) const = default;
  };
  // What a term followed by "*" reaches, counted until more than the given words or rows.
  using Reach = std::function<db::PrefixReach(const std::string& term, std::int64_t mostWords, std::int64_t mostRows)>;

  struct Plan {
    std::set<std::string> whole;  // terms of prefixFrom characters or more searched without "*"
    std::vector<std::string> tooWide;     // of them, those that alone reach past a term's bounds
    std::vector<std::string> overBudget;  // and those left out by the query's bound
    bool operator==(const Plan&) const = default;
  };

  static Plan plan(const std::vector<std::string>& terms, std::int64_t prefixFrom,
                   const std::vector<std::int64_t>& indexedLengths, const Bounds& bounds, const Reach& reach);
};

}  // namespace murmory::ai
