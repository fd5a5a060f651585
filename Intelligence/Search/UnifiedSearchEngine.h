#pragma once
// Library-wide search: one free-text query answered with moments from transcripts, slides, key
// screens and frames, grouped by recording. The query is read against the library's known people
// (cached until a recording is saved, changed or deleted, or its speakers change), the four
// retrievers run side by side on the worker pool, and fusion ranks and groups what they found.
//
// Safe for concurrent use: searches share nothing but the name cache. Store calls run on the worker
// pool; search() may be awaited on any executor.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Intelligence/Search/MomentRetrievers.h"
#include "Intelligence/Search/UnifiedSearchConfiguration.h"
#include "Intelligence/Search/UnifiedSearchFusion.h"
#include "Intelligence/Search/UnifiedSearchQueryParser.h"
#include "Platform/NotificationCenter.h"

namespace murmory::ai {

// The library's person names as last loaded. A load that began before an invalidation is never
// stored, so a change that lands during a load is not undone by it. Thread-safe.
class KnownPeopleCache {
 public:
  // Observes each name synchronously on `center`: the cache is stale no longer than the post.
  static std::shared_ptr<KnownPeopleCache> create(const std::vector<std::string>& notifications,
                                                  platform::NotificationCenter& center);
  KnownPeopleCache(const KnownPeopleCache&) = delete;
  KnownPeopleCache& operator=(const KnownPeopleCache&) = delete;

  std::optional<std::vector<std::string>> cached() const;
  std::int64_t generation() const;
  // Keeps `names` only when no invalidation came since `generation` was read.
  void store(std::vector<std::string> names, std::int64_t generation);
  void invalidate();

 private:
  KnownPeopleCache() = default;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> cached_;  // REQUIRES: mutex_ held
  std::int64_t generation_ = 0;                      // REQUIRES: mutex_ held
  std::vector<platform::ObserverToken> observers_;
};

class UnifiedSearchEngine {
 public:
  // "Murmory.recordingDidSave", "Murmory.recordingContentDidUpdate", "Murmory.recordingDidDelete"
  // and "Murmory.transcriptSpeakersDidChange" (a relabel or a rename).
  static const std::vector<std::string>& libraryChangeNotifications();

  UnifiedSearchEngine(std::shared_ptr<db::DatabaseManager> database,
                      UnifiedSearchConfiguration configuration = UnifiedSearchConfiguration::standard,
                      FrameIndexingConfiguration frameLimits = FrameIndexingConfiguration::standard,
                      platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter());
  UnifiedSearchEngine(std::shared_ptr<db::DatabaseManager> database, UnifiedSearchConfiguration configuration,
                      FrameIndexingConfiguration frameLimits,
                      std::vector<std::shared_ptr<const MomentRetriever>> retrievers,
                      platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter());

  // Reads the query's first 256 characters. A blank query, or one with nothing to search for
  // (only a person's name, say), answers at once. Throws the store's error when the known names,
  // lead times or the person's speech cannot be read (a failing retriever costs only its own
  // moments), and ConcurrencyError::cancelled when the awaiting coroutine is cancelled.
  asio::awaitable<UnifiedSearchResults> search(std::string query);
  // The query as parsed against the known names (untrimmed text). Throws the store's error.
  asio::awaitable<UnifiedSearchQuery> parsedQuery(std::string text);
  void invalidateKnownPeople();
  // The first recordings of `results` that the look-alike step asks about.
  std::vector<std::int64_t> visualRerankCandidates(const UnifiedSearchResults& results) const;

  // Where the look-alike step finds video search, asked anew on every step; none (the default, or
  // a lookup giving none) means no visual model to search with.
  using FrameServiceLookup = std::function<std::shared_ptr<FrameSearchServing>()>;
  void setFrameService(FrameServiceLookup lookup);
  // The look-alike step for a text result of search() and the same query text: the frames video
  // search finds for each candidate recording, in order, as frame moments on the audio clock. None
  // when there is no candidate, nothing to look for, or no installed visual model. A recording
  // whose frame search fails is skipped. Throws the store's error (known names, lead times), and
  // ConcurrencyError::cancelled when the awaiting coroutine is cancelled or a frame search reports
  // cancellation.
  asio::awaitable<std::optional<std::vector<MomentHit>>> visualMoments(UnifiedSearchResults results, std::string text);

  struct Retrieved {
    UnifiedSearchFusion::MomentsBySource moments;
    MomentSources tookTooLong;  // stopped at the readers' limit
    MomentSources failed;       // failed otherwise
    bool damagedIndex = false;  // a failure found an index malformed
  };
  // Every retriever's moments by source; a failed one gives none. Never throws.
  asio::awaitable<Retrieved> retrieve(const UnifiedSearchQuery& query);
  asio::awaitable<std::vector<std::string>> knownPersonNames();

  const UnifiedSearchConfiguration& configuration() const { return configuration_; }

 private:
  std::shared_ptr<db::DatabaseManager> database_;
  UnifiedSearchConfiguration configuration_;
  FrameIndexingConfiguration frameLimits_;
  std::vector<std::shared_ptr<const MomentRetriever>> retrievers_;
  std::shared_ptr<KnownPeopleCache> knownPeople_;
  // The known names folded for the parser, kept while the names stay the same.
  asio::awaitable<std::shared_ptr<const KnownPersonNames>> preparedPersonNames();
  std::mutex preparedMutex_;
  std::shared_ptr<const KnownPersonNames> prepared_;  // REQUIRES: preparedMutex_ held
  mutable std::mutex frameServiceMutex_;
  FrameServiceLookup frameService_;  // REQUIRES: frameServiceMutex_ held
};

}  // namespace murmory::ai
