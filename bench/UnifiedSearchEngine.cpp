// One library search over the shared bench library (SearchBenchLibrary.h: 10,000 recordings,
// 400,000 segments by 2,000 people, 1,000,000 frame rows): UnifiedSearchEngine::search (parse,
// four retrievers side by side, lead times, the person's speech, fusion) next to the same match
// expressions run as plain FTS5 MATCH ... ORDER BY bm25 LIMIT with snippets on the four tables,
// the any-term fallback included where the engine takes it.
// BM_RenameDuringSearch times a speaker rename while searches run one after another on another
// thread.
// Last measured (medians of 3 on a shared machine, load 17-27; every typed term of three characters
// or more a prefix in every source, within the prefix bounds of UnifiedSearchConfiguration, a
// pasted page's longer terms whole): rare 21.3 ms against plain FTS5's 18.1, common 210 against
// 272, two terms 193 against 260, 3-letter prefix 670 against 639, person 411 against 412, sixteen
// typed five- and six-letter prefixes 624 against 1,921 (15,559 with every term a prefix in every
// table, as no bound), 256 characters (28 typed words) 196 against 510, a pasted page of 4,000
// words 767 against 2,362 (20,414 with every term a prefix). Plain FTS5 runs the four tables one
// after another; the engine side by side.
// With moments holding every term ranked first (then those marking more of its words) and words of
// scripts without spaces searched through the substring index (medians of 3, one run, load 23-28):
// rare 21.1 ms against plain FTS5's 23.6, common 213 against 275, two terms 194 against 259,
// 3-letter prefix 642 against 492, person 485 against 331, sixteen typed prefixes 657 against
// 1,463, 256 characters 198 against 622, a pasted page of 4,000 words 825 against 2,505. A
// two-character word of Chinese reads the 400,000 segments (the trigram index holds no shorter
// piece): 0.17 s; one of three characters or more goes through the index: 0.01 s.
// With an expression holding prefixes the index keeps no list of ranked in one statement instead of
// four parts (each part merged every prefix's word lists again: 2.0 s of one core for a quarter of
// the frames, 4.1 s for all of them), and snippets sought by row id where no prefix lists merge
// (taskset -c 8-11, the library's Database built before and after taking turns, in ms, after /
// before / plain FTS5 of the after run). Prefixes in one statement, load 51-109: sixteen typed
// prefixes 1,092 / 2,169 / 2,611, 895 / 1,526 / 2,542; then snippets sought, load 38-68: the pasted
// page 1,151 / 1,162, 1,197 / 1,327, 1,161 / 1,227 (plain 2,030-3,199). Both against neither, load
// 150-175: sixteen prefixes 1,384 / 1,270 / 2,116, 1,562 / 1,482 / 2,185; the pasted page 1,245 /
// 1,566 / 2,478, 1,856 / 1,549 / 3,292; rare 35-38 against 33-35, common 224-286 against 292-310, a
// 3-letter prefix 741-755 against 540-809. On a machine that busy four threads of parts get four
// shares of the cores where one statement gets one, which takes back what the prefixes' merges
// saved. What the pasted page pays is its ranking: its sixteen words are the library's commonest,
// and bm25 scores each of the frames and segments holding any of them (2.1 s of one core over the
// frames alone; FTS5 reads each scored row's size with a statement of its own: 840,000 over the
// frames and 315,000 over the segments a search).
// A rename during the 4,000-word searches: 1.8 ms median, 8.8 ms at most (0.8 ms with no search);
// during a common word's: 1.8 and 3.4 ms (0.8).
// BM_ResidentAfterSearches: resident memory after 1,000 searches beside the process's with the
// library just opened, split into the heap (RssAnon) and mapped files (RssFile); at idle also what
// of the heap the allocator counts in use, what a malloc_trim then gives back, and the threads.
// Last measured, the searches on a pool of their own of eight threads (4 cores, a shared machine,
// one run each, the binaries side by side): launch heap 8.8 MB (1.9 in use, 3 threads), idle 17.7
// (+8.9; 5.5 in use, 10 threads), against the searches on the shared pool of one thread a core,
// 9.4 and 26.7 (+17.3; 11.2 in use, 34 threads); the 1,000 searches took 320 s against 318; one
// search (medians, the same run): rare 19.0 ms against 27.1, common 147 against 139, sixteen
// prefixes 750 against 713, the pasted page 683 against 735.
// Earlier (4 cores, a shared machine, one run): launch heap 9.1 MB (1.9 in use, 2 threads),
// idle 27.3 (+18.2; 11.2 in use, 34 threads: the worker pool the searches started, one thread a
// core), the same 27.3 after a malloc_trim at idle: what stays is memory in use and the threads'
// stacks, not free memory the heap keeps (the library already trims as its idle readers close).
// With glibc's per-thread caches off (GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.arena_max=2,
// the next run): idle heap 12.6 MB (+3.9 over its launch's 8.6; 3.5 in use): the small blocks each
// of the 34 threads keeps cached for itself, and the pages they pin, are what stays.
// Earlier measured
// (4 cores each, load 20-44 on 32, the two arenas' runs side by side): the application's two
// arenas launch 53.9 MB (heap 8.5), after 77.5 (+23.6; heap +20.3), idle 73.7 (+19.8; heap +16.5);
// glibc's own arenas after 98.8 (+44.8; heap +41.6), idle 95.5 (+41.6; heap +38.3). Mapped files
// stay at the program's own 45-49 MB. One arena (MALLOC_ARENA_MAX=1) leaves the same at idle
// (heap +16.9): what stays is not parked in the arenas. With the readers reading the library through a 1 GiB
// map, the figures would be after +1,624 MB, of which +1,609 the library's mapped pages (the
// system's file cache, shown by `top` as RES), heap +15.5 (glibc's arenas: +38.6).
// Earlier (readers' bounds, VmRSS, a loaded machine, one run per setting): readers bounded
// (1 MiB of page cache, at most 4 kept after a burst, idle ones closed after 30 s) launch 52.9 MB,
// after 58.9 (+6.0), idle 52.4; as before (16 MiB each, never closed) launch 53.6, after 355.5
// (+301.9), idle 355.5. The searches beside it, bounded against unbounded in one run (medians of
// 3, loaded; that anchor kept 4 readers after a burst too): rare 19.7 ms against 21.6, common 175
// against 206, two terms 178 against 179, 3-letter prefix 499 against 559, person 390 against
// 352, 256 characters 182 against 186.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "Database/RecordingStore.h"
#include "Intelligence/Search/MomentRetrievers.h"
#include "Intelligence/Search/UnifiedSearchEngine.h"
#include "Platform/HeapArenas.h"
#include "SearchBenchLibrary.h"

namespace {

// As the application does first in its main, so that every figure here is the application's;
// MURMORY_BENCH_GLIBC_ARENAS=1 leaves glibc's own arenas (one per thread, up to eight a core), the
// anchor of BM_ResidentAfterSearches.
bool glibcArenas() {
  const char* value = std::getenv("MURMORY_BENCH_GLIBC_ARENAS");
  return value != nullptr && std::string_view(value) == "1";
}
[[maybe_unused]] const bool arenasBounded = (glibcArenas() || (murmory::platform::boundHeapArenas(), true));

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
    // Sixteen typed words of five and six letters, each the beginning of 111 to 1,111 words.
    std::string prefixes;
    for (int i = 1; i <= 16; ++i) prefixes += "term" + std::to_string(i) + " ";
    q.emplace_back("16-prefixes", prefixes);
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

// The readers' settings a search runs with: 0 the library's own; 1 as they were before the
// readers were bounded (16 MiB of page cache each, never closed), the anchor of the first.
murmory::db::DatabaseManager& manager(int readers) {
  if (readers == 0) return *library().manager;
  static murmory::db::DatabaseManager unbounded(library().file, [] {
    auto c = murmory::db::LibraryMaintenanceConfiguration::standard;
    c.readerCacheKiB = 16384;
    c.readerIdleClose = std::chrono::hours(24 * 365);
    c.idleReaders = 12;  // every reader the pool opens stays
    return c;
  }());
  return unbounded;
}

UnifiedSearchEngine& engine(int readers = 0) {
  static UnifiedSearchEngine bounded(
      std::shared_ptr<murmory::db::DatabaseManager>(std::shared_ptr<void>(), &manager(0)));
  if (readers == 0) return bounded;
  static UnifiedSearchEngine unbounded(
      std::shared_ptr<murmory::db::DatabaseManager>(std::shared_ptr<void>(), &manager(1)));
  return unbounded;
}

UnifiedSearchResults search(const std::string& query, int readers = 0) {
  asio::io_context context;
  auto running = asio::co_spawn(context, engine(readers).search(query), asio::use_future);
  context.run();
  return running.get();
}

const char* readersLabel(int readers) { return readers == 0 ? "" : " (unbounded readers)"; }

void BM_UnifiedSearch(benchmark::State& state) {
  const auto& [label, query] = queries()[state.range(0)];
  const int readers = static_cast<int>(state.range(1));
  search(query, readers);  // the library made, the known people cached
  std::size_t moments = 0;
  for (auto _ : state) {
    moments = search(query, readers).allMoments().size();
    benchmark::DoNotOptimize(moments);
  }
  state.counters["moments"] = static_cast<double>(moments);
  state.SetLabel(std::string(label) + readersLabel(readers));
}

// Resident memory after 1,000 library searches that take turns through the queries above (the
// pasted page aside, which alone would take most of the run), beside the figure of the process
// with the library just opened, and again once the readers have been idle long enough to close.
// Each figure is split as the kernel counts it: the heap and other private memory (RssAnon), and
// the pages of mapped files (RssFile: the library the readers map, which are the system's file
// cache, shared and given back when the readers close; the program's own code too) and of shared
// memory (RssShmem). VmRSS, what `top` shows as RES, is their sum.
// Run one setting per process (--benchmark_filter), so that neither inherits the other's heap;
// MURMORY_BENCH_GLIBC_ARENAS=1 gives the arm with glibc's own arenas.
void BM_ResidentAfterSearches(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  manager(readers);
  ::malloc_trim(0);  // what opening the library left on the heap, as a launch that made nothing
  struct Resident {
    double heap, file, shared;
    static Resident now() {
      using murmory::bench::processStatusMB;
      return {processStatusMB("RssAnon"), processStatusMB("RssFile"), processStatusMB("RssShmem")};
    }
    double total() const { return heap + file + shared; }
  };
  const Resident launch = Resident::now();
  const auto inUseMB = [] {
    const struct mallinfo2 heap = ::mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd) / 1e6;
  };
  state.counters["launch_heap_in_use_MB"] = inUseMB();
  // The threads' stacks are private memory too.
  const auto threads = [] { return static_cast<double>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {})); };
  state.counters["launch_threads"] = threads();
  constexpr int kSearches = 1000;
  const std::size_t kinds = queries().size() - 1;
  Resident after{}, idle{};
  for (auto _ : state) {
    for (int i = 0; i < kSearches; ++i) benchmark::DoNotOptimize(search(queries()[i % kinds].second, readers));
    after = Resident::now();
    state.PauseTiming();
    std::this_thread::sleep_for(murmory::db::LibraryMaintenanceConfiguration::standard.readerIdleClose +
                                std::chrono::seconds(5));
    idle = Resident::now();
    // What of the idle heap is still in use, and what is free but kept by the allocator.
    const struct mallinfo2 heap = ::mallinfo2();
    state.counters["idle_heap_in_use_MB"] = inUseMB();
    state.counters["idle_threads"] = threads();
    state.counters["idle_heap_free_kept_MB"] = static_cast<double>(heap.fordblks) / 1e6;
    ::malloc_trim(0);
    state.counters["idle_heap_after_trim_MB"] = Resident::now().heap;
    state.ResumeTiming();
  }
  for (const auto& [name, at] : {std::pair{"launch", launch}, std::pair{"after", after}, std::pair{"idle", idle}}) {
    state.counters[std::string(name) + "_MB"] = at.total();
    state.counters[std::string(name) + "_heap_MB"] = at.heap;
    state.counters[std::string(name) + "_file_MB"] = at.file;
    state.counters[std::string(name) + "_shmem_MB"] = at.shared;
  }
  state.counters["over_launch_MB"] = after.total() - launch.total();
  state.counters["heap_over_launch_MB"] = after.heap - launch.heap;
  state.counters["heap_idle_over_launch_MB"] = idle.heap - launch.heap;
  const char* arenaMax = std::getenv("MALLOC_ARENA_MAX");
  state.SetLabel(std::string(readers == 0 ? "bounded readers" : "unbounded readers") +
                 (glibcArenas()                 ? ", glibc's arenas"
                  : arenaMax != nullptr ? std::string(", MALLOC_ARENA_MAX=") + arenaMax
                                        : std::string(", the application's arenas")));
}

// The engine's expressions over the four tables, as plain statements: with the terms the engine
// searches whole (second argument 0), or with every term of three characters or more a prefix (1).
void BM_PlainFTS(benchmark::State& state) {
  const auto& [label, query] = queries()[state.range(0)];
  const bool everyPrefix = state.range(1) == 1;
  const auto& config = UnifiedSearchConfiguration::standard;
  const auto names = library().manager->knownPersonNames();
  const auto parsed = UnifiedSearchQueryParser::parse(query, names, config);
  struct Table {
    std::string name;
    int snippetColumn;
    std::int64_t limit;
    murmory::db::MomentIndex index;
    MomentSource source;
  };
  using murmory::db::MomentIndex;
  const std::vector<Table> tables{
      {"segment_search", 0, config.transcriptCandidateLimit, MomentIndex::transcripts, MomentSource::transcript},
      {"slide_text", -1, config.slideCandidateLimit, MomentIndex::slides, MomentSource::slide},
      {"screen_capture_text", -1, config.screenCandidateLimit, MomentIndex::screens, MomentSource::screen},
      {"frame_index_text", 0, 200, MomentIndex::frames, MomentSource::frame}};
  std::vector<std::set<std::string>> whole;
  for (const auto& t : tables) {
    whole.push_back(everyPrefix ? std::set<std::string>()
                                : MomentRetriever::wholeTerms(*library().manager, t.index, t.source, parsed, config));
  }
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
        const auto expression =
            UnifiedSearchFTS::expression(parsed.contentTerms, mode, config.minimumPrefixLength, whole[i]);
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
  state.SetLabel(std::string(label) + (everyPrefix ? " (every term a prefix)" : ""));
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

BENCHMARK(BM_ResidentAfterSearches)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RenameDuringSearch)->Arg(7)->Arg(1)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnifiedSearch)->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFTS)->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
