#include "Intelligence/FrameSearch/FrameSearchEngine.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <deque>
#include <map>
#include <set>

#include "Database/RecordingRecords.h"
#include "Intelligence/FrameSearch/FrameSearchLog.h"
#include "Intelligence/FrameSearch/FrameSearchRanking.h"
#include "Platform/Concurrency.h"
#include "Platform/RecordingFiles.h"
#include "Platform/Resumption.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

using platform::pub;

const platform::Logger& log() { return FrameSearchLog::logger(); }

FrameSearchError searchError(FrameSearchErrorCode code) {
  switch (code) {
    case FrameSearchErrorCode::notIndexed: return {code, "The recording's video has no searchable index."};
    case FrameSearchErrorCode::queryTooShort: return {code, "The query is too short for video search."};
    case FrameSearchErrorCode::storageFailed: return {code, "The video search index could not be read."};
    default: return {code, "Video search is not available."};
  }
}

// Coroutines on one strand waiting for something another coroutine there will do. A wait is not
// cut short by the waiter's cancellation: what it waits for is shared with other callers.
class Waiters {
 public:
  asio::awaitable<void> wait() {
    auto join = [this](platform::Resumption<> resume) { resumes_.push_back(std::move(resume)); };
    co_await platform::suspendUntilResumed(std::move(join));
  }
  void wakeAll() {
    auto resumes = std::exchange(resumes_, {});
    for (auto& resume : resumes) resume();
  }

 private:
  std::vector<platform::Resumption<>> resumes_;
};

// Every value finite and at least one not zero, read from the bits over sixteen lanes the compiler
// keeps in vector registers: a test per value with an early exit is slower than the ranking itself.
bool isFiniteAndNotAllZero(const std::vector<float>& values) {
  constexpr std::size_t lanes = 16;
  constexpr std::uint32_t exponent = 0x7f800000u, magnitude = 0x7fffffffu;
  std::uint32_t nonFinite[lanes] = {}, nonZero[lanes] = {};
  const std::size_t n = values.size();
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    for (std::size_t j = 0; j < lanes; ++j) {
      std::uint32_t bits;
      std::memcpy(&bits, &values[i + j], sizeof bits);
      nonFinite[j] |= static_cast<std::uint32_t>((bits & exponent) == exponent);
      nonZero[j] |= bits & magnitude;
    }
  }
  std::uint32_t anyNonFinite = 0, anyNonZero = 0;
  for (; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    anyNonFinite |= static_cast<std::uint32_t>((bits & exponent) == exponent);
    anyNonZero |= bits & magnitude;
  }
  for (std::size_t j = 0; j < lanes; ++j) {
    anyNonFinite |= nonFinite[j];
    anyNonZero |= nonZero[j];
  }
  return anyNonFinite == 0 && anyNonZero != 0;
}

bool isCancelledNow(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// A load or an unload under way: its outcome, kept for every caller that waits for it.
struct FrameSearchEngine::State {
  struct Load {
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    bool done = false;
    std::optional<QueryModel> value;
    std::exception_ptr error;
    Waiters waiters;
  };
  struct Unload {
    bool done = false;
    Waiters waiters;
  };

  std::optional<QueryModel> queryModel;
  std::shared_ptr<Load> loading;
  std::shared_ptr<Unload> unloading;
  int embedsInFlight = 0;
  Waiters embedsEndedWaiters;
  std::optional<platform::Task> idleTimer;
  std::uint64_t idleTimerGeneration = 0;
  std::deque<RememberedQueryVector> rememberedQueryVectors;  // oldest first
};

std::shared_ptr<FrameSearchEngine> FrameSearchEngine::make(std::shared_ptr<db::DatabaseManager> database,
                                                           FrameIndexingConfiguration configuration,
                                                           std::shared_ptr<FrameEmbedderProviding> embedders,
                                                           std::shared_ptr<FrameEmbedderThread> queryThread, Sleep sleep,
                                                           ResidencyChanged residencyChanged) {
  return std::shared_ptr<FrameSearchEngine>(new FrameSearchEngine(std::move(database), std::move(configuration),
                                                                  std::move(embedders), std::move(queryThread),
                                                                  std::move(sleep), std::move(residencyChanged)));
}

FrameSearchEngine::FrameSearchEngine(std::shared_ptr<db::DatabaseManager> database,
                                     FrameIndexingConfiguration configuration,
                                     std::shared_ptr<FrameEmbedderProviding> embedders,
                                     std::shared_ptr<FrameEmbedderThread> queryThread, Sleep sleep,
                                     ResidencyChanged residencyChanged)
    : database_(std::move(database)),
      configuration_(std::move(configuration)),
      embedders_(std::move(embedders)),
      queryThread_(std::move(queryThread)),
      sleep_(std::move(sleep)),
      residencyChanged_(std::move(residencyChanged)),
      strand_(asio::make_strand(platform::workerPool().get_executor())),
      s_(std::make_unique<State>()) {}

FrameSearchEngine::~FrameSearchEngine() {
  if (s_->idleTimer) s_->idleTimer->cancel();
}

template <class T>
asio::awaitable<T> FrameSearchEngine::onStrand(asio::awaitable<T> body) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&, db::DatabaseManager&>> FrameSearchEngine::readIndex(Fn read) {
  using R = std::invoke_result_t<Fn&, db::DatabaseManager&>;
  auto database = database_;
  auto call = [database, read = std::move(read)]() mutable -> std::optional<R> {
    try {
      return read(*database);
    } catch (const db::DatabaseError& error) {
      if (error.code() == db::DatabaseErrorCode::notFound) throw searchError(FrameSearchErrorCode::notIndexed);
      log().error("Search could not read the frame index: {}", pub(FrameSearchLog::domainAndCode(std::current_exception())));
      throw searchError(FrameSearchErrorCode::storageFailed);
    } catch (...) {
      log().error("Search could not read the frame index: {}", pub(FrameSearchLog::domainAndCode(std::current_exception())));
      throw searchError(FrameSearchErrorCode::storageFailed);
    }
  };
  auto value = co_await platform::offload(std::move(call));
  co_return std::move(*value);
}

std::int64_t FrameSearchEngine::milliseconds(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  return std::llround(elapsed.count());
}

// ---- search

asio::awaitable<FrameSearchResponse> FrameSearchEngine::search(std::string query, std::int64_t recordingId, int limit,
                                                               bool allowVisual) {
  co_return co_await onStrand(searchOnStrand(std::move(query), recordingId, limit, allowVisual));
}

asio::awaitable<FrameSearchResponse> FrameSearchEngine::searchOnStrand(std::string query, std::int64_t recordingId,
                                                                       int limit, bool allowVisual) {
  // Cancellation is looked at once, before the query vector is made; no read is cut short by it.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto start = std::chrono::steady_clock::now();
  const std::string trimmed = platform::unicode::trim(FrameSearchRanking::boundedQuery(query));
  if (platform::unicode::characterCount(trimmed) < 2) throw searchError(FrameSearchErrorCode::queryTooShort);

  auto readState = [recordingId](db::DatabaseManager& database) { return database.frameIndexState(recordingId); };
  const auto state = co_await readIndex(std::move(readState));
  if (!state || state->phase != db::FrameIndexPhase::ready) throw searchError(FrameSearchErrorCode::notIndexed);

  const int effectiveLimit =
      static_cast<int>(std::min<std::int64_t>(std::max(limit, 1), std::max<std::int64_t>(configuration_.maxResultLimit, 1)));

  std::vector<db::FrameTextHit> textHits;
  if (const auto expression = FrameSearchRanking::ftsMatchExpression(trimmed)) {
    auto readHits = [recordingId, expression = *expression, candidates = configuration_.ftsCandidateLimit](
                        db::DatabaseManager& database) {
      return database.searchFrameText(recordingId, expression, candidates);
    };
    textHits = co_await readIndex(std::move(readHits));
  }

  std::optional<std::vector<std::pair<std::int64_t, float>>> visualRanking;
  if (allowVisual) {
    const auto installed = embedders_->currentModelID();
    if (installed && state->visualModelID && *state->visualModelID == *installed)
      visualRanking = co_await rankByLook(trimmed, recordingId, *installed);
  }

  std::vector<std::int64_t> textList;
  textList.reserve(textHits.size());
  for (const auto& hit : textHits) textList.push_back(hit.timeMs);
  std::vector<std::pair<std::int64_t, double>> fused;
  if (visualRanking) {
    std::vector<std::int64_t> visualList;
    visualList.reserve(visualRanking->size());
    for (const auto& [time, score] : *visualRanking) visualList.push_back(time);
    fused = FrameSearchRanking::reciprocalRankFusion({textList, visualList}, configuration_.rrfK);
  } else {
    fused.reserve(textList.size());
    for (std::size_t i = 0; i < textList.size(); ++i) fused.emplace_back(textList[i], 1.0 / static_cast<double>(i + 1));
  }

  const auto windowMs = static_cast<std::int64_t>(std::llround(configuration_.collapseWindow * 1000.0));
  const auto collapsed = FrameSearchRanking::collapse(fused, windowMs, effectiveLimit);
  auto results = co_await searchResults(collapsed.kept, recordingId, textHits, visualRanking);

  log().debug("Recording {}: {} moments from {} text hits, visual: {}, {} ms", recordingId,
              static_cast<std::int64_t>(results.size()), static_cast<std::int64_t>(textHits.size()),
              pub(std::string(visualRanking ? "true" : "false")), milliseconds(start));
  FrameSearchResponse response;
  response.query = std::move(query);
  response.results = std::move(results);
  response.hasMore = collapsed.hasMore;
  response.mode = visualRanking ? FrameSearchMode::textAndVisual : FrameSearchMode::textOnly;
  co_return response;
}

asio::awaitable<std::optional<std::vector<std::pair<std::int64_t, float>>>> FrameSearchEngine::rankByLook(
    const std::string& query, std::int64_t recordingId, const std::string& modelID) {
  auto readVectors = [recordingId, modelID](db::DatabaseManager& database) {
    return database.frameVectors(recordingId, modelID);
  };
  const auto vectors = co_await readIndex(std::move(readVectors));
  const auto leftOut = [&](std::size_t ranked) {
    if (ranked < vectors.size())
      log().info("Recording {}: left out {} of {} frame vectors that can't be compared", recordingId,
                 static_cast<std::int64_t>(vectors.size() - ranked), static_cast<std::int64_t>(vectors.size()));
  };
  // The ranking passes over the vectors it cannot compare by itself; a pass that first took them
  // out of the list cost as much as the ranking. Only whether one can be compared is looked at
  // first, so that no query vector is made for none.
  const auto dimension = configuration_.embeddingDimension;
  const bool anyComparable = std::any_of(vectors.begin(), vectors.end(), [dimension](const db::FrameVector& vector) {
    return static_cast<std::int64_t>(vector.values.size()) == dimension && isFiniteAndNotAllZero(vector.values);
  });
  if (!anyComparable) {
    leftOut(0);
    co_return std::nullopt;
  }
  if (isCancelledNow(co_await asio::this_coro::cancellation_state)) platform::throwCancelled();

  std::optional<std::vector<float>> queryVector;
  std::exception_ptr failure;
  try {
    queryVector = co_await queryVectorOnStrand(query, modelID);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log().error("Recording {}: visual search failed, answering from on-screen text only: {}", recordingId,
                pub(FrameSearchLog::domainAndCode(failure)));
    co_return std::nullopt;
  }
  if (!queryVector) co_return std::nullopt;
  auto ranking = FrameSearchRanking::cosineRanking(*queryVector, vectors);
  leftOut(ranking.size());
  co_return ranking;
}

asio::awaitable<std::vector<FrameSearchResult>> FrameSearchEngine::searchResults(
    const std::vector<std::pair<std::int64_t, double>>& kept, std::int64_t recordingId,
    const std::vector<db::FrameTextHit>& textHits,
    const std::optional<std::vector<std::pair<std::int64_t, float>>>& visualRanking) {
  std::vector<FrameSearchResult> results;
  if (kept.empty()) co_return results;
  auto readRecording = [recordingId](db::DatabaseManager& database) { return database.getRecording(recordingId); };
  const auto recording = co_await readIndex(std::move(readRecording));
  auto readFrames = [recordingId](db::DatabaseManager& database) { return database.indexedFrames(recordingId); };
  const auto frames = co_await readIndex(std::move(readFrames));

  const auto videoURL = platform::recordingVideoFile(recording.fileURL);
  std::map<std::int64_t, std::int64_t> endTimes;
  for (const auto& frame : frames) endTimes[frame.timeMs] = frame.endTimeMs;
  std::map<std::int64_t, FrameTextSnippet> snippets;
  for (const auto& hit : textHits)
    if (!snippets.contains(hit.timeMs)) snippets.emplace(hit.timeMs, FrameTextSnippet::parse(hit.markedSnippet));
  std::set<std::int64_t> visualSet;
  if (visualRanking)
    for (std::size_t i = 0; i < visualRanking->size() && i < visualReasonRanks; ++i) visualSet.insert((*visualRanking)[i].first);

  results.reserve(kept.size());
  for (const auto& [time, score] : kept) {
    FrameSearchResult result;
    result.recordingId = recordingId;
    result.videoURL = videoURL;
    result.timeMs = time;
    const auto end = endTimes.find(time);
    result.endTimeMs = end == endTimes.end() ? time : end->second;
    const auto snippet = snippets.find(time);
    if (snippet == snippets.end()) {
      result.reason = {FrameMatchReason::Kind::visual, std::nullopt};
    } else {
      result.reason = {visualSet.contains(time) ? FrameMatchReason::Kind::onScreenTextAndVisual
                                                : FrameMatchReason::Kind::onScreenText,
                       snippet->second};
    }
    result.score = score;
    results.push_back(std::move(result));
  }
  co_return results;
}

// ---- query vectors

void FrameSearchEngine::checkQueryVector(const std::vector<float>& vector, std::int64_t dimension) {
  if (vector.empty()) throw FrameEmbedderError::invalidEmbedding();
  if (!std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); }))
    throw FrameEmbedderError::invalidEmbedding();
  if (std::all_of(vector.begin(), vector.end(), [](float v) { return v == 0.0f; }))
    throw FrameEmbedderError::invalidEmbedding();
  if (static_cast<std::int64_t>(vector.size()) != dimension)
    throw FrameEmbedderError::unexpectedDimension(dimension, static_cast<std::int64_t>(vector.size()));
}

asio::awaitable<std::optional<std::vector<float>>> FrameSearchEngine::queryVector(std::string text, std::string modelID) {
  co_return co_await onStrand(queryVectorOnStrand(std::move(text), std::move(modelID)));
}

asio::awaitable<std::optional<std::vector<float>>> FrameSearchEngine::queryVectorOnStrand(std::string text,
                                                                                          std::string modelID) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (auto remembered = rememberedQueryVector(text, modelID)) co_return remembered;
  std::optional<QueryModel> model;
  std::exception_ptr failure;
  try {
    model = co_await readyQueryModel(modelID);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    scheduleIdleUnloadIfUnused();
    std::rethrow_exception(failure);
  }
  if (!model) {
    scheduleIdleUnloadIfUnused();
    co_return std::nullopt;
  }

  ++s_->embedsInFlight;
  stopIdleTimer();
  std::vector<float> vector;
  try {
    auto embed = [embedder = model->embedder, text] { return embedder->embed(text); };
    vector = co_await queryThread_->run(std::move(embed));
    checkQueryVector(vector, configuration_.embeddingDimension);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) rememberQueryVector(vector, text, modelID);
  embedEnded();
  scheduleIdleUnloadIfUnused();
  if (failure) std::rethrow_exception(failure);
  co_return vector;
}

std::optional<std::vector<float>> FrameSearchEngine::rememberedQueryVector(const std::string& text,
                                                                           const std::string& modelID) {
  auto& entries = s_->rememberedQueryVectors;
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const RememberedQueryVector& entry) {
    return entry.modelID == modelID && entry.text == text;
  });
  if (found == entries.end()) return std::nullopt;
  auto entry = std::move(*found);
  entries.erase(found);
  entries.push_back(std::move(entry));
  return entries.back().vector;
}

void FrameSearchEngine::rememberQueryVector(std::vector<float> vector, const std::string& text,
                                            const std::string& modelID) {
  auto& entries = s_->rememberedQueryVectors;
  std::erase_if(entries, [&](const RememberedQueryVector& entry) { return entry.modelID == modelID && entry.text == text; });
  entries.push_back({modelID, text, std::move(vector)});
  while (entries.size() > rememberedQueryVectorLimit) entries.pop_front();
}

// ---- residency

void FrameSearchEngine::setQueryModel(std::optional<QueryModel> model) {
  s_->queryModel = std::move(model);
  queryModelLoaded_.store(s_->queryModel.has_value());
}

asio::awaitable<std::optional<FrameSearchEngine::QueryModel>> FrameSearchEngine::readyQueryModel(
    const std::string& modelID) {
  for (;;) {
    if (auto unloading = s_->unloading) {
      if (!unloading->done) co_await unloading->waiters.wait();
      continue;
    }
    if (auto loading = s_->loading) {
      loadsJoined_.fetch_add(1);
      if (!loading->done) co_await loading->waiters.wait();
      if (loading->error) std::rethrow_exception(loading->error);
      continue;
    }
    if (s_->queryModel) {
      if (s_->queryModel->modelID == modelID) co_return s_->queryModel;
      if (s_->embedsInFlight > 0) {
        co_await waitForEmbedsToEnd();
        continue;
      }
      beginUnload();
      continue;
    }
    if (closed_.load()) co_return std::nullopt;
    beginLoad();
    auto loading = s_->loading;
    if (!loading->done) co_await loading->waiters.wait();
    if (loading->error) std::rethrow_exception(loading->error);
    if (s_->queryModel && s_->queryModel->modelID == modelID) co_return s_->queryModel;
    co_return std::nullopt;
  }
}

void FrameSearchEngine::beginLoad() {
  auto loading = std::make_shared<State::Load>();
  s_->loading = loading;
  auto self = shared_from_this();
  auto body = [self, loading]() -> asio::awaitable<void> {
    try {
      loading->value = co_await self->load(loading->cancelled);
    } catch (...) {
      loading->error = std::current_exception();
    }
    if (self->s_->loading == loading) self->s_->loading.reset();
    loading->done = true;
    loading->waiters.wakeAll();
  };
  platform::spawn(strand_, std::move(body), asio::detached);
}

asio::awaitable<std::optional<FrameSearchEngine::QueryModel>> FrameSearchEngine::load(
    std::shared_ptr<std::atomic<bool>> cancelled) {
  if (closed_.load()) co_return std::nullopt;
  auto embedder = embedders_->make(FrameEmbedderRole::query);
  if (!embedder) {
    log().info("No query model to load: none is installed");
    co_return std::nullopt;
  }
  const std::string modelID = embedder->modelID();
  co_await residencyChanged_(true);
  if (closed_.load() || cancelled->load()) {
    co_await residencyChanged_(false);
    log().info("Query model load called off");
    co_return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  std::exception_ptr failure;
  try {
    auto call = [embedder] { embedder->load(); };
    co_await queryThread_->run(std::move(call));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    setQueryModel(QueryModel{modelID, embedder});
    log().info("Query model loaded in {} ms", milliseconds(start));
    co_return s_->queryModel;
  }
  try {
    auto call = [embedder] { embedder->unload(); };
    co_await queryThread_->run(std::move(call));
  } catch (...) {
  }
  co_await residencyChanged_(false);
  if (platform::isCancellation(failure)) {
    log().info("Query model load called off: the model is being removed");
    co_return std::nullopt;
  }
  log().error("The query model failed to load: {}", pub(FrameSearchLog::domainAndCode(failure)));
  std::rethrow_exception(failure);
}

bool FrameSearchEngine::beginUnload() {
  if (!s_->queryModel) return false;
  if (s_->loading || s_->unloading || s_->embedsInFlight > 0) return false;
  auto model = std::move(*s_->queryModel);
  setQueryModel(std::nullopt);
  stopIdleTimer();
  auto unloading = std::make_shared<State::Unload>();
  s_->unloading = unloading;
  auto self = shared_from_this();
  auto body = [self, unloading, model = std::move(model)]() mutable -> asio::awaitable<void> {
    co_await self->unload(std::move(model));
    if (self->s_->unloading == unloading) self->s_->unloading.reset();
    unloading->done = true;
    unloading->waiters.wakeAll();
  };
  platform::spawn(strand_, std::move(body), asio::detached);
  return true;
}

asio::awaitable<void> FrameSearchEngine::unload(QueryModel model) {
  bool unloaded = true;
  try {
    auto call = [embedder = model.embedder] { embedder->unload(); };
    co_await queryThread_->run(std::move(call));
  } catch (...) {
    unloaded = false;
  }
  if (unloaded) {
    log().info("Query model unloaded");
  } else {
    log().error("Query model not unloaded: its thread has stopped");
  }
  co_await residencyChanged_(false);
}

asio::awaitable<void> FrameSearchEngine::unloadQueryModel() { co_await onStrand(unloadQueryModelOnStrand()); }

asio::awaitable<void> FrameSearchEngine::unloadQueryModelOnStrand() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (auto loading = s_->loading) {
      loading->cancelled->store(true);
      if (!loading->done) co_await loading->waiters.wait();
      continue;
    }
    if (auto unloading = s_->unloading) {
      if (!unloading->done) co_await unloading->waiters.wait();
      continue;
    }
    if (s_->embedsInFlight > 0) {
      co_await waitForEmbedsToEnd();
      continue;
    }
    if (!beginUnload()) co_return;
    auto unloading = s_->unloading;
    if (!unloading->done) co_await unloading->waiters.wait();
    co_return;
  }
}

asio::awaitable<void> FrameSearchEngine::waitForEmbedsToEnd() { co_await s_->embedsEndedWaiters.wait(); }

void FrameSearchEngine::embedEnded() {
  if (--s_->embedsInFlight == 0) s_->embedsEndedWaiters.wakeAll();
}

void FrameSearchEngine::scheduleIdleUnloadIfUnused() {
  if (!s_->queryModel || s_->embedsInFlight > 0 || s_->loading || s_->unloading || s_->idleTimer) return;
  const std::uint64_t generation = ++s_->idleTimerGeneration;
  std::weak_ptr<FrameSearchEngine> weak = weak_from_this();
  auto sleep = sleep_;
  const double delay = configuration_.queryModelIdleUnload;
  auto work = [weak, sleep, delay, generation]() -> asio::awaitable<void> {
    co_await sleep(delay);
    auto engine = weak.lock();
    if (!engine) co_return;
    auto fired = [engine, generation]() -> asio::awaitable<void> { co_await engine->idleTimerFired(generation); };
    co_await engine->onStrand(fired());
  };
  s_->idleTimer = platform::Task::spawn(platform::workerPool().get_executor(), std::move(work));
}

void FrameSearchEngine::stopIdleTimer() {
  if (s_->idleTimer) s_->idleTimer->cancel();
  s_->idleTimer.reset();
  ++s_->idleTimerGeneration;
}

asio::awaitable<void> FrameSearchEngine::idleTimerFired(std::uint64_t generation) {
  if (generation != s_->idleTimerGeneration) co_return;
  s_->idleTimer.reset();
  if (!beginUnload()) co_return;
  log().info("Query model unused for {} s: unloading", static_cast<std::int64_t>(configuration_.queryModelIdleUnload));
  auto unloading = s_->unloading;
  if (!unloading->done) co_await unloading->waiters.wait();
}

}  // namespace murmory::ai
