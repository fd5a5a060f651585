#pragma once
// One retriever per kind of indexed text (transcript segments, slides, key screens, frames): a
// parsed query's content terms become a match expression, the store answers with ranked hits over
// the whole library (capped overall and per recording), and each hit becomes a source-neutral
// moment on its own clock. A search of several words that finds too little with all of them
// required is repeated with any of them sufficing. Immutable; safe on any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Database/MediaRecords.h"
#include "Database/SearchRecords.h"
#include "Intelligence/Search/UnifiedSearchQueryParser.h"

namespace murmory::ai {

// Where a retrieved moment lies, on the clock its store keeps: seconds of the recording's audio,
// milliseconds of its video, or a slide's first showing and every span on screen (video ms).
struct RetrievedAudioTime {
  double start = 0;
  double end = 0;
  bool operator==(const RetrievedAudioTime&) const = default;
};
struct RetrievedVideoTime {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const RetrievedVideoTime&) const = default;
};
struct RetrievedSlideTime {
  std::int64_t firstMs = 0;
  std::vector<db::SlideAppearance> appearances;
  bool operator==(const RetrievedSlideTime&) const = default;
};

struct RetrievedMoment {
  using Audio = RetrievedAudioTime;
  using VideoMs = RetrievedVideoTime;
  using Slide = RetrievedSlideTime;
  using Time = std::variant<Audio, VideoMs, Slide>;

  MomentSource source = MomentSource::transcript;
  std::int64_t recordingId = 0;
  std::string key;  // the hit within its source and recording
  Time time;
  std::string markedSnippet;
  std::optional<std::string> speaker;         // transcripts
  std::optional<std::int64_t> slideOrdinal;   // slides and screens
  bool holdsEveryTerm = true;                 // false: found when any term sufficed
  bool operator==(const RetrievedMoment&) const = default;
};

class MomentRetriever {
 public:
  using Cancelled = std::function<bool()>;
  using Fetch = std::function<std::vector<RetrievedMoment>(const std::string& matchExpression)>;
  virtual ~MomentRetriever() = default;

  virtual MomentSource source() const = 0;
  // Blocking (store calls); reads only the query's content terms. Throws the store's errors, or
  // ConcurrencyError::cancelled when `cancelled` says so between the two passes.
  virtual std::vector<RetrievedMoment> retrieve(const UnifiedSearchQuery& query, const Cancelled& cancelled) const = 0;

  // All terms required; when that finds fewer than `minimumHits` and there are two terms or more,
  // any term, its new keys appended and marked as not holding every term. No expression: no fetch. Terms of `prefixFrom` characters or
  // more match as prefixes, but for those in `whole` (UnifiedSearchFTS::expression).
  static std::vector<RetrievedMoment> allThenAny(const std::vector<std::string>& terms, std::int64_t minimumHits,
                                                 std::optional<std::int64_t> prefixFrom, const Fetch& fetch,
                                                 const Cancelled& cancelled, const std::set<std::string>& whole = {});
  // The query's terms that `index` searches whole, so that its prefixes stay within the
  // configuration's bounds (PrefixExpansion), each told in the log with `source`. Blocking.
  static std::set<std::string> wholeTerms(db::DatabaseManager& database, db::MomentIndex index, MomentSource source,
                                          const UnifiedSearchQuery& query,
                                          const UnifiedSearchConfiguration& configuration);

  // Transcript, slide, screen and frame retrievers, in that order.
  static std::vector<std::shared_ptr<const MomentRetriever>> standard(std::shared_ptr<db::DatabaseManager> database,
                                                                      const UnifiedSearchConfiguration& configuration,
                                                                      const FrameIndexingConfiguration& frameLimits);
};

class TranscriptMomentRetriever : public MomentRetriever {
 public:
  TranscriptMomentRetriever(std::shared_ptr<db::DatabaseManager> database, UnifiedSearchConfiguration configuration)
      : database_(std::move(database)), configuration_(std::move(configuration)) {}
  MomentSource source() const override { return MomentSource::transcript; }
  std::vector<RetrievedMoment> retrieve(const UnifiedSearchQuery& query, const Cancelled& cancelled) const override;

 private:
  std::shared_ptr<db::DatabaseManager> database_;
  UnifiedSearchConfiguration configuration_;
};

class SlideMomentRetriever : public MomentRetriever {
 public:
  SlideMomentRetriever(std::shared_ptr<db::DatabaseManager> database, UnifiedSearchConfiguration configuration)
      : database_(std::move(database)), configuration_(std::move(configuration)) {}
  MomentSource source() const override { return MomentSource::slide; }
  std::vector<RetrievedMoment> retrieve(const UnifiedSearchQuery& query, const Cancelled& cancelled) const override;

 private:
  std::shared_ptr<db::DatabaseManager> database_;
  UnifiedSearchConfiguration configuration_;
};

class ScreenMomentRetriever : public MomentRetriever {
 public:
  ScreenMomentRetriever(std::shared_ptr<db::DatabaseManager> database, UnifiedSearchConfiguration configuration)
      : database_(std::move(database)), configuration_(std::move(configuration)) {}
  MomentSource source() const override { return MomentSource::screen; }
  std::vector<RetrievedMoment> retrieve(const UnifiedSearchQuery& query, const Cancelled& cancelled) const override;

 private:
  std::shared_ptr<db::DatabaseManager> database_;
  UnifiedSearchConfiguration configuration_;
};

class FrameMomentRetriever : public MomentRetriever {
 public:
  FrameMomentRetriever(std::shared_ptr<db::DatabaseManager> database, UnifiedSearchConfiguration configuration,
                       FrameIndexingConfiguration frameLimits)
      : database_(std::move(database)), configuration_(std::move(configuration)), frameLimits_(frameLimits) {}
  MomentSource source() const override { return MomentSource::frame; }
  std::vector<RetrievedMoment> retrieve(const UnifiedSearchQuery& query, const Cancelled& cancelled) const override;

 private:
  std::shared_ptr<db::DatabaseManager> database_;
  UnifiedSearchConfiguration configuration_;
  FrameIndexingConfiguration frameLimits_;
};

}  // namespace murmory::ai
