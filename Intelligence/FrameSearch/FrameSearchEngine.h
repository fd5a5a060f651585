#pragma once
// Searches one recording's video: the query's words in the text recognized on its indexed frames
// and, when the recording was embedded with the installed visual model, its frames ranked by how
// closely they look like the query; the two rankings fused and collapsed into a few moments.
//
// The engine also keeps the query model (the text side of the visual model) resident between
// searches: loaded on demand on the query thread, one load shared by concurrent searches, unloaded
// after it has gone unused for `queryModelIdleUnload` seconds or on request, never loaded once
// closed; the vectors of the last 8 queries are remembered, so a repeated query needs no model.
//
// Its state lives on a strand of its own over the worker pool; database reads are offloaded to the
// pool and model work runs on the query thread, never on the strand. Every coroutine may be awaited
// from any executor and resumes the caller there; the state is looked at afresh after every
// suspension, so searches and residency requests interleave freely. The engine only reads the
// database.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Intelligence/FrameSearch/FrameEmbedder.h"
#include "Intelligence/FrameSearch/FrameEmbedderThread.h"
#include "Intelligence/FrameSearch/FrameIndexingConfiguration.h"
#include "Intelligence/FrameSearch/FrameSearchServing.h"

namespace murmory::ai {

class FrameSearchEngine : public std::enable_shared_from_this<FrameSearchEngine> {
 public:
  // Waits that many seconds; throws when the awaiting coroutine is cancelled. Only the idle timer
  // uses it.
  using Sleep = std::function<asio::awaitable<void>(double)>;
  // Told true before a query model is loaded and false once one is let go or its load did not
  // happen; awaited, it may take time.
  using ResidencyChanged = std::function<asio::awaitable<void>(bool)>;

  struct QueryModel {
    std::string modelID;
    std::shared_ptr<FrameEmbedder> embedder;
  };
  struct RememberedQueryVector {
    std::string modelID;
    std::string text;  // the trimmed query
    std::vector<float> vector;
  };
  static constexpr std::size_t rememberedQueryVectorLimit = 8;
  // Results among the first this many of the visual ranking count as matched by look.
  static constexpr std::size_t visualReasonRanks = 10;

  static std::shared_ptr<FrameSearchEngine> make(std::shared_ptr<db::DatabaseManager> database,
                                                 FrameIndexingConfiguration configuration,
                                                 std::shared_ptr<FrameEmbedderProviding> embedders,
                                                 std::shared_ptr<FrameEmbedderThread> queryThread, Sleep sleep,
                                                 ResidencyChanged residencyChanged);
  // Cancels an armed idle timer.
  ~FrameSearchEngine();
  FrameSearchEngine(const FrameSearchEngine&) = delete;
  FrameSearchEngine& operator=(const FrameSearchEngine&) = delete;

  // How often a caller joined a load already under way. Any thread.
  std::int64_t loadsJoined() const { return loadsJoined_.load(); }
  // Whether a query model is resident now. Any thread.
  bool isQueryModelLoaded() const { return queryModelLoaded_.load(); }
  // Loads no query model any more; a resident one stays until unloadQueryModel(). Any thread;
  // idempotent.
  void close() { closed_.store(true); }

  // The best moments of one recording for `query` (read up to its first 256 characters), at most
  // `limit` (raised to 1, cut to maxResultLimit) of them. `allowVisual` false searches on-screen
  // text only. Throws FrameSearchError queryTooShort, notIndexed or storageFailed, or
  // ConcurrencyError::cancelled when the caller is cancelled as the query vector is about to be
  // made; a failed visual step only makes the answer text-only.
  asio::awaitable<FrameSearchResponse> search(std::string query, std::int64_t recordingId, int limit,
                                              bool allowVisual);
  // Lets go of the query model; returns when none is resident, loading or unloading. Cancels a load
  // under way and waits for embeddings in flight.
  asio::awaitable<void> unloadQueryModel();

  // The vector of the trimmed query for `modelID`, remembered or made on the query thread; none
  // when no query model could be made ready (none installed, closed, load called off, another model
  // got loaded). Throws the load's error, the embedding's, or FrameEmbedderError invalidEmbedding /
  // unexpectedDimension for a vector that can't be compared.
  asio::awaitable<std::optional<std::vector<float>>> queryVector(std::string text, std::string modelID);

  // Throws FrameEmbedderError: invalidEmbedding when `vector` is empty, has a value that is not
  // finite, or is all zeros (tested in this order); else unexpectedDimension when its length isn't
  // `dimension`.
  static void checkQueryVector(const std::vector<float>& vector, std::int64_t dimension);
  // Whole milliseconds from `start` to now on the steady clock, rounded to nearest.
  static std::int64_t milliseconds(std::chrono::steady_clock::time_point start);

 private:
  FrameSearchEngine(std::shared_ptr<db::DatabaseManager> database, FrameIndexingConfiguration configuration,
                    std::shared_ptr<FrameEmbedderProviding> embedders, std::shared_ptr<FrameEmbedderThread> queryThread,
                    Sleep sleep, ResidencyChanged residencyChanged);

  struct State;
  template <class T>
  asio::awaitable<T> onStrand(asio::awaitable<T> body);
  template <class Fn>
  asio::awaitable<std::invoke_result_t<Fn&, db::DatabaseManager&>> readIndex(Fn read);

  // ---- search (all REQUIRE: on the strand)
  asio::awaitable<FrameSearchResponse> searchOnStrand(std::string query, std::int64_t recordingId, int limit,
                                                      bool allowVisual);
  asio::awaitable<std::optional<std::vector<std::pair<std::int64_t, float>>>> rankByLook(
      const std::string& query, std::int64_t recordingId, const std::string& modelID);
  asio::awaitable<std::vector<FrameSearchResult>> searchResults(
      const std::vector<std::pair<std::int64_t, double>>& kept, std::int64_t recordingId,
      const std::vector<db::FrameTextHit>& textHits,
      const std::optional<std::vector<std::pair<std::int64_t, float>>>& visualRanking);

  // ---- residency (all REQUIRE: on the strand)
  asio::awaitable<std::optional<std::vector<float>>> queryVectorOnStrand(std::string text, std::string modelID);
  std::optional<std::vector<float>> rememberedQueryVector(const std::string& text, const std::string& modelID);
  void rememberQueryVector(std::vector<float> vector, const std::string& text, const std::string& modelID);
  asio::awaitable<std::optional<QueryModel>> readyQueryModel(const std::string& modelID);
  void beginLoad();
  asio::awaitable<std::optional<QueryModel>> load(std::shared_ptr<std::atomic<bool>> cancelled);
  bool beginUnload();
  asio::awaitable<void> unload(QueryModel model);
  asio::awaitable<void> unloadQueryModelOnStrand();
  asio::awaitable<void> waitForEmbedsToEnd();
  void embedEnded();
  void scheduleIdleUnloadIfUnused();
  void stopIdleTimer();
  asio::awaitable<void> idleTimerFired(std::uint64_t generation);
  void setQueryModel(std::optional<QueryModel> model);

  std::shared_ptr<db::DatabaseManager> database_;
  FrameIndexingConfiguration configuration_;
  std::shared_ptr<FrameEmbedderProviding> embedders_;
  std::shared_ptr<FrameEmbedderThread> queryThread_;
  Sleep sleep_;
  ResidencyChanged residencyChanged_;
  asio::strand<asio::thread_pool::executor_type> strand_;
  std::unique_ptr<State> s_;  // REQUIRES: on the strand
  std::atomic<bool> closed_{false};
  std::atomic<bool> queryModelLoaded_{false};
  std::atomic<std::int64_t> loadsJoined_{0};
};

}  // namespace murmory::ai
