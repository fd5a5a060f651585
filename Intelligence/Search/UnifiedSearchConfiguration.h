#pragma once
// The values every piece of library-wide search shares: its tuning record, the four sources of
// moments, and the results (moments grouped by recording, with the person the query named). Plain
// values, safe to copy between threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/FrameSearch/FrameIndexingConfiguration.h"
#include "Intelligence/FrameSearch/FrameSearchServing.h"
#include "Platform/Logger.h"

namespace murmory::ai {

// Declared in this order; sorted, screen comes before frame (sortPosition).
enum class MomentSource { transcript, slide, frame, screen };
inline constexpr std::array<MomentSource, 4> allMomentSources{MomentSource::transcript, MomentSource::slide,
                                                              MomentSource::frame, MomentSource::screen};
std::string_view rawValue(MomentSource source);
// The source whose raw value is exactly `raw`.
std::optional<MomentSource> momentSourceFromRawValue(std::string_view raw);
// transcript 0, slide 1, screen 2, frame 3.
int sortPosition(MomentSource source);
// Orders sources by sortPosition (for sorting and ordered sets).
struct MomentSourceOrder {
  bool operator()(MomentSource a, MomentSource b) const { return sortPosition(a) < sortPosition(b); }
};
using MomentSources = std::set<MomentSource, MomentSourceOrder>;

struct UnifiedSearchConfiguration {
  std::int64_t minimumTermLength = 2;
  std::int64_t minimumPrefixLength = 3;
  // What the prefixes of one source's search may reach in its index (PrefixExpansion): words and
  // rows for one term, rows for all of them. A pasted page's terms are prefixes only where the
  // index keeps prefix lists.
  std::int64_t prefixWordsPerTerm = 256;
  std::int64_t prefixRowsPerTerm = 100'000;
  std::int64_t prefixRowsPerQuery = 300'000;
  // Words a person types at most; a longer query is a pasted page (UnifiedSearchQuery::pasted).
  std::size_t longestTypedQuery = 32;
  std::int64_t minimumNameLength = 3;
  std::set<std::string> commonWordNames;
  std::set<std::string> fillerWords;
  std::set<std::string> slideHintWords;
  std::set<std::string> frameHintWords;
  std::set<std::string> transcriptHintWords;
  std::int64_t orFallbackMinimumHits = 5;
  std::int64_t transcriptCandidateLimit = 200;
  std::int64_t transcriptPerRecordingLimit = 20;
  std::int64_t slideCandidateLimit = 100;
  std::int64_t slidePerRecordingLimit = 10;
  double slideTitleWeight = 2.0;
  std::int64_t screenCandidateLimit = 100;
  std::int64_t screenPerRecordingLimit = 10;
  double rrfK = 60.0;
  double transcriptWeight = 1.0;
  double slideWeight = 1.2;
  double frameWeight = 0.8;
  double screenWeight = 1.0;
  double hintMultiplier = 2.0;
  double transcriptCollapseWindow = 20.0;  // s
  double frameCollapseWindow = 15.0;       // s
  double personBoost = 1.5;
  double personAbsentPenalty = 0.5;
  double personMinimumOverlap = 3.0;  // s
  double personMinimumOverlapFraction = 0.2;
  std::int64_t momentsPerRecording = 3;
  std::int64_t recordingLimit = 8;
  double visualRerankDelay = 0.6;  // s
  std::int64_t visualFramesPerRecording = 5;
  std::int64_t snippetLineLimit = 3;

  // The hint words that point at `source`: frame and screen share the frame hint words.
  const std::set<std::string>& hintWords(MomentSource source) const;
  bool operator==(const UnifiedSearchConfiguration&) const = default;

  static const UnifiedSearchConfiguration standard;
};

// A span of seconds on the recording's audio clock, bounds included; lower never above upper.
struct ClosedRange {
  double lower = 0;
  double upper = 0;
  bool operator==(const ClosedRange&) const = default;
};

struct MomentHit {
  MomentHit() = default;
  // The end is kept no earlier than the start (an end that is no number becomes the start).
  MomentHit(std::string id, std::int64_t recordingId, MomentSource source, double audioTime, double audioEndTime,
            FrameTextSnippet snippet, std::optional<std::string> speaker, std::optional<std::int64_t> slideOrdinal,
            double score, std::optional<std::string> personLabel, std::vector<ClosedRange> showings);

  std::string id;  // "<source>-<recording>-<key>"
  std::int64_t recordingId = 0;
  MomentSource source = MomentSource::transcript;
  double audioTime = 0;
  double audioEndTime = 0;
  FrameTextSnippet snippet;
  std::optional<std::string> speaker;
  std::optional<std::int64_t> slideOrdinal;
  double score = 0;
  std::optional<std::string> personLabel;  // the query's person, when speaking in this moment
  std::vector<ClosedRange> showings;       // when a slide or screen was on display
  bool operator==(const MomentHit&) const = default;
};

struct RecordingMoments {
  std::int64_t recordingId = 0;
  std::vector<MomentHit> moments;  // best first
  double score = 0;
  bool operator==(const RecordingMoments&) const = default;
};

struct PersonMatch {
  std::string queryName;                  // the query's words, as typed
  std::vector<std::string> matchedNames;  // the known names they matched
  // The first matched name, or the query's words when none.
  const std::string& displayName() const { return matchedNames.empty() ? queryName : matchedNames.front(); }
  bool operator==(const PersonMatch&) const = default;
};

struct UnifiedSearchResults {
  std::vector<RecordingMoments> groups;  // best first
  std::optional<PersonMatch> person;
  bool visualApplied = false;
  bool contentIsEmpty = true;  // the query had nothing to search for
  // Sources whose search was stopped at the library readers' limit: their moments are missing,
  // not absent.
  MomentSources tookTooLong;
  // Sources whose search failed (the log says why): their moments are missing too.
  MomentSources failed;
  // A failed source's index was found damaged; it is rebuilt when the library is next opened for
  // writing (false: that could not even be noted).
  bool damagedIndexNoted = false;
  bool damagedIndex = false;

  std::vector<MomentHit> allMoments() const;
  bool operator==(const UnifiedSearchResults&) const = default;
  static const UnifiedSearchResults& empty();
};

struct UnifiedSearchLog {
  static const platform::Logger& logger();
};

}  // namespace murmory::ai
