// The library file on its own: saves only append to the write-ahead log, the background folds the
// log into the library file soon after and cuts it back after a long read, an orderly close
// leaves the file whole, idle readers give their memory back, and an open tells a log that a
// killed run left and someone removed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Database/DatabaseTestSupport.h"
#include "Database/IndexCleanupStore.h"
#include "Database/SearchStore.h"
#include "support/Eventually.h"

namespace murmory::db::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murmory::testing::eventually;
using Event = DatabaseCore::MaintenanceEvent;

// Never in the time of a test: the background folds nothing by itself.
LibraryMaintenanceConfiguration neverFolding() {
  auto c = LibraryMaintenanceConfiguration::standard;
  c.quietAfterCommit = c.longestUnfolded = std::chrono::hours(1);
  c.foldAtPages = 1 << 30;
  return c;
}

LibraryMaintenanceConfiguration quick() {
  auto c = LibraryMaintenanceConfiguration::standard;
  c.quietAfterCommit = 20ms;
  c.longestUnfolded = 100ms;
  c.readerIdleClose = 100ms;
  return c;
}

class LibraryMaintenanceTest : public DatabaseTest {
 protected:
  void reopen(const LibraryMaintenanceConfiguration& configuration) {
    inspector_.reset();
    manager_.reset();
    manager_ = std::make_unique<Manager>(databaseFile(), configuration);
  }

  fs::path logFile() const { return fs::path(databaseFile().string() + "-wal"); }

  // The recordings a copy of the library file alone holds, as a backup that skipped the log
  // would; -1 when the copy holds no library.
  std::int64_t recordingsInTheFileAlone() {
    const fs::path copy = temp_.path() / "copy" / "larkwell.db";
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    fs::copy_file(databaseFile(), copy);
    try {
      auto alone = platform::sqlite::Connection::open(copy);
      auto count = alone.prepare("SELECT count(*) FROM recordings");
      return count.step() ? count.columnInt64(0) : -1;
    } catch (const platform::sqlite::SqliteError&) {
      return -1;
    }
  }

  // A transcript of about 4 MB: far more pages than SQLite's automatic checkpoint lets a log hold.
  void saveLongTranscript(std::int64_t id) {
    std::vector<Manager::TranscriptSegment> lines;
    for (int i = 0; i < 4000; ++i)
      lines.push_back(segment(i, std::string(900, static_cast<char>('a' + i % 26)) + " line " + std::to_string(i)));
    db().saveTranscript(id, "", std::nullopt, 1, lines);
  }
};

TEST_F(LibraryMaintenanceTest, ASaveNeverFoldsTheLogItself) {
  reopen(neverFolding());
  const auto libraryBytes = fs::file_size(databaseFile());
  saveLongTranscript(addRecording("Budget review"));
  addRecording("Planning");
  // A checkpoint inside a commit would have written the new pages into the library file.
  EXPECT_EQ(fs::file_size(databaseFile()), libraryBytes);
  EXPECT_GT(fs::file_size(logFile()), 1000u * 4096u);
  EXPECT_EQ(db().getAllRecordings().size(), 2u);
}

TEST_F(LibraryMaintenanceTest, TheBackgroundFoldsTheLogSoonAfterTheSaves) {
  reopen(quick());
  std::atomic<int> folds{0};
  db().setMaintenanceHookForTesting([&](Event event) {
    if (event == Event::logFolded) ++folds;
  });
  addRecording("Budget review");
  addRecording("Planning");
  EXPECT_TRUE(eventually([&] { return recordingsInTheFileAlone() == 2; })) << recordingsInTheFileAlone();
  EXPECT_TRUE(eventually([&] { return folds.load() >= 1; })) << "folded by the background";
  db().setMaintenanceHookForTesting({});
}

// The segments a full-text index holds: the count in its structure record (row 10 of its data
// table), after a 4-byte cookie (and the mark of the record's second form, where SQLite writes one)
// and the count of levels.
std::int64_t indexSegments(platform::sqlite::Connection& db, const std::string& index) {
  auto stmt = db.prepare("SELECT block FROM \"" + index + "_data\" WHERE id = 10");
  if (!stmt.step()) return 0;
  const auto block = stmt.columnBlob(0);
  std::size_t at = 4;
  const std::byte secondForm[] = {std::byte{0xff}, std::byte{0}, std::byte{0}, std::byte{1}};
  if (block.size() >= 8 && std::equal(block.begin() + 4, block.begin() + 8, secondForm)) at = 8;
  const auto varint = [&] {
    std::int64_t value = 0;
    while (at < block.size()) {
      const auto byte = std::to_integer<std::uint8_t>(block[at++]);
      value = (value << 7) | (byte & 0x7f);
      if ((byte & 0x80) == 0) break;
    }
    return value;
  };
  varint();  // levels
  return varint();
}

TEST_F(LibraryMaintenanceTest, SavesLeaveTheIndexMergesToTheBackgroundWhichMergesOnceTheSavesPause) {
  reopen(neverFolding());  // nor merges: the saves never pause long enough
  std::vector<std::string> indexes;
  {
    auto tables = inspector().prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%'");
    while (tables.step()) indexes.push_back(tables.columnText(0));
  }
  ASSERT_GE(indexes.size(), 2u);
  for (const auto& index : indexes) {
    auto automerge = inspector().prepare("SELECT v FROM \"" + index + "_config\" WHERE k = 'automerge'");
    EXPECT_TRUE(automerge.step() && automerge.columnInt64(0) == 0) << index << " merges as it is written";
  }
  const auto id = addRecording("Budget review");
  constexpr int kSaves = 12;  // fewer than a level holds before a save must merge it (crisismerge, 16)
  for (int i = 0; i < kSaves; ++i)
    db().saveTranscript(id, "", std::nullopt, 1, {segment(0, "budget review number " + std::to_string(i))});
  EXPECT_GE(indexSegments(inspector(), "segment_search"), kSaves) << "a save merged";
  EXPECT_GE(indexSegments(inspector(), "segment_substring"), kSaves) << "a save merged";

  std::atomic<bool> merged{false};
  reopen(quick());
  db().setMaintenanceHookForTesting([&](Event event) {
    if (event == Event::indexesMerged) merged = true;
  });
  ASSERT_TRUE(eventually([&] { return merged.load(); }));
  db().setMaintenanceHookForTesting({});
  EXPECT_LT(indexSegments(inspector(), "segment_search"), 4);
  EXPECT_LT(indexSegments(inspector(), "segment_substring"), 4);
  EXPECT_EQ(db().searchTranscripts("budget").size(), 1u);
}

TEST_F(LibraryMaintenanceTest, CloseLeavesTheLibraryFileWholeAndRemovesTheLog) {
  reopen(neverFolding());
  saveLongTranscript(addRecording("Budget review"));
  addRecording("Planning");
  db().searchTranscripts("budget");  // a reader opened, idle at the close
  ASSERT_GE(db().openReadersForTesting(), 1u);
  EXPECT_NE(recordingsInTheFileAlone(), 2);
  db().close();
  EXPECT_EQ(db().openReadersForTesting(), 0u);
  EXPECT_EQ(recordingsInTheFileAlone(), 2);
  EXPECT_FALSE(fs::exists(logFile())) << "every connection closed, the log goes";
  expectDatabaseError(DatabaseErrorCode::initializationFailed, [&] { db().getAllRecordings(); });
  db().close();  // a second close does nothing
}

TEST_F(LibraryMaintenanceTest, IdleReadersAreClosed) {
  reopen(quick());
  std::atomic<int> closed{0};
  db().setMaintenanceHookForTesting([&](Event event) {
    if (event == Event::readerClosed) ++closed;
  });
  addRecording("Budget review");
  db().searchTranscripts("budget");
  db().getAllRecordings();
  EXPECT_TRUE(eventually([&] { return db().openReadersForTesting() == 0; }));
  EXPECT_TRUE(eventually([&] { return closed.load() >= 1; }));
  // A reader is opened again when a read needs one.
  EXPECT_EQ(db().getAllRecordings().size(), 1u);
  db().setMaintenanceHookForTesting({});
}

TEST_F(LibraryMaintenanceTest, ABurstOfReadsKeepsOnlyAFewReadersOpenAfterIt) {
  auto c = neverFolding();
  c.idleReaders = 2;
  reopen(c);
  addRecording("Budget review");
  // Six reads at once, each on a reader of its own: each waits in its read until all have begun.
  constexpr int kReads = 6;
  std::mutex mutex;
  std::condition_variable allReading;
  int reading = 0;
  db().setReadHookForTesting([&] {
    std::unique_lock lock(mutex);
    ++reading;
    allReading.notify_all();
    allReading.wait_for(lock, 10s, [&] { return reading >= kReads; });
  });
  std::vector<std::thread> reads;
  for (int i = 0; i < kReads; ++i) reads.emplace_back([&] { db().getAllRecordings(); });
  for (auto& read : reads) read.join();
  db().setReadHookForTesting({});
  EXPECT_EQ(reading, kReads);
  EXPECT_EQ(db().openReadersForTesting(), 2u);
}

// A statement is stopped once it has run longer than the limit, said as a read that took too long,
// and the reader reads on.
TEST_F(LibraryMaintenanceTest, AStatementRunPastItsLimitIsStoppedAndTheReaderReadsOn) {
  auto c = quick();
  c.longestRead = 50ms;
  reopen(c);
  for (int i = 0; i < 60; ++i) addRecording("Meeting " + std::to_string(i));
  const auto endless = [](Manager::Connection& connection) {
    auto stmt = connection.prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n");
    stmt.step();
  };
  expectDatabaseError(DatabaseErrorCode::tookTooLong, [&] { db().readForTesting(endless); });
  EXPECT_EQ(db().getAllRecordings().size(), 60u);
}

// The limit counts each statement from its start: a lease taken long before its statement, or one
// that waits between two statements, is not stopped for it.
TEST_F(LibraryMaintenanceTest, TheLimitCountsEachStatementNotTheLease) {
  auto c = quick();
  c.longestRead = 50ms;
  reopen(c);
  for (int i = 0; i < 60; ++i) addRecording("Meeting " + std::to_string(i));
  db().setReadHookForTesting([] { std::this_thread::sleep_for(150ms); });
  EXPECT_EQ(db().getAllRecordings().size(), 60u);
  db().setReadHookForTesting({});
  std::int64_t counted = 0;
  db().readForTesting([&](Manager::Connection& connection) {
    const auto count = [&] {
      // Some thousands of steps, so that the limit is looked at during each.
      auto stmt = connection.prepare(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) SELECT count(*) FROM n");
      stmt.step();
      counted += stmt.columnInt64(0);
    };
    count();
    std::this_thread::sleep_for(150ms);
    count();
  });
  EXPECT_EQ(counted, 40000);
}

// A keyword search stopped at the limit gives no answer rather than the hits it had so far.
TEST_F(LibraryMaintenanceTest, AKeywordSearchStoppedAtTheLimitSaysSo) {
  auto c = quick();
  c.longestRead = 0ms;
  reopen(c);
  std::vector<Manager::TranscriptSegment> segments;
  for (int i = 0; i < 200; ++i) segments.push_back(segment(i, "the budget review number " + std::to_string(i)));
  db().saveTranscript(addRecording("Budget"), "text", std::nullopt, 1, segments);
  expectDatabaseError(DatabaseErrorCode::tookTooLong, [&] { db().keywordSearchRecordings("budget", 10); });
}

TEST_F(LibraryMaintenanceTest, TheLogIsCutBackOnceALongReadEnds) {
  auto c = quick();
  c.logSizeLimit = 64 * 1024;
  reopen(c);
  addRecording("Budget review");
  // Another program's read held open while the saves go on: the log can only grow meanwhile.
  auto reader = platform::sqlite::Connection::open(databaseFile());
  reader.exec("BEGIN");
  auto read = reader.prepare("SELECT count(*) FROM recordings");
  ASSERT_TRUE(read.step());
  saveLongTranscript(addRecording("Planning"));
  ASSERT_GT(fs::file_size(logFile()), 1000u * 4096u);
  read.reset();
  reader.exec("COMMIT");
  EXPECT_TRUE(eventually([&] { return fs::file_size(logFile()) <= static_cast<std::uintmax_t>(c.logSizeLimit); }))
      << fs::file_size(logFile());
  EXPECT_EQ(recordingsInTheFileAlone(), 2);
}

// The library of a run that was killed, as a copy of its files while it was open, with or without
// its log; and one that was closed in order.
TEST_F(LibraryMaintenanceTest, AnOpenTellsALogGoneAfterARunThatNeverClosed) {
  const struct {
    const char* name;
    bool closed;
    bool keepLog;
    bool told;
  } cases[] = {
      {"killed, log kept", false, true, false},
      {"killed, log removed", false, false, true},
      {"closed, log removed", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen(neverFolding());
    addRecording("Budget review");
    const fs::path copy = temp_.path() / "killed" / "larkwell.db";
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    if (c.closed) db().close();
    fs::copy_file(databaseFile(), copy);
    if (c.keepLog) fs::copy_file(logFile(), fs::path(copy.string() + "-wal"));
    Manager next(copy);
    EXPECT_EQ(next.foundLogMissing(), c.told);
    // Told once: the next open of the same files has nothing to tell.
    next.close();
    Manager again(copy);
    EXPECT_FALSE(again.foundLogMissing());
  }
}

}  // namespace
}  // namespace murmory::db::testing
