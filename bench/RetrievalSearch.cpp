// Hybrid search of chat's vector store over 1,000,000 transcript passages (random 256-component
// vectors, the question's vector given), against FTS5 alone on the same file: a MATCH of the same
// quoted words ORDER BY bm25 LIMIT 80, the keyword half of what the store does for k = 20.
// Target: at most 1.3x the anchor (or the anchor + 25 ms while that stays under 80 ms), and a
// resident size of at most 400 MB. For a rare word, where the keyword half costs almost nothing,
// the floor is the vector scan alone (BM_VectorScanFloor): target at most 1.3x that.
//
// Words are those of the transcript search benchmark: a synthetic vocabulary with a Zipf-like
// spread, and three words planted at fixed rates: "zebra" in about 100 passages, "budget" in about
// 1% and "project" in about 10%. The store is generated once per run in a temporary folder and
// removed at exit; MURMORY_BENCH_VECTORS names a folder to keep it in across runs.
//   bench_RetrievalSearch --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
// Last measured (cores 8-15 of a shared machine, medians of 5 interleaved, rows read back only where
// their exact cosine could still change the answer): zebra 8.43 ms against the floor's 9.50 (0.89x)
// and FTS5's 0.16; budget 17.4 against 19.7, project 60.1 against 136, six words 127 against 318;
// resident 346 MB. Before that change: zebra 18.8 ms against the floor's 10.6 (1.77x).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Platform/Sqlite.h"
#include "Platform/VectorStore.h"
#include "BenchFigures.h"
#include "SyntheticWords.h"

namespace {

namespace fs = std::filesystem;
namespace sqlite = murmory::platform::sqlite;
using namespace murmory;

constexpr int kDocuments = 1'000'000;
constexpr int kWordsPerDocument = 12;
constexpr int kVocabulary = 20'000;
constexpr int kDimensions = 256;
constexpr int kResults = 20;
const std::string kLabel = "bench@0/random.gguf:256";

using bench::syntheticWord;

std::vector<float> randomVector(std::mt19937_64& random) {
  std::normal_distribution<float> normal(0, 1);
  std::vector<float> v(kDimensions);
  for (float& x : v) x = normal(random);
  return v;
}

double residentMegabytes() { return murmory::bench::processStatusMB("VmRSS"); }

class Store {
 public:
  static Store& shared() {
    static Store store;
    return store;
  }
  platform::VectorStore& store() { return *store_; }
  sqlite::Connection& raw() { return *raw_; }
  ~Store() {
    store_.reset();
    raw_.reset();
    std::error_code ec;
    if (!keep_) fs::remove_all(folder_, ec);
  }

 private:
  Store() : keep_(std::getenv("MURMORY_BENCH_VECTORS") != nullptr), folder_(folder()) {
    store_ = platform::openVectorStore(folder_, kLabel);
    if (store_->documentCount() < static_cast<std::size_t>(kDocuments)) {
      store_->reset(kLabel);
      const auto started = std::chrono::steady_clock::now();
      generate();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::fprintf(stderr, "Generated %d passages in %.1f s\n", kDocuments, seconds);
      // Opened again as the application opens it at launch: the int8 copies are read from the file.
      store_.reset();
      store_ = platform::openVectorStore(folder_, kLabel);
    }
    raw_ = sqlite::Connection::open(folder_ / "transcripts.sqlite");
    std::fprintf(stderr, "Store of %zu passages, compressed vectors %d, resident %.0f MB\n", store_->documentCount(),
                 store_->usesCompressedVectors() ? 1 : 0, residentMegabytes());
  }

  fs::path folder() const {
    if (keep_) return fs::absolute(std::getenv("MURMORY_BENCH_VECTORS"));
    std::string pattern = (fs::temp_directory_path() / "murmory-bench-vectors-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    return fs::path(pattern) / "VectorDB";
  }

  void generate() {
    std::mt19937_64 random(20261219);
    bench::SyntheticVocabulary vocabulary(kVocabulary);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<platform::VectorDocument> batch;
    for (int i = 0; i < kDocuments; ++i) {
      std::string text = "[Speaker " + std::to_string(i % 4 + 1) + "]";
      for (int w = 0; w < kWordsPerDocument; ++w) text += " " + vocabulary.draw(random);
      if (unit(random) < 100.0 / kDocuments) text += " zebra";
      if (unit(random) < 0.01) text += " budget";
      if (unit(random) < 0.10) text += " project";
      char id[40];
      std::snprintf(id, sizeof id, "%08X-0000-4000-8000-%012d", i, i % 1000);
      batch.push_back({id, std::move(text), randomVector(random)});
      if (batch.size() == 10'000) {
        store_->addDocuments(batch);
        batch.clear();
      }
    }
    if (!batch.empty()) store_->addDocuments(batch);
  }

  bool keep_;
  fs::path folder_;
  std::unique_ptr<platform::VectorStore> store_;
  std::optional<sqlite::Connection> raw_;
};

const char* const kQuestions[] = {"zebra", "budget", "project", nullptr};

std::string questionText(int which) {
  if (which < 3) return kQuestions[which];
  // Six words: two planted ones and four of the vocabulary, common to rare.
  return "project budget " + syntheticWord(3) + " " + syntheticWord(40) + " " + syntheticWord(400) + " " +
         syntheticWord(4000);
}

// The quoted OR of the question's words, as the store asks FTS5.
std::string matchExpression(const std::vector<std::string>& tokens) {
  std::string expression;
  for (const auto& token : tokens) {
    if (!expression.empty()) expression += " OR ";
    expression += "\"" + token + "\"";
  }
  return expression;
}

void BM_HybridSearch(benchmark::State& state) {
  auto& store = Store::shared();
  const std::string question = questionText(static_cast<int>(state.range(0)));
  std::mt19937_64 random(7 + state.range(0));
  platform::VectorSearchQuery query;
  query.keywords = db::DatabaseManager::extractSearchTokens(question);
  query.vector = randomVector(random);
  query.limit = kResults;
  query.minimumScore = 0.0f;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto results = store.store().search(query);
    hits = results.size();
    benchmark::DoNotOptimize(results);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["rss_mb"] = residentMegabytes();
  state.SetLabel(question.size() > 12 ? "six words" : question);
}
BENCHMARK(BM_HybridSearch)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fts5Anchor(benchmark::State& state) {
  auto& store = Store::shared();
  const std::string question = questionText(static_cast<int>(state.range(0)));
  const std::string expression = matchExpression(db::DatabaseManager::extractSearchTokens(question));
  auto statement = store.raw().prepare(
      "SELECT rowid, bm25(documents_fts) FROM documents_fts WHERE documents_fts MATCH ? ORDER BY bm25(documents_fts) "
      "LIMIT 80");
  std::size_t rows = 0;
  for (auto _ : state) {
    statement.reset();
    statement.bind(1, expression);
    rows = 0;
    while (statement.step()) ++rows;
  }
  state.counters["hits"] = static_cast<double>(rows);
  state.SetLabel(question.size() > 12 ? "six words" : question);
}
BENCHMARK(BM_Fts5Anchor)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the vector half: int8 dot products of every row against the question on the
// store's search threads (4), each keeping its best 80, the candidates the store wants for k = 20,
// with nothing else: no keyword pass, no read-back, no ranking. Its own random rows of the store's
// shape, so it measures the machine, not the store.
__attribute__((target("avx2"), optimize("O3"))) std::int32_t floorDot(const std::int8_t* a, const std::int8_t* b) {
  std::int32_t sum = 0;
  for (int i = 0; i < kDimensions; ++i) sum += static_cast<std::int16_t>(a[i]) * static_cast<std::int16_t>(b[i]);
  return sum;
}

void BM_VectorScanFloor(benchmark::State& state) {
  constexpr int kThreads = 4;
  constexpr std::size_t kBest = 80;
  std::vector<std::int8_t> rows(static_cast<std::size_t>(kDocuments) * kDimensions);
  std::mt19937_64 random(99);
  for (auto& x : rows) x = static_cast<std::int8_t>(static_cast<int>(random() % 255) - 127);
  std::vector<std::int8_t> question(rows.begin(), rows.begin() + kDimensions);
  for (auto _ : state) {
    std::vector<std::vector<std::pair<std::int32_t, int>>> best(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto& mine = best[static_cast<std::size_t>(t)];
        std::int32_t floor = std::numeric_limits<std::int32_t>::min();
        for (int r = kDocuments * t / kThreads; r < kDocuments * (t + 1) / kThreads; ++r) {
          const std::int32_t score = floorDot(question.data(), rows.data() + static_cast<std::size_t>(r) * kDimensions);
          if (score < floor) continue;
          mine.emplace_back(score, r);
          if (mine.size() >= kBest * 4) {
            std::nth_element(mine.begin(), mine.begin() + kBest, mine.end(), std::greater<>());
            mine.resize(kBest);
            floor = std::min_element(mine.begin(), mine.end())->first;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_VectorScanFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
