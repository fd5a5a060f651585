#include "Intelligence/Search/UnifiedSearchEngine.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "Intelligence/FrameSearch/FrameSearchRanking.h"
#include "Intelligence/Search/UnifiedSearchVisualMerge.h"
#include "Platform/Concurrency.h"
#include "Platform/Unicode.h"

// g++ 12 reports asio's coroutine frames as a mismatched new and delete; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;

// MARK: Known people

std::shared_ptr<KnownPeopleCache> KnownPeopleCache::create(const std::vector<std::string>& notifications,
                                                           platform::NotificationCenter& center) {
  std::shared_ptr<KnownPeopleCache> cache(new KnownPeopleCache());
  std::weak_ptr<KnownPeopleCache> weak = cache;
  for (const auto& name : notifications) {
    cache->observers_.push_back(center.addSynchronousObserver(name, [weak](const platform::Notification&) {
      if (auto alive = weak.lock()) alive->invalidate();
    }));
  }
  return cache;
}

std::optional<std::vector<std::string>> KnownPeopleCache::cached() const {
  std::lock_guard lock(mutex_);
  return cached_;
}

std::int64_t KnownPeopleCache::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void KnownPeopleCache::store(std::vector<std::string> names, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation_ == generation) cached_ = std::move(names);
}

void KnownPeopleCache::invalidate() {
  std::lock_guard lock(mutex_);
  cached_.reset();
  ++generation_;
}

// MARK: Engine

const std::vector<std::string>& UnifiedSearchEngine::libraryChangeNotifications() {
  static const std::vector<std::string> names{"Murmory.recordingDidSave", "Murmory.recordingContentDidUpdate",
                                              "Murmory.recordingDidDelete",
                                              std::string(db::DatabaseManager::transcriptSpeakersDidChange)};
  return names;
}

UnifiedSearchEngine::UnifiedSearchEngine(std::shared_ptr<db::DatabaseManager> database,
                                         UnifiedSearchConfiguration configuration, FrameIndexingConfiguration frameLimits,
                                         platform::NotificationCenter& center)
    : UnifiedSearchEngine(database, configuration, frameLimits,
                          MomentRetriever::standard(database, configuration, frameLimits), center) {}

UnifiedSearchEngine::UnifiedSearchEngine(std::shared_ptr<db::DatabaseManager> database,
                                         UnifiedSearchConfiguration configuration, FrameIndexingConfiguration frameLimits,
                                         std::vector<std::shared_ptr<const MomentRetriever>> retrievers,
                                         platform::NotificationCenter& center)
    : database_(std::move(database)),
      configuration_(std::move(configuration)),
      frameLimits_(frameLimits),
      retrievers_(std::move(retrievers)),
      knownPeople_(KnownPeopleCache::create(libraryChangeNotifications(), center)) {}

void UnifiedSearchEngine::invalidateKnownPeople() { knownPeople_->invalidate(); }

std::vector<std::int64_t> UnifiedSearchEngine::visualRerankCandidates(const UnifiedSearchResults& results) const {
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(frameLimits_.visualRerankRecordingLimit, 0));
  std::vector<std::int64_t> ids;
  for (const auto& group : results.groups) {
    if (ids.size() == limit) break;
    ids.push_back(group.recordingId);
  }
  return ids;
}

asio::awaitable<std::vector<std::string>> UnifiedSearchEngine::knownPersonNames() {
  if (auto names = knownPeople_->cached()) co_return std::move(*names);
  const std::int64_t generation = knownPeople_->generation();
  auto database = database_;
  auto load = [database] { return database->knownPersonNames(); };
  auto names = co_await platform::offload(platform::searchPool(), std::move(load));
  knownPeople_->store(names, generation);
  co_return names;
}

asio::awaitable<std::shared_ptr<const KnownPersonNames>> UnifiedSearchEngine::preparedPersonNames() {
  auto names = co_await knownPersonNames();
  {
    std::lock_guard lock(preparedMutex_);
    if (prepared_ && prepared_->names() == names) co_return prepared_;
  }
  auto prepared = std::make_shared<const KnownPersonNames>(names);
  std::lock_guard lock(preparedMutex_);
  prepared_ = prepared;
  co_return prepared;
}

asio::awaitable<UnifiedSearchQuery> UnifiedSearchEngine::parsedQuery(std::string text) {
  const auto names = co_await preparedPersonNames();
  co_return UnifiedSearchQueryParser::parse(text, *names, configuration_);
}

namespace {

// Runs every retriever on the worker pool and resumes the caller once all have ended, whatever the
// caller's cancellation: that only tells the retrievers to skip their second pass.
struct Retrieval {
  std::mutex mutex;
  UnifiedSearchFusion::MomentsBySource moments;  // REQUIRES: mutex held
  MomentSources tookTooLong;                     // REQUIRES: mutex held
  MomentSources failed;                          // REQUIRES: mutex held
  bool damagedIndex = false;                     // REQUIRES: mutex held
  std::size_t left = 0;                          // REQUIRES: mutex held
  std::atomic<bool> cancelled{false};
};

std::vector<RetrievedMoment> runRetriever(const MomentRetriever& retriever, const UnifiedSearchQuery& query,
                                          const std::shared_ptr<Retrieval>& retrieval) {
  const MomentRetriever::Cancelled cancelled = [retrieval] { return retrieval->cancelled.load(); };
  try {
    return retriever.retrieve(query, cancelled);
  } catch (const db::DatabaseError& e) {
    if (e.code() == db::DatabaseErrorCode::tookTooLong) {
      UnifiedSearchLog::logger().error("Search of {} took too long and was stopped",
                                       pub(std::string(rawValue(retriever.source()))));
      std::lock_guard lock(retrieval->mutex);
      retrieval->tookTooLong.insert(retriever.source());
    } else {
      UnifiedSearchLog::logger().error("Search of {} failed: {}", pub(std::string(rawValue(retriever.source()))),
                                       platform::failure(e));
      std::lock_guard lock(retrieval->mutex);
      retrieval->failed.insert(retriever.source());
      retrieval->damagedIndex = retrieval->damagedIndex || e.foundDamage();
    }
  } catch (const std::exception& e) {
    if (!platform::isCancellation(std::current_exception())) {
      UnifiedSearchLog::logger().error("Search of {} failed: {}", pub(std::string(rawValue(retriever.source()))),
                                       platform::failure(e));
      std::lock_guard lock(retrieval->mutex);
      retrieval->failed.insert(retriever.source());
    }
  } catch (...) {
    std::lock_guard lock(retrieval->mutex);
    retrieval->failed.insert(retriever.source());
  }
  return {};
}

}  // namespace

asio::awaitable<UnifiedSearchEngine::Retrieved> UnifiedSearchEngine::retrieve(const UnifiedSearchQuery& query) {
  auto retrieval = std::make_shared<Retrieval>();
  if (retrievers_.empty()) co_return Retrieved{};
  retrieval->left = retrievers_.size();
  auto retrievers = retrievers_;
  auto initiation = [retrieval, retrievers, query](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([retrieval](asio::cancellation_type) { retrieval->cancelled = true; });
    }
    const auto executor = asio::get_associated_executor(handler);
    auto tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    using Work = decltype(tracked);
    // The handler and the caller's work go together and are let go on the caller's executor: a
    // pool thread still finishing its job must hold nothing of a context that may be gone.
    struct Pending {
      Handler handler;
      Work work;
    };
    auto pending = std::make_shared<std::optional<Pending>>(Pending{std::move(handler), std::move(tracked)});
    for (const auto& retriever : retrievers) {
      asio::post(platform::searchPool(), [retrieval, retriever, query, pending, executor, slot]() mutable {
        auto moments = runRetriever(*retriever, query, retrieval);
        bool last = false;
        {
          std::lock_guard lock(retrieval->mutex);
          auto& entry = retrieval->moments[retriever->source()];
          entry.insert(entry.end(), std::make_move_iterator(moments.begin()), std::make_move_iterator(moments.end()));
          last = --retrieval->left == 0;
        }
        if (!last) return;
        asio::post(executor, [pending, slot]() mutable {
          if (slot.is_connected()) slot.clear();
          auto taken = std::move(**pending);
          pending->reset();
          std::move(taken.handler)();
        });
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
  std::lock_guard lock(retrieval->mutex);
  co_return Retrieved{std::move(retrieval->moments), std::move(retrieval->tookTooLong), std::move(retrieval->failed),
                      retrieval->damagedIndex};
}

asio::awaitable<UnifiedSearchResults> UnifiedSearchEngine::search(std::string query) {
  // Cancellation is checked between the steps, never in the middle of one.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto checkCancellation = [&cancellation] {
    if (cancellation.cancelled() != asio::cancellation_type::none) platform::throwCancelled();
  };
  const auto started = std::chrono::steady_clock::now();
  const std::string text = platform::unicode::trim(FrameSearchRanking::boundedQuery(
      platform::unicode::sanitizeUtf8(platform::unicode::prefixBytes(query, FrameSearchRanking::maxQueryBytes))));
  if (text.empty()) co_return UnifiedSearchResults::empty();
  checkCancellation();
  const auto names = co_await preparedPersonNames();
  // The query as given: the parser reads the same characters, and tells a pasted page by the rest.
  const auto parsed = UnifiedSearchQueryParser::parse(query, *names, configuration_);
  checkCancellation();
  if (parsed.contentIsEmpty()) co_return UnifiedSearchResults{{}, parsed.person, false, true, {}, {}};

  auto retrieved = co_await retrieve(parsed);
  auto& moments = retrieved.moments;
  checkCancellation();
  std::set<std::int64_t> distinct;
  for (const auto& [source, list] : moments) {
    for (const auto& moment : list) distinct.insert(moment.recordingId);
  }
  const std::vector<std::int64_t> ids(distinct.begin(), distinct.end());
  auto database = database_;
  auto readLeads = [database, ids] { return database->audioLeadTimes(ids); };
  const auto leads = co_await platform::offload(platform::searchPool(), std::move(readLeads));
  std::optional<UnifiedSearchFusion::PersonContext> person;
  if (parsed.person && !ids.empty()) {
    const auto matched = parsed.person->matchedNames;
    auto readSpans = [database, matched, ids] { return database->speechSpans(matched, ids); };
    const auto spans = co_await platform::offload(platform::searchPool(), std::move(readSpans));
    auto readPresent = [database, matched, ids] { return database->recordingsWithPeople(matched, ids); };
    auto present = co_await platform::offload(platform::searchPool(), std::move(readPresent));
    UnifiedSearchFusion::PersonContext context{*parsed.person, {}, std::move(present)};
    for (const auto& span : spans) context.spansByRecording[span.recordingId].push_back(span);
    person = std::move(context);
  }
  checkCancellation();
  auto groups = UnifiedSearchFusion::fuse(moments, leads, parsed.hints, person, configuration_, parsed.contentTerms);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::string summary;
  for (auto source : allMomentSources) {
    const auto found = moments.find(source);
    if (!summary.empty()) summary += ' ';
    summary += std::string(rawValue(source)) + "=" + std::to_string(found == moments.end() ? 0 : found->second.size());
  }
  UnifiedSearchLog::logger().info("Search done in {} ms: {}, {} recordings, {} terms, person {}", elapsed.count(),
                                  pub(summary), groups.size(), parsed.contentTerms.size(),
                                  pub(parsed.person ? "true" : "false"));
  UnifiedSearchResults results{std::move(groups), parsed.person, false, false, std::move(retrieved.tookTooLong),
                               std::move(retrieved.failed)};
  if (retrieved.damagedIndex && database_) {
    results.damagedIndex = true;
    auto database = database_;
    // Named first: a lambda holding the library, made inside the co_await, is destroyed twice by
    // g++ 12's coroutines (a search command on a damaged index corrupted the heap at its exit).
    auto note = [database] { return database->noteSearchIndexDamaged(); };
    results.damagedIndexNoted = co_await platform::offload(platform::searchPool(), std::move(note));
  }
  co_return results;
}

// MARK: Look-alike step

void UnifiedSearchEngine::setFrameService(FrameServiceLookup lookup) {
  std::lock_guard lock(frameServiceMutex_);
  frameService_ = std::move(lookup);
}

asio::awaitable<std::optional<std::vector<MomentHit>>> UnifiedSearchEngine::visualMoments(UnifiedSearchResults results,
                                                                                          std::string text) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto checkCancellation = [&cancellation] {
    if (cancellation.cancelled() != asio::cancellation_type::none) platform::throwCancelled();
  };
  const auto candidates = visualRerankCandidates(results);
  if (candidates.empty()) co_return std::nullopt;
  const auto names = co_await preparedPersonNames();
  const auto parsed = UnifiedSearchQueryParser::parse(text, *names, configuration_);
  const std::string visualText = platform::unicode::trim(parsed.visualText);
  if (parsed.contentIsEmpty() || visualText.empty()) co_return std::nullopt;

  FrameServiceLookup lookup;
  {
    std::lock_guard lock(frameServiceMutex_);
    lookup = frameService_;
  }
  auto service = lookup ? lookup() : nullptr;
  if (!service) co_return std::nullopt;
  const auto state = co_await service->modelState();
  if (state.kind != FrameSearchModelState::Kind::installed) co_return std::nullopt;

  checkCancellation();
  const auto started = std::chrono::steady_clock::now();
  auto database = database_;
  auto readLeads = [database, candidates] { return database->audioLeadTimes(candidates); };
  const auto leads = co_await platform::offload(platform::searchPool(), std::move(readLeads));

  const std::int64_t perRecording = std::max<std::int64_t>(configuration_.visualFramesPerRecording, 0);
  const int limit = static_cast<int>(std::min<std::int64_t>(perRecording, std::numeric_limits<int>::max()));
  std::vector<MomentHit> moments;
  std::int64_t searched = 0;
  for (const auto recordingId : candidates) {
    checkCancellation();
    const auto lead = leads.find(recordingId);
    if (lead == leads.end()) continue;
    std::optional<FrameSearchResponse> response;
    bool cancelled = false;
    try {
      response = co_await service->search(visualText, recordingId, limit);
    } catch (...) {
      cancelled = platform::isCancellation(std::current_exception());
    }
    if (cancelled) platform::throwCancelled();
    if (!response) continue;
    ++searched;
    std::int64_t position = 0;
    for (auto result : response->results) {
      if (position == perRecording) break;
      ++position;
      result.recordingId = recordingId;
      moments.push_back(UnifiedSearchVisualMerge::visualMoment(result, lead->second, position, configuration_));
    }
  }
  checkCancellation();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  UnifiedSearchLog::logger().info("Visual step done in {} ms: {} of {} recordings searched, {} frames", elapsed.count(),
                                  searched, candidates.size(), moments.size());
  co_return moments;
}

}  // namespace murmory::ai
