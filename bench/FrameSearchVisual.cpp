// Visual ranking of video search.
//
// 1. FrameSearchRanking::cosineRanking over 1,000,000 stored 768-float vectors against a plain loop
//    (one running sum for the dot product and one for the squares, the same skips and the same
//    stable sort), same vectors, same run. Target: at most 0.7x the plain loop's time.
// 2. FrameSearchEngine::search with visual ranking over the 10,000 vectors of one recording (a
//    real database in a temporary folder, eight words of screen text a frame, a query vector
//    already remembered, so no model work) against DatabaseManager::frameVectors alone for the
//    same recording and model, called from the benchmark's thread. Target: at most 1.5x.
//    Last measured (4 cores, load 37-44 on 32, medians of 5 interleaved): 64.2 ms against 46.2
//    (1.39x; 1.46-1.65x in four runs before on the same machine). Timed within the search before
//    the change: the read 53-80 ms, a pass that took the vectors that cannot be compared out of
//    the list 2.3 ms, the ranking 3.2-3.8, the fusion and collapse (then an ordered map of every
//    frame) 3-4, the results' frames 3-5, the hand back 3-5.
// The machine is shared: run interleaved and take medians, e.g.
//   bench_FrameSearchVisual --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// MURMORY_BENCH_VECTORS asks for fewer vectors in the first pair (each needs 3 GB at 1,000,000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Database/FrameIndexStore.h"
#include "Database/RecordingStore.h"
#include "Intelligence/FrameSearch/FrameSearchEngine.h"
#include "Intelligence/FrameSearch/FrameSearchRanking.h"
#include "Platform/Concurrency.h"
#include "Platform/HeapArenas.h"
#include "SyntheticWords.h"

namespace {

using namespace murmory;

// As the application does first in its main: the search reads its vectors on the worker pool's
// threads, and with glibc's arena per thread each search's 30 MB of vectors came from a heap of
// their own, read 1.6x slower than the same read on the benchmark's thread.
[[maybe_unused]] const bool arenasBounded = (platform::boundHeapArenas(), true);

constexpr std::size_t dimension = 768;

std::vector<float> randomVector(std::mt19937& random) {
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<float> v(dimension);
  for (auto& x : v) x = value(random);
  return v;
}

std::size_t storedCount() {
  const char* count = std::getenv("MURMORY_BENCH_VECTORS");
  return count ? std::max<std::size_t>(1000, std::strtoull(count, nullptr, 10)) : 1'000'000;
}

const std::vector<db::FrameVector>& storedVectors() {
  static const std::vector<db::FrameVector> all = [] {
    std::mt19937 random(16);
    std::vector<db::FrameVector> vectors(storedCount());
    for (std::size_t i = 0; i < vectors.size(); ++i) vectors[i] = {static_cast<std::int64_t>(i) * 1000, randomVector(random)};
    return vectors;
  }();
  return all;
}

const std::vector<float>& query() {
  static const std::vector<float> q = [] {
    std::mt19937 random(61);
    return randomVector(random);
  }();
  return q;
}

// The straightforward ranking: one accumulator each, the same skips and order.
std::vector<std::pair<std::int64_t, float>> plainRanking(const std::vector<float>& q, const std::vector<db::FrameVector>& vectors) {
  std::vector<std::pair<std::int64_t, float>> ranked;
  const std::size_t n = q.size();
  if (n == 0) return ranked;
  float querySquares = 0;
  for (std::size_t i = 0; i < n; ++i) querySquares += q[i] * q[i];
  const float queryNorm = std::sqrt(querySquares);
  if (!std::isfinite(queryNorm) || !(queryNorm > 0)) return ranked;
  ranked.reserve(vectors.size());
  for (const auto& vector : vectors) {
    if (vector.values.size() != n) continue;
    float dot = 0, squares = 0;
    for (std::size_t i = 0; i < n; ++i) {
      dot += q[i] * vector.values[i];
      squares += vector.values[i] * vector.values[i];
    }
    const float norm = std::sqrt(squares);
    if (!std::isfinite(norm) || !(norm > 0)) continue;
    const float score = dot / (queryNorm * norm);
    if (!std::isfinite(score)) continue;
    ranked.emplace_back(vector.timeMs, score);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return ranked;
}

void BM_CosineRanking(benchmark::State& state) {
  const auto& vectors = storedVectors();
  for (auto _ : state) benchmark::DoNotOptimize(ai::FrameSearchRanking::cosineRanking(query(), vectors));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(vectors.size()));
}

void BM_PlainRanking(benchmark::State& state) {
  const auto& vectors = storedVectors();
  for (auto _ : state) benchmark::DoNotOptimize(plainRanking(query(), vectors));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(vectors.size()));
}

// ---- one recording's search

constexpr const char* modelID = "eg2-bench:v1:t70";
// Screen text of eight words a frame from the search benchmarks' vocabulary; the query names a
// common, a middling and a rare word of it.
constexpr int vocabularySize = 5000;
const std::string searchText =
    bench::syntheticWord(30) + " " + bench::syntheticWord(300) + " " + bench::syntheticWord(3000);

// Every query is the same vector: the bench measures the search around it, not a model.
class FixedQueryEmbedder final : public ai::FrameEmbedder {
 public:
  std::string modelID() const override { return ::modelID; }
  std::int64_t dimension() const override { return static_cast<std::int64_t>(::dimension); }
  void load() override {}
  std::vector<float> embed(const cv::Mat&) override { return query(); }
  std::vector<float> embed(const std::string&) override { return query(); }
  void unload() noexcept override {}
};

class FixedProvider final : public ai::FrameEmbedderProviding {
 public:
  std::optional<std::string> currentModelID() const override { return modelID; }
  std::shared_ptr<ai::FrameEmbedder> make(ai::FrameEmbedderRole) const override {
    return std::make_shared<FixedQueryEmbedder>();
  }
};

struct Library {
  std::filesystem::path folder;
  std::shared_ptr<db::DatabaseManager> database;
  std::int64_t recordingId = 0;
  std::shared_ptr<ai::FrameEmbedderThread> thread;
  std::shared_ptr<ai::FrameSearchEngine> engine;

  ~Library() {
    if (engine) {
      engine->close();
      asio::co_spawn(platform::workerPool(), engine->unloadQueryModel(), asio::use_future).get();
    }
    if (thread) thread->stop();
    engine.reset();
    database.reset();
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

void build(Library& l) {
  {
    l.folder = std::filesystem::temp_directory_path() / ("murmory-bench-frame-search-" + std::to_string(::getpid()));
    std::filesystem::create_directories(l.folder);
    l.database = std::make_shared<db::DatabaseManager>(l.folder / "murmory.db");
    l.recordingId = l.database->saveRecording("Review", platform::Date(std::chrono::seconds(1'700'000'000)), 10'000,
                                              l.folder / "call.m4a", 5, std::nullopt, std::nullopt, std::nullopt, false);
    bench::SyntheticVocabulary vocabulary(vocabularySize);
    std::mt19937 random(10);
    l.database->beginFrameIndex(l.recordingId, 1, 1000, 1'700'000'000.0, 10'000'000, true);
    for (int i = 0; i < 10'000; ++i) {
      const std::int64_t t = static_cast<std::int64_t>(i) * 1000;
      std::string text = "slide " + std::to_string(i);
      for (int w = 0; w < 8; ++w) text += " " + vocabulary.draw(random);
      l.database->commitIndexedFrame({l.recordingId, t, t, t + 1000, 0.3}, text,
                                     db::FrameVectorInput{modelID, randomVector(random)}, t, i + 1, i + 1);
    }
    l.database->finishFrameIndex(l.recordingId, 10'000'000, std::string(modelID));
    l.thread = std::make_shared<ai::FrameEmbedderThread>("bench-query", platform::QualityOfService::userInitiated);
    l.engine = ai::FrameSearchEngine::make(
        l.database, ai::FrameIndexingConfiguration::standard, std::make_shared<FixedProvider>(), l.thread,
        [](double) -> asio::awaitable<void> { co_await platform::sleepFor(std::chrono::hours(1)); },
        [](bool) -> asio::awaitable<void> { co_return; });
  }
}

Library& library() {
  platform::workerPool();  // made first, so it outlives the library's teardown
  static Library lib;
  if (!lib.engine) build(lib);
  return lib;
}

ai::FrameSearchResponse runSearch() {
  auto& lib = library();
  return asio::co_spawn(platform::workerPool(), lib.engine->search(searchText, lib.recordingId, 20, true),
                        asio::use_future)
      .get();
}

void BM_SearchWithVisualRanking(benchmark::State& state) {
  const auto first = runSearch();  // loads the query model and remembers the query's vector
  if (first.mode != ai::FrameSearchMode::textAndVisual) return state.SkipWithError("no visual ranking");
  for (auto _ : state) benchmark::DoNotOptimize(runSearch());
}

void BM_FrameVectorsAlone(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(lib.database->frameVectors(lib.recordingId, modelID));
}

BENCHMARK(BM_CosineRanking)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRanking)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchWithVisualRanking)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameVectorsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
