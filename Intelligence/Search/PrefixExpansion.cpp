#include "Intelligence/Search/PrefixExpansion.h"

#include <algorithm>
#include <tuple>

#include "Intelligence/Search/UnifiedSearchQueryParser.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

PrefixExpansion::Plan PrefixExpansion::plan(const std::vector<std::string>& terms, std::int64_t prefixFrom,
                                            const std::vector<std::int64_t>& indexedLengths, const Bounds& bounds,
                                            const Reach& reach) {
  struct Counted {
    std::string term;
    db::PrefixReach reach;
  };
  Plan plan;
  std::vector<Counted> counted;
  std::set<std::string> seen;
  for (const auto& term : UnifiedSearchFTS::keptTerms(terms)) {
    const auto length = static_cast<std::int64_t>(platform::unicode::characterCount(term));
    if (length < prefixFrom || !seen.insert(term).second) continue;
    if (std::find(indexedLengths.begin(), indexedLengths.end(), length) != indexedLengths.end()) continue;
    if (bounds.rowsPerQuery <= 0 || !reach) {
      plan.whole.insert(term);
      continue;
    }
    auto found = reach(term, bounds.wordsPerTerm, std::min(bounds.rowsPerTerm, bounds.rowsPerQuery));
    plan.whole.insert(term);
    if (found.beyondBound) {
      plan.tooWide.push_back(term);
    } else {
      counted.push_back({term, found});
    }
  }
  std::stable_sort(counted.begin(), counted.end(), [](const Counted& a, const Counted& b) {
    return std::tie(a.reach.rows, a.reach.words) < std::tie(b.reach.rows, b.reach.words);
  });
  std::int64_t rows = 0;
  for (const auto& each : counted) {
    if (rows + each.reach.rows > bounds.rowsPerQuery) {
      plan.overBudget.push_back(each.term);
      continue;
    }
    rows += each.reach.rows;
    plan.whole.erase(each.term);
  }
  return plan;
}

}  // namespace murmory::ai
