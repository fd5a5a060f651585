// Transcript search over a library of 10,000 recordings with 1,000,000 segments (or as many
// recordings as MURMORY_BENCH_RECORDINGS says, 100 segments each), against a raw FTS5 MATCH of the
// same words on the same database file.
//
// The library is generated once per run into a temporary folder (one transaction, prepared
// statements) and removed at exit; with MURMORY_BENCH_LIBRARY naming a database file, it is
// generated there when missing and kept, so later runs skip the generation. Words come from a synthetic vocabulary with a Zipf-like spread;
// three search words are planted at fixed rates: "zebra" in about 100 segments, "budget" in about
// 1% and "project" in about 10%.
//
// Last measured (BM_PairedSearchTranscripts, medians of the rounds, a shared machine): the
// substring search against its own statement run raw and against the trigram index's own answer.
//   10,000 recordings:  zebra 0.218 ms (own 0.202, trigram 0.198; 1.08x, 1.10x)
//                       budget 30.2 ms (own 26.4, trigram 26.0; 1.14x, 1.16x)
//                       project 114 ms (own 107, trigram 104; 1.07x, 1.09x)
//   100,000 recordings: zebra 6.70 ms (own 5.58, trigram 5.59; 1.16x, 1.18x)
//                       budget 389 ms (own 322, trigram 315; 1.12x, 1.18x)
//                       project 1,370 ms (own 1,640, trigram 1,664; 1.03x, 0.98x; 5 rounds)
// The rare word with the readers' settings on every side (a 1 MiB page cache each, 4 cores, load
// 17-25, one run): 0.51 ms against the trigram floor's 0.48 (1.05x); had the readers read the
// library through a map of 64 MiB, 0.17 against 0.16, of 256 MiB 0.19 against 0.16, of 1 GiB 0.20
// against 0.18 and 0.28 against 0.25 (two arms). The readers map nothing:
// a mapped page another program cuts off the file kills the process (LibraryMaintenanceConfiguration).
// Saves beside the upkeep (BM_SaveTranscriptsBesideTheUpkeep, one run, 4 cores, load 17-28): 0 of
// 70 saves over 20 ms (median 9.1, longest 19.4 ms) against 7 of 70 with each index merging on
// the save (median 10.2, longest 72.0); the keyword searches after each turn: zebra 1.37 ms
// against 1.38, budget 57.0 against 61.6, project 269 against 257.
// What the search adds to its statement is the records it returns: the same statement read raw
// into records (detail::readRecordings) took 5.49 ms for zebra at 100,000 against the search's
// 5.45: a record's strings and path are heap blocks of their own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "Database/Internal/RecordingRows.h"
#include "Database/Internal/SubstringSearch.h"
#include "Database/RecordingStore.h"
#include "Database/SearchStore.h"
#include "SyntheticWords.h"
#include "Platform/Sqlite.h"
#include "Platform/TimeUtil.h"

namespace {

namespace fs = std::filesystem;
using murmory::db::DatabaseManager;
namespace sqlite = murmory::platform::sqlite;

int recordingCount() {
  const char* value = std::getenv("MURMORY_BENCH_RECORDINGS");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 10'000;
}
constexpr int kSegmentsPerRecording = 100;
constexpr int kWordsPerSegment = 12;
constexpr int kVocabulary = 20'000;
constexpr int kLimit = 50;

const char* const kTerms[] = {"zebra", "budget", "project"};

using murmory::bench::syntheticWord;

class Library {
 public:
  static Library& shared() {
    static Library library;
    return library;
  }

  DatabaseManager& manager() { return *manager_; }
  sqlite::Connection& raw() { return raw_; }
  const fs::path& file() const { return file_; }

  ~Library() {
    manager_.reset();
    raw_.close();
    std::error_code ec;
    if (!keep_) fs::remove_all(folder_, ec);
  }

  // Opens the manager again, as a launch does.
  void reopen(const murmory::db::LibraryMaintenanceConfiguration& settings = murmory::db::LibraryMaintenanceConfiguration::standard) {
    manager_.reset();
    manager_ = std::make_unique<DatabaseManager>(file_, settings);
  }

 private:
  Library() : keep_(std::getenv("MURMORY_BENCH_LIBRARY") != nullptr), file_(libraryFile()),
              folder_(file_.parent_path()) {
    const bool exists = fs::exists(file_);
    manager_ = std::make_unique<DatabaseManager>(file_);
    raw_ = sqlite::Connection::open(file_);
    raw_.exec("PRAGMA cache_size = -16384");  // the page cache of the manager's readers
    if (!exists) {
      const auto started = std::chrono::steady_clock::now();
      generate();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::fprintf(stderr, "Generated %d recordings, %d segments in %.1f s at %s\n", recordingCount(),
                   recordingCount() * kSegmentsPerRecording, seconds, file_.c_str());
    }
    // A manager opened on the finished library, as the application opens it at launch.
    const auto opening = std::chrono::steady_clock::now();
    reopen();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
    std::fprintf(stderr, "Opened the library in %.2f s\n", seconds);
    ensureTitleIndex();
    reportSizes();
  }

  // The title trigram index the substring search's anchor reads; a library made before the store
  // kept one gets it here, so the anchor is the same whichever build made the file.
  void ensureTitleIndex() {
    raw_.exec(
        "CREATE VIRTUAL TABLE IF NOT EXISTS title_substring\n"
        "    USING fts5(title, content='recordings', content_rowid='id', tokenize='trigram')");
    auto count = [&](const char* sql) {
      auto stmt = raw_.prepare(sql);
      return stmt.step() ? stmt.columnInt64(0) : 0;
    };
    if (count("SELECT count(*) FROM title_substring_docsize") != count("SELECT count(*) FROM recordings")) {
      raw_.exec("INSERT INTO title_substring (title_substring) VALUES ('rebuild')");
    }
  }

  fs::path libraryFile() const {
    if (keep_) return fs::absolute(std::getenv("MURMORY_BENCH_LIBRARY"));
    return makeFolder() / "larkwell.db";
  }

  // The whole file, and the part of it that the substring index takes.
  void reportSizes() {
    auto pages = raw_.prepare("SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'segment\\_substring%' ESCAPE '\\'");
    const double index = pages.step() ? static_cast<double>(pages.columnInt64(0)) : 0;
    const double file = static_cast<double>(fs::file_size(file_));
    std::fprintf(stderr, "Library file %.0f MB, of which the substring index %.0f MB (%.0f MB without it)\n",
                 file / 1e6, index / 1e6, (file - index) / 1e6);
  }

  static fs::path makeFolder() {
    std::string pattern = (fs::temp_directory_path() / "murmory-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    return pattern;
  }

  void generate() {
    std::mt19937_64 random(20261217);
    murmory::bench::SyntheticVocabulary vocabulary(kVocabulary);
    std::uniform_real_distribution<double> unit(0, 1);

    sqlite::Transaction transaction(raw_);
    auto recording = raw_.prepare(
        "INSERT INTO recordings (title, date, duration, file_url, file_size, app_name, has_transcript, is_favorite) "
        "VALUES (?, ?, 3600, ?, 1000, 'Zoom', 1, 0)");
    auto transcript = raw_.prepare(
        "INSERT INTO transcripts (recording_id, full_text, language, processing_time, created_at) "
        "VALUES (?, '', 'en', 1, ?)");
    auto segment = raw_.prepare(
        "INSERT INTO transcript_segments (transcript_id, start_time, end_time, text, speaker, confidence) "
        "VALUES (?, ?, ?, ?, ?, 0.9)");
    auto search = raw_.prepare("INSERT INTO segment_search (text, recording_id, segment_id) VALUES (?, ?, ?)");

    const auto base = murmory::platform::dateFromSecondsSince1970(1'700'000'000);
    std::string text;
    for (int r = 0; r < recordingCount(); ++r) {
      const std::string date = murmory::platform::formatDatabaseDate(base + std::chrono::hours(r));
      recording.reset();
      recording.bindAll("Meeting " + vocabulary.words[r % kVocabulary] + " " + std::to_string(r), date,
                        "/recordings/Meeting " + std::to_string(r) + ".mov");
      recording.run();
      const std::int64_t recordingId = raw_.lastInsertRowId();
      transcript.reset();
      transcript.bindAll(recordingId, date);
      transcript.run();
      const std::int64_t transcriptId = raw_.lastInsertRowId();

      for (int s = 0; s < kSegmentsPerRecording; ++s) {
        text.clear();
        for (int w = 0; w < kWordsPerSegment; ++w) {
          if (w > 0) text += ' ';
          text += vocabulary.draw(random);
        }
        const double u = unit(random);
        if (u < 0.0001) text += " zebra";
        if (u < 0.01) text += " budget";
        if (u < 0.10) text += " project";
        segment.reset();
        segment.bindAll(transcriptId, s * 10.0, s * 10.0 + 9.5, text, "Speaker " + std::to_string(s % 4));
        segment.run();
        const std::int64_t segmentId = raw_.lastInsertRowId();
        search.reset();
        search.bindAll(text, recordingId, segmentId);
        search.run();
      }
    }
    transaction.commit();
    raw_.exec("ANALYZE");
  }

  bool keep_;
  fs::path file_;
  fs::path folder_;
  std::unique_ptr<DatabaseManager> manager_;
  sqlite::Connection raw_ = sqlite::Connection::openInMemory();
};

void termLabel(benchmark::State& state) { state.SetLabel(kTerms[state.range(0)]); }

void BM_SearchTranscriptSegments(benchmark::State& state) {
  auto& library = Library::shared();
  const std::string term = kTerms[state.range(0)];
  std::size_t rows = 0;
  for (auto _ : state) {
    auto hits = library.manager().searchTranscriptSegments(term, std::nullopt, kLimit);
    rows = hits.size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["rows"] = static_cast<double>(rows);
  termLabel(state);
}

// The floor for the segment search: the index alone, best first, same words and limit.
void BM_RawFtsSegments(benchmark::State& state) {
  auto& library = Library::shared();
  const std::string term = kTerms[state.range(0)];
  auto stmt = library.raw().prepare(
      "SELECT text, recording_id, segment_id FROM segment_search WHERE segment_search MATCH ? ORDER BY rank LIMIT ?");
  std::size_t rows = 0;
  for (auto _ : state) {
    stmt.reset();
    stmt.bind(1, sqlite::quoteFtsToken(term)).bind(2, kLimit);
    rows = 0;
    while (stmt.step()) {
      benchmark::DoNotOptimize(stmt.columnText(0));
      ++rows;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  termLabel(state);
}

void BM_SearchTranscripts(benchmark::State& state) {
  auto& library = Library::shared();
  const std::string term = kTerms[state.range(0)];
  std::size_t rows = 0;
  for (auto _ : state) {
    auto recordings = library.manager().searchTranscripts(term);
    rows = recordings.size();
    benchmark::DoNotOptimize(recordings);
  }
  state.counters["rows"] = static_cast<double>(rows);
  termLabel(state);
}

// Steps through the statement's rows and reads every column, as a reader of the rows would, without
// keeping anything. Returns the number of rows.
std::size_t readRows(sqlite::Statement& stmt) {
  std::size_t rows = 0;
  const int columns = sqlite3_column_count(stmt.handle());
  while (stmt.step()) {
    for (int c = 0; c < columns; ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt.handle(), c));
    ++rows;
  }
  return rows;
}

// An early floor for finding the recordings that mention a word in a segment or their title: the
// word index, then the title trigram index. Returns the rows both give. The word index answers
// another question (whole words), so this floor is low for a substring search.
class SubstringAnchor {
 public:
  explicit SubstringAnchor(sqlite::Connection& raw)
      : words_(raw.prepare("SELECT DISTINCT CAST(recording_id AS INTEGER) FROM segment_search WHERE segment_search MATCH ?")),
        titles_(raw.prepare("SELECT rowid FROM title_substring WHERE title_substring MATCH ?")) {}
  std::size_t run(const std::string& term) {
    std::size_t rows = 0;
    for (auto* stmt : {&words_, &titles_}) {
      stmt->reset();
      stmt->bind(1, sqlite::quoteFtsToken(term));
      while (stmt->step()) ++rows;
    }
    return rows;
  }

 private:
  sqlite::Statement words_;
  sqlite::Statement titles_;
};

// The honest floor: the trigram index itself answering the substring question (the term as a
// phrase of its trigrams), joined for the recording ids, with the title trigram index, then the
// recordings' rows.
class TrigramAnchor {
 public:
  explicit TrigramAnchor(sqlite::Connection& raw)
      : stmt_(raw.prepare(std::string(murmory::db::detail::recordingColumns()) +
                          " WHERE id IN (\n"
                          "SELECT t.recording_id FROM segment_substring ss\n"
                          "JOIN transcript_segments s ON s.id = ss.rowid JOIN transcripts t ON t.id = s.transcript_id\n"
                          "WHERE segment_substring MATCH ?1\n"
                          "UNION ALL\n"
                          "SELECT rowid FROM title_substring WHERE title_substring MATCH ?1)")) {}
  std::size_t run(const std::string& term) {
    stmt_.reset();
    stmt_.bind(1, sqlite::quoteFtsToken(term));
    return readRows(stmt_);
  }

 private:
  sqlite::Statement stmt_;
};

// The search's own statement, run raw on the same words: what the search costs without the C++
// around it.
class OwnStatement {
 public:
  explicit OwnStatement(sqlite::Connection& raw) : stmt_(raw.prepare(murmory::db::detail::substringSearchStatement())) {}
  std::size_t run(const std::string& term) {
    stmt_.reset();
    stmt_.bind(1, murmory::db::detail::substringIndexFilter(term).value_or("")).bind(2, "%" + term + "%");
    return readRows(stmt_);
  }

 private:
  sqlite::Statement stmt_;
};

void BM_RawFtsRecordings(benchmark::State& state) {
  auto& library = Library::shared();
  const std::string term = kTerms[state.range(0)];
  SubstringAnchor anchor(library.raw());
  std::size_t rows = 0;
  for (auto _ : state) rows = anchor.run(term);
  state.counters["rows"] = static_cast<double>(rows);
  termLabel(state);
}

void BM_KeywordSearchRecordings(benchmark::State& state) {
  auto& library = Library::shared();
  const std::string term = kTerms[state.range(0)];
  std::size_t rows = 0;
  for (auto _ : state) {
    auto hits = library.manager().keywordSearchRecordings(term, kLimit);
    rows = hits.size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["rows"] = static_cast<double>(rows);
  termLabel(state);
}

// The floor for ranking recordings: the same grouping on the index alone.
constexpr const char* kRankedRecordings =
    "SELECT CAST(recording_id AS INTEGER), MAX(-rank) * (1.0 + 0.05 * MIN(COUNT(*), 20)) AS relevance "
    "FROM segment_search WHERE segment_search MATCH ? GROUP BY recording_id ORDER BY relevance DESC LIMIT ?";
void BM_RawFtsRankedRecordings(benchmark::State& state) {
  auto& library = Library::shared();
  const std::string term = kTerms[state.range(0)];
  auto stmt = library.raw().prepare(kRankedRecordings);
  std::size_t rows = 0;
  for (auto _ : state) {
    stmt.reset();
    stmt.bind(1, sqlite::quoteFtsToken(term)).bind(2, kLimit);
    rows = 0;
    while (stmt.step()) ++rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
  termLabel(state);
}

// A search and its anchor in turn, pair by pair, so that a shared machine's drift moves both: the
// medians of each side and of the pairs' ratios.
template <class Ours, class Anchor>
void paired(benchmark::State& state, Ours ours, Anchor anchor) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> mine, theirs, ratios;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    anchor();
    const auto t2 = Clock::now();
    mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    ratios.push_back(mine.back() / theirs.back());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["ours_ms"] = median(mine);
  state.counters["anchor_ms"] = median(theirs);
  state.counters["ratio"] = median(ratios);
  termLabel(state);
}

std::size_t drain(sqlite::Statement& stmt) {
  std::size_t rows = 0;
  while (stmt.step()) ++rows;
  return rows;
}

// The substring search and its three floors in turn, round by round, so that a shared machine's
// drift moves them all: the medians of each and of the rounds' ratios of the search to each floor.
// Each round starts one place further along the four, so that none always runs on caches the one
// before it warmed.
void BM_PairedSearchTranscripts(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& library = Library::shared();
  const std::string term = kTerms[state.range(0)];
  // The readers' map of the library, in MiB: the library's own (-1), or as given.
  auto settings = murmory::db::LibraryMaintenanceConfiguration::standard;
  if (state.range(1) >= 0) settings.readerMapBytes = state.range(1) << 20;
  library.reopen(settings);
  // Each floor reads on a connection of its own with the readers' settings, as the search reads
  // on its reader: none of them finds its pages evicted from the cache by another's.
  auto connection = [&] {
    auto raw = sqlite::Connection::open(library.file());
    raw.exec(settings.readerSettings());
    return raw;
  };
  auto forWords = connection(), forTrigrams = connection(), forOwn = connection();
  SubstringAnchor words(forWords);
  TrigramAnchor trigrams(forTrigrams);
  OwnStatement own(forOwn);
  const std::function<void()> runs[] = {
      [&] { benchmark::DoNotOptimize(library.manager().searchTranscripts(term)); },
      [&] { benchmark::DoNotOptimize(own.run(term)); },
      [&] { benchmark::DoNotOptimize(trigrams.run(term)); },
      [&] { benchmark::DoNotOptimize(words.run(term)); },
  };
  constexpr std::size_t kRuns = std::size(runs);
  std::vector<double> ms[kRuns];
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRuns; ++i) {
      const std::size_t run = (round + i) % kRuns;
      const auto started = Clock::now();
      runs[run]();
      ms[run].push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    ++round;
  }
  const auto ratios = [&](std::size_t floor) {
    std::vector<double> ratio;
    for (std::size_t r = 0; r < round; ++r) ratio.push_back(ms[0][r] / ms[floor][r]);
    return murmory::bench::median(ratio);
  };
  using murmory::bench::median;
  state.counters["ours_ms"] = median(ms[0]);
  state.counters["own_statement_ms"] = median(ms[1]);
  state.counters["trigram_anchor_ms"] = median(ms[2]);
  state.counters["word_anchor_ms"] = median(ms[3]);
  state.counters["to_own"] = ratios(1);
  state.counters["to_trigram"] = ratios(2);
  state.counters["to_word"] = ratios(3);
  state.SetLabel(std::string(kTerms[state.range(0)]) + ", readers' map " +
                 (state.range(1) < 0 ? std::string("the library's own") : std::to_string(state.range(1)) + " MiB"));
  library.reopen();
}

void BM_PairedKeywordSearchRecordings(benchmark::State& state) {
  auto& library = Library::shared();
  const std::string term = kTerms[state.range(0)];
  auto ranked = library.raw().prepare(kRankedRecordings);
  paired(
      state, [&] { benchmark::DoNotOptimize(library.manager().keywordSearchRecordings(term, kLimit)); },
      [&] {
        ranked.reset();
        ranked.bind(1, sqlite::quoteFtsToken(term)).bind(2, kLimit);
        benchmark::DoNotOptimize(drain(ranked));
      });
}

// Saving a transcript of 100 segments into the full library, with the substring index kept up by
// its triggers (0) and, for comparison, with those triggers dropped for the run (1). The saved
// rows are deleted afterwards the same way, so the index stays whole.
void BM_SaveTranscript(benchmark::State& state) {
  auto& library = Library::shared();
  const bool withIndex = state.range(0) == 0;
  if (!withIndex) {
    library.raw().exec("DROP TRIGGER segment_substring_insert; DROP TRIGGER segment_substring_delete");
  }
  const auto recordingId = library.manager().saveRecording(
      "Saved in the benchmark", murmory::platform::dateFromSecondsSince1970(1'800'000'000), 60,
      "/recordings/benchmark.mov", 1, std::nullopt, std::nullopt, std::nullopt, false);
  std::vector<DatabaseManager::TranscriptSegment> segments(100);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    segments[i].startTime = static_cast<double>(i);
    segments[i].endTime = i + 0.9;
    segments[i].text = "we went over the budget for the next project and agreed to " + syntheticWord(static_cast<int>(i));
    segments[i].speaker = "Speaker";
  }
  for (auto _ : state) library.manager().saveTranscript(recordingId, "", std::string("en"), 1, segments);
  library.manager().deleteRecording(recordingId);
  // The open puts the dropped triggers back.
  if (!withIndex) library.reopen();
  state.SetLabel(withIndex ? "with substring index" : "without substring index");
}

// The disk's own sync of the moment: a page appended to a plain file beside the library and synced
// (what a commit that waits for the disk waits for at least), in milliseconds.
class DiskSyncFloor {
 public:
  explicit DiskSyncFloor(const fs::path& folder) : path_(folder / "disk-sync-floor") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~DiskSyncFloor() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  DiskSyncFloor(const DiskSyncFloor&) = delete;
  DiskSyncFloor& operator=(const DiskSyncFloor&) = delete;
  double measure() {
    if (fd_ < 0) return 0;
    // Appended, as a commit appends to the log (the file's growth is synced too), and cut back now
    // and then as a fold cuts the log back.
    const std::vector<char> page(4096, static_cast<char>(written_));
    if (written_++ % 64 == 0 && ::ftruncate(fd_, 0) != 0) return 0;
    const auto started = std::chrono::steady_clock::now();
    if (::write(fd_, page.data(), page.size()) < 0 || ::fdatasync(fd_) != 0) return 0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  }

 private:
  fs::path path_;
  int fd_ = -1;
  unsigned written_ = 0;
};

// Transcript saves of 100 segments beside the library's background upkeep (the log folded, the
// indexes' segments merged), 70 of each arm: the library's own settings, against the anchor where
// each full-text index merges its segments itself on the save that fills a level (its own
// automerge, the log folded as today). Shape 0: the saves 700 ms apart. Shape 1: the saves 250 ms
// apart and, on another thread, a speaker of another recording renamed every 50 ms (so the log is
// never quiet for a fold). The arms take turns, ten saves at a time, the library opened again with
// the arm's settings, so that a shared machine's drift moves both. Counters per arm: the median and
// longest save, and the saves over 20 ms (target: none), the same of the renames in shape 1, and
// the median keyword search of each term after each arm's turn.
// Each save is followed by the disk's own sync of the moment (a page appended to a plain file beside
// the library and synced: the floor of a commit that waits for the disk), and the saves more than
// 5 ms past it are counted.
// Last measured, the commits leaving their sync to the folds (10,000 recordings, a machine shared
// with other builds, one run): shape 0 own no save over 20 ms (longest 19.0, median 8.0), against
// the anchor's 31 of 70 (208.5, 11.8); the disk's sync beside them 0.9 ms median, 71.4 longest;
// 47 of 70 own saves more than 5 ms past it (their own inserts, 8 ms of the processor's, the
// longest 15.1 ms past it), the anchor's 53 (207.5). Shape 1 own 3 of 70 over 20 ms (43.4) and 1
// of 559 renames (36.2), against 8 of 70 (49.8) and 3 of 540 (43.8); the disk's sync 2.0 ms
// median, 8.2 longest; own saves past it by more than 5 ms 38 (42.4 at most), the anchor's 48.
// Before, each commit synced the log:
// shape 0 own 3 of 70 saves over 20 ms (longest 30.2, median 9.95) against the anchor's 40 of 70 (198.4,
// 60.1); shape 1 own 4 of 70 saves (41.8) and 5 of 592 renames (109.9) against 11 of 70 (70.2)
// and 10 of 561 (76.5). Timed inside the library: no save waited for the manager's lock (0.0 ms
// each); the slow ones spent 18-52 ms in their commit (the log's sync to a disk other work was
// writing) or 19-33 ms in their own inserts (the processor busy). The slow renames waited for a
// merge step (10-17 ms, once 345) or for the fold's marks (9-30 ms), both under the manager's lock.
void BM_SaveTranscriptsBesideTheUpkeep(benchmark::State& state) {
  auto& library = Library::shared();
  DiskSyncFloor floor(library.file().parent_path());
  const bool renames = state.range(0) == 1;
  const auto apart = std::chrono::milliseconds(renames ? 250 : 700);
  auto anchor = murmory::db::LibraryMaintenanceConfiguration::standard;
  anchor.indexMergesInBackground = false;
  const murmory::db::LibraryMaintenanceConfiguration* arms[] = {&murmory::db::LibraryMaintenanceConfiguration::standard,
                                                                &anchor};
  const auto recordingId = library.manager().saveRecording(
      "Saved in the benchmark", murmory::platform::dateFromSecondsSince1970(1'800'000'000), 60,
      "/recordings/benchmark.mov", 1, std::nullopt, std::nullopt, std::nullopt, false);
  std::vector<DatabaseManager::TranscriptSegment> segments(100);
  // The recording whose speaker is renamed, back and forth.
  const auto renamedId = library.manager().saveRecording(
      "Renamed in the benchmark", murmory::platform::dateFromSecondsSince1970(1'800'000'000), 60,
      "/recordings/renamed.mov", 1, std::nullopt, std::nullopt, std::nullopt, false);
  {
    std::vector<DatabaseManager::TranscriptSegment> spoken(100);
    for (std::size_t s = 0; s < spoken.size(); ++s) {
      spoken[s].startTime = static_cast<double>(s);
      spoken[s].endTime = s + 0.9;
      spoken[s].text = "the renamed speaker said " + syntheticWord(static_cast<int>(s));
      spoken[s].speaker = "Ann";
    }
    library.manager().saveTranscript(renamedId, "", std::string("en"), 1, spoken);
  }
  std::vector<double> ms[2], renameMs[2];
  std::vector<double> syncMs[2], overSyncMs[2];  // the disk's sync after each save, and the save's time past it
  std::vector<double> searchMs[2][std::size(kTerms)];
  std::mutex opening;  // the renames stay out while the library is opened again
  std::atomic<int> currentArm{0};
  std::atomic<bool> stop{false};
  std::jthread renamer;
  if (renames)
    renamer = std::jthread([&] {
      bool toBo = true;
      while (!stop) {
        {
          std::lock_guard lock(opening);
          const int arm = currentArm;
          const auto started = std::chrono::steady_clock::now();
          library.manager().updateSpeakerName(renamedId, toBo ? "Ann" : "Bo", toBo ? "Bo" : "Ann");
          renameMs[arm].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
          toBo = !toBo;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  int save = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 14; ++turn) {
      const int arm = turn % 2;
      {
        std::lock_guard lock(opening);
        library.reopen(*arms[arm]);
        currentArm = arm;
      }
      for (int i = 0; i < 10; ++i, ++save) {
        for (std::size_t s = 0; s < segments.size(); ++s) {
          segments[s].startTime = static_cast<double>(s);
          segments[s].endTime = s + 0.9;
          segments[s].text = "we went over the budget and agreed to " + syntheticWord(static_cast<int>(s + 100 * save));
          segments[s].speaker = "Speaker";
        }
        const auto started = std::chrono::steady_clock::now();
        library.manager().saveTranscript(recordingId, "", std::string("en"), 1, segments);
        ms[arm].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        syncMs[arm].push_back(floor.measure());
        overSyncMs[arm].push_back(ms[arm].back() - syncMs[arm].back());
        std::this_thread::sleep_for(apart);
      }
      // The searches over the segments the arm's saves and merges left.
      for (int i = 0; i < 5; ++i)
        for (std::size_t k = 0; k < std::size(kTerms); ++k) {
          const auto started = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(library.manager().keywordSearchRecordings(kTerms[k], kLimit));
          searchMs[arm][k].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        }
    }
  }
  stop = true;
  if (renamer.joinable()) renamer.join();
  library.reopen();
  library.manager().deleteRecording(recordingId);
  library.manager().deleteRecording(renamedId);
  const auto over20 = [](const std::vector<double>& v) {
    return static_cast<double>(std::count_if(v.begin(), v.end(), [](double m) { return m > 20; }));
  };
  for (int arm = 0; arm < 2; ++arm) {
    const std::string name = arm == 0 ? "own_" : "anchor_";
    state.counters[name + "median_ms"] = murmory::bench::median(ms[arm]);
    state.counters[name + "max_ms"] = *std::max_element(ms[arm].begin(), ms[arm].end());
    state.counters[name + "over_20ms"] = over20(ms[arm]);
    state.counters[name + "saves"] = static_cast<double>(ms[arm].size());
    state.counters[name + "disk_sync_median_ms"] = murmory::bench::median(syncMs[arm]);
    state.counters[name + "disk_sync_max_ms"] = *std::max_element(syncMs[arm].begin(), syncMs[arm].end());
    // Saves that took more than 5 ms past the disk's own sync of their moment (goal: none).
    state.counters[name + "over_disk_sync_5ms"] = static_cast<double>(
        std::count_if(overSyncMs[arm].begin(), overSyncMs[arm].end(), [](double m) { return m > 5; }));
    state.counters[name + "max_over_disk_sync_ms"] = *std::max_element(overSyncMs[arm].begin(), overSyncMs[arm].end());
    if (renames && !renameMs[arm].empty()) {
      state.counters[name + "rename_median_ms"] = murmory::bench::median(renameMs[arm]);
      state.counters[name + "rename_max_ms"] = *std::max_element(renameMs[arm].begin(), renameMs[arm].end());
      state.counters[name + "renames_over_20ms"] = over20(renameMs[arm]);
      state.counters[name + "renames"] = static_cast<double>(renameMs[arm].size());
    }
    for (std::size_t k = 0; k < std::size(kTerms); ++k)
      state.counters[name + kTerms[k] + "_search_ms"] = murmory::bench::median(searchMs[arm][k]);
  }
  state.SetLabel(std::string(renames ? "saves 250 ms apart, renames every 50 ms; " : "saves 700 ms apart; ") +
                 "own: merged in the background; anchor: each index merges on the save");
}

BENCHMARK(BM_SearchTranscriptSegments)->DenseRange(0, 2)->MinWarmUpTime(0.2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFtsSegments)->DenseRange(0, 2)->MinWarmUpTime(0.2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTranscripts)->DenseRange(0, 2)->MinWarmUpTime(0.2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFtsRecordings)->DenseRange(0, 2)->MinWarmUpTime(0.2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordSearchRecordings)->DenseRange(0, 2)->MinWarmUpTime(0.2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFtsRankedRecordings)->DenseRange(0, 2)->MinWarmUpTime(0.2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedSearchTranscripts)->ArgsProduct({{0, 1, 2}, {-1}})->Args({0, 0})->Args({0, 64})->Args({0, 256})->Args({0, 1024})->MinWarmUpTime(0.2)->MinTime(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedKeywordSearchRecordings)->DenseRange(0, 2)->MinWarmUpTime(0.2)->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTranscript)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTranscriptsBesideTheUpkeep)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
