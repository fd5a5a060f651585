#include "Intelligence/Search/MomentRetrievers.h"

#include <algorithm>
#include <climits>
#include <set>

#include "Intelligence/Search/PrefixExpansion.h"
#include "Platform/Concurrency.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

using platform::pub;

namespace {

// The store takes int limits; anything below 1 switches a source off.
int limitOf(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, 0, INT_MAX)); }

template <class Hit>
RetrievedMoment pictureMoment(MomentSource source, std::int64_t id, const Hit& hit) {
  RetrievedMoment moment;
  moment.source = source;
  moment.recordingId = hit.recordingId;
  moment.key = std::to_string(id);
  moment.time = RetrievedMoment::Slide{hit.firstTimeMs, hit.appearances};
  moment.markedSnippet = hit.markedSnippet;
  moment.slideOrdinal = hit.ordinal;
  return moment;
}

}  // namespace

std::set<std::string> MomentRetriever::wholeTerms(db::DatabaseManager& database, db::MomentIndex index,
                                                  MomentSource source, const UnifiedSearchQuery& query,
                                                  const UnifiedSearchConfiguration& configuration) {
  // A pasted page's terms are too many to count: they are prefixes only where the index keeps them.
  PrefixExpansion::Bounds bounds;
  if (!query.pasted) {
    bounds = {configuration.prefixWordsPerTerm, configuration.prefixRowsPerTerm, configuration.prefixRowsPerQuery};
  }
  const auto reach = [&database, index](const std::string& term, std::int64_t mostWords, std::int64_t mostRows) {
    return database.prefixReach(index, term, mostWords, mostRows);
  };
  auto plan = PrefixExpansion::plan(query.contentTerms, configuration.minimumPrefixLength,
                                    db::DatabaseManager::indexedPrefixLengths(index), bounds, reach);
  const auto& log = UnifiedSearchLog::logger();
  for (const auto& term : plan.tooWide) {
    log.notice("A term of the {} search begins more than {} words or {} rows and is searched whole: {}",
               pub(std::string(rawValue(source))), bounds.wordsPerTerm, bounds.rowsPerTerm, term);
  }
  for (const auto& term : plan.overBudget) {
    log.notice("A term of the {} search is searched whole: the query's prefixes reach {} rows at most: {}",
               pub(std::string(rawValue(source))), bounds.rowsPerQuery, term);
  }
  return std::move(plan.whole);
}

std::vector<RetrievedMoment> MomentRetriever::allThenAny(const std::vector<std::string>& terms, std::int64_t minimumHits,
                                                         std::optional<std::int64_t> prefixFrom, const Fetch& fetch,
                                                         const Cancelled& cancelled,
                                                         const std::set<std::string>& whole) {
  const auto all = UnifiedSearchFTS::expression(terms, UnifiedSearchFTS::Mode::all, prefixFrom, whole);
  if (!all) return {};
  auto moments = fetch(*all);
  if (static_cast<std::int64_t>(moments.size()) >= minimumHits || terms.size() < 2) return moments;
  const auto any = UnifiedSearchFTS::expression(terms, UnifiedSearchFTS::Mode::any, prefixFrom, whole);
  if (!any) return moments;
  if (cancelled && cancelled()) platform::throwCancelled();
  std::set<std::string> seen;
  for (const auto& moment : moments) seen.insert(moment.key);
  for (auto& moment : fetch(*any)) {
    if (!seen.insert(moment.key).second) continue;
    moment.holdsEveryTerm = false;
    moments.push_back(std::move(moment));
  }
  return moments;
}

std::vector<std::shared_ptr<const MomentRetriever>> MomentRetriever::standard(
    std::shared_ptr<db::DatabaseManager> database, const UnifiedSearchConfiguration& configuration,
    const FrameIndexingConfiguration& frameLimits) {
  return {std::make_shared<TranscriptMomentRetriever>(database, configuration),
          std::make_shared<SlideMomentRetriever>(database, configuration),
          std::make_shared<ScreenMomentRetriever>(database, configuration),
          std::make_shared<FrameMomentRetriever>(database, configuration, frameLimits)};
}

std::vector<RetrievedMoment> TranscriptMomentRetriever::retrieve(const UnifiedSearchQuery& query,
                                                                 const Cancelled& cancelled) const {
  const auto moments = [](std::vector<db::SegmentMomentHit> hits) {
    std::vector<RetrievedMoment> moments;
    for (auto& hit : hits) {
      RetrievedMoment moment;
      moment.source = MomentSource::transcript;
      moment.recordingId = hit.recordingId;
      moment.key = std::to_string(hit.segmentId);
      moment.time = RetrievedMoment::Audio{hit.startTime, hit.endTime};
      moment.markedSnippet = std::move(hit.markedSnippet);
      moment.speaker = std::move(hit.speaker);
      moments.push_back(std::move(moment));
    }
    return moments;
  };
  // The word index keeps a run of a script written without spaces as one word, so a word inside
  // it is looked for as a substring, as are the query's other terms with it.
  const bool spaceless = std::any_of(query.contentTerms.begin(), query.contentTerms.end(), [](const std::string& term) {
    const auto letters = platform::unicode::toCodePoints(term);
    return std::any_of(letters.begin(), letters.end(), platform::unicode::isOfScriptWithoutSpaces);
  });
  if (spaceless) {
    constexpr std::size_t mostParts = 8;
    const std::vector<std::string> parts(query.contentTerms.begin(),
                                         query.contentTerms.begin() +
                                             static_cast<std::ptrdiff_t>(std::min(mostParts, query.contentTerms.size())));
    const auto search = [&](const std::vector<std::string>& terms) {
      return moments(database_->searchSegmentSubstringMoments(terms, limitOf(configuration_.transcriptCandidateLimit),
                                                              limitOf(configuration_.transcriptPerRecordingLimit)));
    };
    auto found = search(parts);
    if (static_cast<std::int64_t>(found.size()) >= configuration_.orFallbackMinimumHits || parts.size() < 2) return found;
    // Too few moments hold every part: those that hold any of them follow, as for other queries.
    std::set<std::string> seen;
    for (const auto& moment : found) seen.insert(moment.key);
    for (const auto& part : parts) {
      if (cancelled && cancelled()) platform::throwCancelled();
      for (auto& moment : search({part})) {
        if (!seen.insert(moment.key).second) continue;
        moment.holdsEveryTerm = false;
        found.push_back(std::move(moment));
      }
    }
    return found;
  }
  auto fetch = [this, &moments](const std::string& expression) {
    return moments(database_->searchSegmentMoments(expression, limitOf(configuration_.transcriptCandidateLimit),
                                                   limitOf(configuration_.transcriptPerRecordingLimit)));
  };
  const auto whole = wholeTerms(*database_, db::MomentIndex::transcripts, source(), query, configuration_);
  return allThenAny(query.contentTerms, configuration_.orFallbackMinimumHits, configuration_.minimumPrefixLength, fetch,
                    cancelled, whole);
}

std::vector<RetrievedMoment> SlideMomentRetriever::retrieve(const UnifiedSearchQuery& query,
                                                            const Cancelled& cancelled) const {
  auto fetch = [this](const std::string& expression) {
    std::vector<RetrievedMoment> moments;
    for (const auto& hit : database_->searchSlideText(expression, limitOf(configuration_.slideCandidateLimit),
                                                      limitOf(configuration_.slidePerRecordingLimit),
                                                      configuration_.slideTitleWeight)) {
      moments.push_back(pictureMoment(MomentSource::slide, hit.slideId, hit));
    }
    return moments;
  };
  const auto whole = wholeTerms(*database_, db::MomentIndex::slides, source(), query, configuration_);
  return allThenAny(query.contentTerms, configuration_.orFallbackMinimumHits, configuration_.minimumPrefixLength, fetch,
                    cancelled, whole);
}

std::vector<RetrievedMoment> ScreenMomentRetriever::retrieve(const UnifiedSearchQuery& query,
                                                             const Cancelled& cancelled) const {
  auto fetch = [this](const std::string& expression) {
    std::vector<RetrievedMoment> moments;
    // Screens have no title weight of their own: the slides' serves both.
    for (const auto& hit : database_->searchScreenCaptureText(expression, limitOf(configuration_.screenCandidateLimit),
                                                              limitOf(configuration_.screenPerRecordingLimit),
                                                              configuration_.slideTitleWeight)) {
      moments.push_back(pictureMoment(MomentSource::screen, hit.captureId, hit));
    }
    return moments;
  };
  const auto whole = wholeTerms(*database_, db::MomentIndex::screens, source(), query, configuration_);
  return allThenAny(query.contentTerms, configuration_.orFallbackMinimumHits, configuration_.minimumPrefixLength, fetch,
                    cancelled, whole);
}

std::vector<RetrievedMoment> FrameMomentRetriever::retrieve(const UnifiedSearchQuery& query,
                                                            const Cancelled& cancelled) const {
  auto fetch = [this](const std::string& expression) {
    std::vector<RetrievedMoment> moments;
    for (const auto& hit : database_->searchFrameTextAcrossLibrary(expression,
                                                                   limitOf(frameLimits_.libraryFrameCandidateLimit),
                                                                   limitOf(frameLimits_.libraryFramePerRecordingLimit))) {
      RetrievedMoment moment;
      moment.source = MomentSource::frame;
      moment.recordingId = hit.recordingId;
      moment.key = std::to_string(hit.timeMs);
      moment.time = RetrievedMoment::VideoMs{hit.timeMs, hit.endTimeMs};
      moment.markedSnippet = hit.markedSnippet;
      moments.push_back(std::move(moment));
    }
    return moments;
  };
  const auto whole = wholeTerms(*database_, db::MomentIndex::frames, source(), query, configuration_);
  return allThenAny(query.contentTerms, configuration_.orFallbackMinimumHits, configuration_.minimumPrefixLength, fetch,
                    cancelled, whole);
}

}  // namespace murmory::ai
