// Library-wide search over 10,000 recordings (SearchBenchLibrary.h): the unified-search store's
// four searches next to a plain FTS5 MATCH that ranks the same rows and cuts them at the same limit.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "SearchBenchLibrary.h"

namespace {

using murmory::bench::library;
using murmory::db::DatabaseManager;
using murmory::platform::sqlite::quoteFtsToken;

constexpr int kLimit = 50;
constexpr int kPerRecording = 3;

// Queries by how much of the library they match.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> list = {
      quoteFtsToken("term3500"),                              // rare
      quoteFtsToken("invoice"),                               // common
      quoteFtsToken("budget") + " " + quoteFtsToken("review"),  // two common terms, both required
  };
  return list;
}

void setLabel(benchmark::State& state) {
  static const char* names[] = {"rare", "common", "two-terms"};
  state.SetLabel(names[state.range(0)]);
}

// The plain FTS5 baseline: the same match, ranked by BM25, cut at the same limit, with snippets.
void rawMatch(benchmark::State& state, const std::string& table, int snippetColumn) {
  auto& raw = *library().raw;
  auto stmt = raw.prepare("SELECT rowid, snippet(" + table + ", " + std::to_string(snippetColumn) +
                          ", char(57344), char(57345), '…', 12), bm25(" + table + ") FROM " + table + " WHERE " +
                          table + " MATCH ? ORDER BY bm25(" + table + ") LIMIT ?");
  const std::string& query = queries()[state.range(0)];
  std::size_t rows = 0;
  for (auto _ : state) {
    stmt.reset();
    stmt.bind(1, query).bind(2, kLimit);
    rows = 0;
    while (stmt.step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
  state.counters["hits"] = static_cast<double>(rows);
  setLabel(state);
}

void BM_SegmentMoments(benchmark::State& state) {
  auto& db = *library().manager;
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = db.searchSegmentMoments(queries()[state.range(0)], kLimit, kPerRecording).size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
  setLabel(state);
}
void BM_RawSegmentSearch(benchmark::State& state) { rawMatch(state, "segment_search", 0); }

void BM_SlideText(benchmark::State& state) {
  auto& db = *library().manager;
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = db.searchSlideText(queries()[state.range(0)], kLimit, kPerRecording, 2.0).size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
  setLabel(state);
}
void BM_RawSlideText(benchmark::State& state) { rawMatch(state, "slide_text", -1); }

void BM_ScreenCaptureText(benchmark::State& state) {
  auto& db = *library().manager;
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = db.searchScreenCaptureText(queries()[state.range(0)], kLimit, kPerRecording, 2.0).size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
  setLabel(state);
}
void BM_RawScreenCaptureText(benchmark::State& state) { rawMatch(state, "screen_capture_text", -1); }

void BM_FrameTextAcrossLibrary(benchmark::State& state) {
  auto& db = *library().manager;
  std::size_t hits = 0;
  for (auto _ : state) {
    hits = db.searchFrameTextAcrossLibrary(queries()[state.range(0)], kLimit, kPerRecording).size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
  setLabel(state);
}
void BM_RawFrameText(benchmark::State& state) { rawMatch(state, "frame_index_text", 0); }

}  // namespace

BENCHMARK(BM_SegmentMoments)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSegmentSearch)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlideText)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSlideText)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenCaptureText)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawScreenCaptureText)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameTextAcrossLibrary)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFrameText)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
