#pragma once
// One line the user typed, read for library search: the words to look up in the full-text
// indexes, at most one person it names (matched against the library's known names), the sources
// its wording points at, and the words for the look-alike step. Words only: no grammar, stemming
// or typo correction. Pure functions; safe on any thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/MeetingRoster/RosterNameNormalizer.h"
#include "Intelligence/Search/UnifiedSearchConfiguration.h"

namespace murmory::ai {

struct UnifiedSearchQuery {
  std::string raw;                        // the query, trimmed
  std::vector<std::string> contentTerms;  // lower-cased, each once, in order of first use
  std::optional<PersonMatch> person;
  MomentSources hints;
  std::string visualText;  // the words that are neither person nor filler, as typed
  // More than a person types (over the configuration's longestTypedQuery words, or cut at the
  // characters a search reads): a pasted page, whose terms the transcript search matches as prefixes only where its
  // index keeps prefixes.
  bool pasted = false;

  bool contentIsEmpty() const { return contentTerms.empty(); }
  bool operator==(const UnifiedSearchQuery&) const = default;
};

// The library's known names as the parser compares them: folding thousands of names costs more
// than the rest of a search, so a searcher prepares them once per set of names.
class KnownPersonNames {
 public:
  struct Candidate {
    std::string name;
    RosterNameNormalizer::ComparableName comparable;  // its key is the folded name
    std::vector<std::string> words;
  };
  explicit KnownPersonNames(const std::vector<std::string>& names);
  const std::vector<std::string>& names() const { return names_; }
  // The names a query may match, placeholders, speaker and machine labels left out.
  const std::vector<Candidate>& candidates() const { return candidates_; }

 private:
  std::vector<std::string> names_;
  std::vector<Candidate> candidates_;
};

struct UnifiedSearchQueryParser {
  UnifiedSearchQueryParser() = delete;

  // Reads only the query's first 256 characters, whatever its bytes.
  static UnifiedSearchQuery parse(std::string_view query, const std::vector<std::string>& knownNames,
                                  const UnifiedSearchConfiguration& configuration);
  static UnifiedSearchQuery parse(std::string_view query, const KnownPersonNames& knownNames,
                                  const UnifiedSearchConfiguration& configuration);
  // Runs of letters and numbers, possessive endings and trailing punctuation dropped:
  // "Sarah's budget?" gives "Sarah", "budget".
  static std::vector<std::string> tokenize(std::string_view text);
};

struct UnifiedSearchFTS {
  UnifiedSearchFTS() = delete;
  enum class Mode { all, any };

  // The terms quoted for FTS5 and joined by AND (all) or OR (any); terms of at least `prefixFrom`
  // characters, but for those in `whole`, also match as prefixes. Only keptTerms are written; none
  // when no term is left.
  static std::optional<std::string> expression(const std::vector<std::string>& terms, Mode mode,
                                               std::optional<std::int64_t> prefixFrom,
                                               const std::set<std::string>& whole = {});
  // The terms an expression writes: the first 16 non-empty ones, in order.
  static std::vector<std::string> keptTerms(const std::vector<std::string>& terms);
};

}  // namespace murmory::ai
