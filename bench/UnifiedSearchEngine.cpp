// One library search over the shared bench library (SearchBenchLibrary.h: 10,000 recordings,
// 400,000 segments by 2,000 people, 1,000,000 frame rows): UnifiedSearchEngine::search (parse,
// four retrievers side by side, lead times, the person's speech, fusion) next to the same match
// expressions run as plain FTS5 MATCH ... ORDER BY bm25 LIMIT with snippets on the four tables,
// the any-term fallback included where the engine takes it.
// BM_RenameDuringSearch times a speaker rename while searches run one after another on another
// thread.
// Last measured (medians of 3 on a shared machine, load 50-60; every typed term of three characters
// or more a prefix, a pasted page's longer terms whole): rare 22.9 ms against plain FTS5's 16.1,
// common 190 against 174, two terms 179 against 206, 3-letter prefix 623 against 479, person 402
// against 338, 256 characters (28 typed words) 174 against 606, a pasted page of 4,000 words 650
// against 2,385 (5,287 with every term of its page a prefix, its transcript statement alone 4.3 s).
// A rename during the 4,000-word searches: 1.8 ms median, 8.8 ms at most (0.8 ms with no search);
// during a common word's: 1.8 and 3.4 ms (0.8).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "Database/RecordingStore.h"
#include "Intelligence/Search/UnifiedSearchEngine.h"
#include "SearchBenchLibrary.h"

namespace {

using murmory::bench::library;
using namespace murmory::ai;

const std::vector<std::pair<const char*, std::string>>& queries() {
  static const std::vector<std::pair<const char*, std::string>> list = [] {
    std::vector<std::pair<const char*, std::string>> q = {
        {"rare", "term3500"},
        {"common", "invoice"},
        {"two-terms", "budget review"},
        {"prefix-3", "ter"},
        {"person", "what did Alma Berg say about the budget"},
    };
    std::string long256;
    const auto words = murmory::bench::vocabulary();
    for (std::size_t i = 0; long256.size() < 256; ++i) long256 += words[(i * 37) % words.size()] + " ";
    q.emplace_back("256-chars", long256.substr(0, 256));
    std::string pasted;
    for (std::size_t i = 0; i < 4000; ++i) pasted += words[i % words.size()] + " ";
    q.emplace_back("4000-terms", pasted);
    return q;
  }();
  return list;
}

UnifiedSearchEngine& engine() {
  static UnifiedSearchEngine instance(std::shared_ptr<murmory::db::DatabaseManager>(
      std::shared_ptr<void>(), library().manager.get()));
  return instance;
}

UnifiedSearchResults search(const std::string& query) {
  asio::io_context context;
  auto running = asio::co_spawn(context, engine().search(query), asio::use_future);
  context.run();
  return running.get();
}

void BM_UnifiedSearch(benchmark::State& state) {
  const auto& [label, query] = queries()[state.range(0)];
  search(query);  // the library made, the known people cached
  std::size_t moments = 0;
  for (auto _ : state) {
    moments = search(query).allMoments().size();
    benchmark::DoNotOptimize(moments);
  }
  state.counters["moments"] = static_cast<double>(moments);
  state.SetLabel(label);
}

// The engine's expressions over the four tables, as plain statements.
void BM_PlainFTS(benchmark::State& state) {
  const auto& [label, query] = queries()[state.range(0)];
  const auto& config = UnifiedSearchConfiguration::standard;
  const auto names = library().manager->knownPersonNames();
  const auto parsed = UnifiedSearchQueryParser::parse(query, names, config);
  struct Table {
    std::string name;
    int snippetColumn;
    std::int64_t limit;
    std::optional<std::int64_t> prefixFrom;
  };
  const std::vector<Table> tables{{"segment_search", 0, config.transcriptCandidateLimit, config.minimumPrefixLength},
                                  {"slide_text", -1, config.slideCandidateLimit, std::nullopt},
                                  {"screen_capture_text", -1, config.screenCandidateLimit, std::nullopt},
                                  {"frame_index_text", 0, 200, std::nullopt}};
  auto& raw = *library().raw;
  std::vector<murmory::platform::sqlite::Statement> statements;
  for (const auto& t : tables) {
    statements.push_back(raw.prepare("SELECT rowid, snippet(" + t.name + ", " + std::to_string(t.snippetColumn) +
                                     ", char(57344), char(57345), '…', 12), bm25(" + t.name + ") FROM " + t.name +
                                     " WHERE " + t.name + " MATCH ? ORDER BY bm25(" + t.name + ") LIMIT ?"));
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      auto run = [&](UnifiedSearchFTS::Mode mode) {
        // The engine's plan: a pasted page's transcript terms are prefixes only where the index keeps them.
        const auto through = parsed.pasted && tables[i].prefixFrom
                                 ? std::optional(murmory::db::DatabaseManager::longestIndexedTranscriptPrefix)
                                 : std::nullopt;
        const auto expression = UnifiedSearchFTS::expression(parsed.contentTerms, mode, tables[i].prefixFrom, through);
        if (!expression) return std::size_t{0};
        auto& stmt = statements[i];
        stmt.reset();
        stmt.bind(1, *expression).bind(2, tables[i].limit);
        std::size_t n = 0;
        while (stmt.step()) ++n;
        return n;
      };
      std::size_t found = run(UnifiedSearchFTS::Mode::all);
      if (static_cast<std::int64_t>(found) < config.orFallbackMinimumHits && parsed.contentTerms.size() >= 2) {
        found += run(UnifiedSearchFTS::Mode::any);
      }
      rows += found;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(label);
}

// A speaker rename while library searches run one after another on another thread (the query of
// the benchmark's argument), against the same rename with no search running. Counters: the median
// and longest rename during searches, the median rename alone, and how many searches ran.
void BM_RenameDuringSearch(benchmark::State& state) {
  const auto& [label, query] = queries()[state.range(0)];
  auto& db = *library().manager;
  search(query);  // the library made, the known people cached
  constexpr std::int64_t recordingId = 1;
  const std::string speaker = murmory::bench::speakerName(4);  // recording 1's first speaker
  bool renamed = false;
  const auto rename = [&] {
    const auto started = std::chrono::steady_clock::now();
    db.updateSpeakerName(recordingId, renamed ? speaker + " (renamed)" : speaker, renamed ? speaker : speaker + " (renamed)");
    renamed = !renamed;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  };
  std::vector<double> alone, during;
  for (int i = 0; i < 10; ++i) alone.push_back(rename());
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::thread searching([&] {
    while (!stop) {
      search(query);
      ++searches;
    }
  });
  for (auto _ : state) {
    // Spread over the searches: each rename lands at another point of one.
    std::this_thread::sleep_for(std::chrono::milliseconds(37));
    during.push_back(rename());
  }
  stop = true;
  searching.join();
  if (renamed) rename();
  state.counters["during_median_ms"] = murmory::bench::median(during);
  state.counters["during_max_ms"] = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
  state.counters["alone_median_ms"] = murmory::bench::median(alone);
  state.counters["searches"] = searches.load();
  state.SetLabel(label);
}

}  // namespace

BENCHMARK(BM_RenameDuringSearch)->Arg(6)->Arg(1)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnifiedSearch)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFTS)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->UseRealTime();
