// The library file on its own: saves only append to the write-ahead log, the background folds the
// log into the library file soon after and cuts it back after a long read, and backs off from a
// fold that fails (a full disk) with one word in the log; an orderly close leaves the file whole or
// says why not; idle readers give their memory back; and an open tells a log that a killed run
// left and someone removed, emptied or replaced, from one that another program folded in or that
// a command left as it was; saves leave the indexes' merges to the background.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Database/DatabaseTestSupport.h"
#include "Database/IndexCleanupStore.h"
#include "Database/SearchStore.h"
#include "support/Eventually.h"
#include "support/Process.h"
#include "support/SmallDisk.h"

namespace murmory::db::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murmory::testing::eventually;
using murmory::testing::SmallDisk;
using Event = DatabaseCore::MaintenanceEvent;
using Finding = LibraryLogFinding;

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

  fs::path logFile() const { return logOf(databaseFile()); }
  static fs::path logOf(const fs::path& library) { return fs::path(library.string() + "-wal"); }
  static fs::path indexOf(const fs::path& library) { return fs::path(library.string() + "-shm"); }

  // The recordings a copy of the library file alone holds, as a backup that skipped the log
  // would; -1 when the copy holds no library.
  std::int64_t recordingsInTheFileAlone() { return recordingsInTheFileAlone(databaseFile()); }
  std::int64_t recordingsInTheFileAlone(const fs::path& library) {
    const fs::path copy = temp_.path() / "copy" / "larkwell.db";
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    fs::copy_file(library, copy);
    try {
      auto alone = platform::sqlite::Connection::open(copy);
      auto count = alone.prepare("SELECT count(*) FROM recordings");
      return count.step() ? count.columnInt64(0) : -1;
    } catch (const platform::sqlite::SqliteError&) {
      return -1;
    }
  }

  // A transcript of about 4 MB: far more pages than SQLite's automatic checkpoint lets a log hold.
  void saveLongTranscript(std::int64_t id, int lines = 4000) { saveLongTranscript(db(), id, lines); }
  static void saveLongTranscript(Manager& manager, std::int64_t id, int count) {
    std::vector<Manager::TranscriptSegment> lines;
    for (int i = 0; i < count; ++i)
      lines.push_back(segment(i, std::string(900, static_cast<char>('a' + i % 26)) + " line " + std::to_string(i)));
    manager.saveTranscript(id, "", std::nullopt, 1, lines);
  }

  // Whether a copy of the library file alone reads whole and holds both recordings of a test.
  bool fileAloneIsWhole(const fs::path& library) {
    if (recordingsInTheFileAlone(library) != 2) return false;
    try {
      auto alone = platform::sqlite::Connection::open(temp_.path() / "copy" / "larkwell.db");
      auto check = alone.prepare("PRAGMA quick_check");
      return check.step() && check.columnText(0) == "ok";
    } catch (const platform::sqlite::SqliteError&) {
      return false;
    }
  }

  // The salts of the log that the library file alone says it was folded from last.
  std::int64_t foldedLogSaltInTheFileAlone() {
    try {
      auto alone = platform::sqlite::Connection::openFileAlone(databaseFile());
      auto read = alone.prepare("SELECT value FROM library_upkeep WHERE name = 'library_log_salt'");
      return read.step() ? read.columnInt64(0) : 0;
    } catch (const platform::sqlite::SqliteError&) {
      return 0;
    }
  }

  // A copy of the library as a run killed now leaves it: the library file, and the log when asked.
  fs::path killedCopy(const std::string& name, bool withLog, bool withIndex = false) {
    const fs::path copy = temp_.path() / name / "larkwell.db";
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    fs::copy_file(databaseFile(), copy);
    if (withLog) fs::copy_file(logFile(), logOf(copy));
    if (withIndex) fs::copy_file(indexOf(databaseFile()), indexOf(copy));
    return copy;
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

// SQLite's own files, with the syncs of each write-ahead log counted: registered as the default
// while it lives, so that the connections opened meanwhile go through it.
class SyncCountingFiles {
 public:
  SyncCountingFiles() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "sync-counting";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &SyncCountingFiles::open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SyncCountingFiles() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  SyncCountingFiles(const SyncCountingFiles&) = delete;
  SyncCountingFiles& operator=(const SyncCountingFiles&) = delete;
  int logSyncs() const { return logSyncs_; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    SyncCountingFiles* owner;
    bool log;
  };
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<int> logSyncs_{0};
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* self = static_cast<SyncCountingFiles*>(vfs->pAppData);
    auto* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->owner = self;
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = self->real_->xOpen(self->real_, name, f->real, flags, outFlags);
    file->pMethods = f->real->pMethods != nullptr ? &methods : nullptr;
    return rc;
  }
  static constexpr sqlite3_io_methods methods{
      3,
      [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xWrite(real(f), b, n, o); },
      [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
      [](sqlite3_file* f, int flags) {
        auto* counted = reinterpret_cast<File*>(f);
        if (counted->log) ++counted->owner->logSyncs_;
        return real(f)->pMethods->xSync(real(f), flags);
      },
      [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
      [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
      [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
      [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); },
      [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); },
      [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
      [](sqlite3_file* f, int r, int s, int e, void volatile** p) { return real(f)->pMethods->xShmMap(real(f), r, s, e, p); },
      [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); },
      [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
      [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); },
  };
};

// A save appends to the log and goes on: the disk's sync, which another program's writes can
// stretch to tens of milliseconds, is left to the folds. A table of saves, each counted apart.
TEST_F(LibraryMaintenanceTest, ASaveDoesNotWaitForTheDiskToSyncItsLog) {
  SyncCountingFiles files;
  reopen(neverFolding());
  const auto id = addRecording("Budget review");
  const struct {
    const char* name;
    std::function<void()> save;
  } saves[] = {
      {"a recording", [&] { addRecording("Planning"); }},
      {"a transcript", [&] { saveLongTranscript(id); }},
  };
  for (const auto& s : saves) {
    SCOPED_TRACE(s.name);
    const int before = files.logSyncs();
    s.save();
    EXPECT_EQ(files.logSyncs(), before);
  }
  // The close folds the log, syncing it first.
  const int before = files.logSyncs();
  inspector_.reset();
  manager_.reset();
  EXPECT_GT(files.logSyncs(), before);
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

// The library of a run that was killed, as a copy of its files while it was open, and what was
// done to its log after; and one that was closed in order. Only a log that lost what the run saved
// is told as a loss; one that another program's close folded in can't be told from one removed,
// and is told as what may have happened.
TEST_F(LibraryMaintenanceTest, AnOpenTellsALogGoneEmptiedOrReplacedAfterARunThatNeverClosed) {
  using Change = std::function<void(const fs::path& copy)>;
  const Change readByACommand = [](const fs::path& copy) {
    auto reading = Manager::openForReading(copy);
    reading->getAllRecordings();
    expectDatabaseError(DatabaseErrorCode::insertFailed, [&] { reading->checkTakesSaves(); });
  };
  const struct {
    const char* name;
    bool closed;
    bool keepLog;
    bool keepIndex;
    Change change;
    Finding found;
    std::size_t recordings;  // what the next open holds
  } cases[] = {
      {"killed, log kept", false, true, false, {}, Finding::whole, 1},
      {"killed, log removed", false, false, false, {}, Finding::missing, 0},
      {"killed, log removed, its index left", false, false, true, {}, Finding::removed, 0},
      {"killed, log emptied", false, true, false, [](const fs::path& copy) { fs::resize_file(logOf(copy), 0); },
       Finding::missing, 0},
      {"killed, log overwritten", false, true, false,
       [](const fs::path& copy) {
         const auto size = fs::file_size(logOf(copy));
         std::ofstream(logOf(copy), std::ios::binary | std::ios::trunc) << std::string(size, '\0');
       },
       Finding::replaced, 0},
      // Its orderly close folds the log in and removes it: nothing is lost, as the next open can't know.
      {"killed, then opened and closed by another program", false, true, false,
       [](const fs::path& copy) {
         auto other = platform::sqlite::Connection::open(copy);
         other.prepare("SELECT count(*) FROM recordings").step();
       },
       Finding::missing, 1},
      {"killed, then checked for saves by a command", false, true, false,
       [](const fs::path& copy) { Manager::checkFileTakesSaves(copy); }, Finding::whole, 1},
      {"killed, then read by a command", false, true, false, readByACommand, Finding::whole, 1},
      {"killed, log removed, then read by a command", false, false, false, readByACommand, Finding::missing, 0},
      {"closed, log removed", true, false, false, {}, Finding::whole, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inspector_.reset();
    manager_.reset();
    for (const auto& file : {databaseFile(), logFile(), indexOf(databaseFile())}) fs::remove(file);
    reopen(neverFolding());
    addRecording("Budget review");
    if (c.closed) db().close();
    const fs::path copy = killedCopy("killed", c.keepLog, c.keepIndex);
    if (c.change) c.change(copy);
    Manager next(copy);
    EXPECT_EQ(next.logFinding(), c.found);
    EXPECT_EQ(next.getAllRecordings().size(), c.recordings);
    // Told once: the next open of the same files has nothing to tell.
    next.close();
    Manager again(copy);
    EXPECT_EQ(again.logFinding(), Finding::whole);
  }
}

// A library reached through a symbolic link (a data folder linked to another disk): SQLite keeps its
// log and the log's index beside the file the link leads to, and the open judges those. A killed
// run's log there is whole; one removed there is told as before.
TEST_F(LibraryMaintenanceTest, AnOpenThroughASymbolicLinkJudgesTheLogBesideTheFileItLeadsTo) {
  const struct {
    const char* name;
    bool keepLog;
    Finding found;
    std::size_t recordings;
  } cases[] = {
      {"killed, log kept", true, Finding::whole, 1},
      {"killed, log removed", false, Finding::missing, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inspector_.reset();
    manager_.reset();
    for (const auto& file : {databaseFile(), logFile(), indexOf(databaseFile())}) fs::remove(file);
    reopen(neverFolding());
    addRecording("Budget review");
    const fs::path copy = killedCopy("killed", c.keepLog);
    const fs::path link = temp_.path() / "linked" / "larkwell.db";
    fs::remove_all(link.parent_path());
    fs::create_directories(link.parent_path());
    fs::create_symlink(copy, link);
    {
      Manager next(link);
      EXPECT_EQ(next.logFinding(), c.found);
      EXPECT_EQ(next.getAllRecordings().size(), c.recordings);
    }
    EXPECT_FALSE(fs::exists(logOf(link))) << "SQLite names nothing beside the link";
    Manager again(link);
    EXPECT_EQ(again.logFinding(), Finding::whole);
  }
}

// Another program with the library open (the sqlite3 shell here): what the files show is its live
// log and the open mark of a run that goes on, so an open beside it judges nothing, even a log that
// looks emptied after a run that never closed.
TEST_F(LibraryMaintenanceTest, AnOpenBesideAnotherProgramThatHasTheLibraryOpenTellsNoLoss) {
  reopen(neverFolding());
  addRecording("Budget review");
  const fs::path copy = killedCopy("killed", true);
  fs::resize_file(logOf(copy), 0);
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  murmory::testing::ProcessOptions options;
  options.descriptors.emplace_back(in[0], 0);
  options.descriptors.emplace_back(out[1], 1);
  const pid_t shell = murmory::testing::spawnProcess({"sqlite3", copy.string()}, options);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_GT(shell, 0);
  const std::string read = "SELECT count(*) FROM recordings;\n";
  ASSERT_EQ(::write(in[1], read.data(), read.size()), static_cast<ssize_t>(read.size()));
  std::string counted;
  char c = 0;
  while (counted.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) counted.push_back(c);
  EXPECT_EQ(counted, "0\n");
  {
    Manager beside(copy);
    EXPECT_EQ(beside.logFinding(), Finding::whole);
  }
  ::close(in[1]);
  EXPECT_EQ(murmory::testing::waitForExit(shell, 10s), 0);
  ::close(out[0]);
}

// A log from before the library's last fold (a copy put back, a sync that kept an older one) is
// not the one the run left, though it is a log of the same library.
TEST_F(LibraryMaintenanceTest, AnOpenTellsALogOlderThanTheOneTheLibraryWasFoldedFrom) {
  reopen(quick());
  const auto foldedFromANewerLog = [&](std::int64_t salt) {
    return eventually([&] { return foldedLogSaltInTheFileAlone() != salt; });
  };
  addRecording("Budget review");
  ASSERT_TRUE(foldedFromANewerLog(0));
  const fs::path older = temp_.path() / "older-wal";
  fs::copy_file(logFile(), older);
  for (const char* title : {"Planning", "Retro"}) {
    const auto salt = foldedLogSaltInTheFileAlone();
    addRecording(title);
    ASSERT_TRUE(foldedFromANewerLog(salt)) << title;
  }
  const fs::path left = killedCopy("killed", true);
  Manager asLeft(left);
  EXPECT_EQ(asLeft.logFinding(), Finding::whole);
  asLeft.close();

  const fs::path putBack = killedCopy("put-back", false);
  fs::copy_file(older, logOf(putBack));
  Manager next(putBack);
  EXPECT_EQ(next.logFinding(), Finding::replaced);
}

// How an orderly close ends: the log folded and removed, folded in part while another program
// reads, or not folded on a full disk; the log line says which, the log is kept where it must be,
// and the next open tells a file alone that lacked the close.
TEST_F(LibraryMaintenanceTest, CloseFoldsTheLogOrSaysWhyItDidNotAndTheNextOpenTellsIt) {
  const struct {
    const char* name;
    bool anotherProgramReads;
    bool fullDisk;
    const char* logged;  // what the close's log line starts with
    bool logKept;
    bool fileAloneWhole;  // a copy of the library file alone holds both recordings
    Finding next;
  } cases[] = {
      {"nothing else reads", false, false, "The library's log was folded into the library file", false, true, Finding::whole},
      {"another program reads", true, false, "The library's log was folded into the library file only in part (", true, true,
       Finding::unfoldedAtQuit},
      {"a full library disk", false, true, "The library's log could not be folded into the library file: SQLite 13: ", true,
       false, Finding::unfoldedAtQuit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inspector_.reset();
    manager_.reset();
    const fs::path folder = temp_.path() / "close";
    std::optional<SmallDisk> disk;
    if (c.fullDisk) {
      disk.emplace(folder, 24 * 1024 * 1024);
      if (!disk->mounted()) GTEST_SKIP() << disk->whyNot();
    }
    const fs::path library = folder / "larkwell.db";
    auto manager = std::make_unique<Manager>(library, neverFolding());
    const auto first = manager->saveRecording("Budget review", dateAt(1'700'000'000), 60, recordings() / "a.mov", 1,
                                              std::nullopt, std::nullopt, std::nullopt, false);
    saveLongTranscript(*manager, first, 600);
    manager->saveRecording("Planning", dateAt(1'700'000'100), 60, recordings() / "b.mov", 1, std::nullopt, std::nullopt,
                           std::nullopt, false);
    std::optional<platform::sqlite::Connection> reader;
    std::optional<platform::sqlite::Statement> read;
    if (c.anotherProgramReads) {
      // A reader that only reads (a backup tool): its own close folds nothing.
      reader.emplace(platform::sqlite::Connection::openReadOnly(library));
      reader->exec("BEGIN");
      read.emplace(reader->prepare("SELECT count(*) FROM recordings"));
      ASSERT_TRUE(read->step());
    }
    // Room for the close's mark in the log, none for the pages the fold writes into the file.
    if (disk) disk->fill(64 * 1024);
    LogCapture logs;
    manager->close();
    std::vector<std::string> lines;
    for (const auto& message : logs.messages("Database"))
      if (message.find("library's log") != std::string::npos) lines.push_back(message);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
    if (c.logKept) {
      EXPECT_NE(lines[0].find("keep the -wal and -shm files with the library"), std::string::npos) << lines[0];
    }
    read.reset();
    reader.reset();
    manager.reset();
    EXPECT_EQ(fs::exists(logOf(library)), c.logKept);
    EXPECT_EQ(fs::exists(indexOf(library)), c.logKept);
    if (disk) disk->unfill();
    EXPECT_EQ(fileAloneIsWhole(library), c.fileAloneWhole);

    Manager next(library);
    EXPECT_EQ(next.logFinding(), c.next);
    EXPECT_TRUE(next.foldedLogAtOpen());
    EXPECT_EQ(next.getAllRecordings().size(), 2u);
    next.close();
    EXPECT_TRUE(fileAloneIsWhole(library));
    disk.reset();
    fs::remove_all(folder);
  }
}

// A fold that fails for want of room is tried again less and less often, and said once; once the
// disk has room again, it folds, and says so.
TEST_F(LibraryMaintenanceTest, AFoldThatFailsOnAFullDiskBacksOffAndIsLoggedOnce) {
  inspector_.reset();
  manager_.reset();
  SmallDisk disk(temp_.path() / "disk", 24 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  auto c = quick();
  c.longestFoldRetry = 2s;
  Manager manager(disk.path() / "larkwell.db", c);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::steady_clock::time_point> failures;
  int folds = 0;
  manager.setMaintenanceHookForTesting([&](Event event) {
    std::lock_guard lock(mutex);
    if (event == Event::foldFailed) failures.push_back(std::chrono::steady_clock::now());
    if (event == Event::logFolded) ++folds;
    changed.notify_all();
  });
  // Another program's read keeps the save's pages out of the file until the disk is full.
  auto reader = platform::sqlite::Connection::open(disk.path() / "larkwell.db");
  reader.exec("BEGIN");
  auto read = reader.prepare("SELECT count(*) FROM sqlite_master");
  ASSERT_TRUE(read.step());
  const auto id = manager.saveRecording("Budget review", dateAt(1'700'000'000), 60, recordings() / "a.mov", 1, std::nullopt,
                                        std::nullopt, std::nullopt, false);
  saveLongTranscript(manager, id, 600);
  disk.fill();
  LogCapture logs;
  read.reset();
  reader.exec("COMMIT");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return failures.size() >= 5; })) << failures.size();
  }
  EXPECT_EQ(logs.countStartingWith("Database", "The library's log could not be folded into the library file: SQLite 13: "), 1u);
  {
    std::lock_guard lock(mutex);
    // Each wait at least twice the one before, from quietAfterCommit: 20, 40, 80, 160 ms.
    EXPECT_GE(failures[4] - failures[3], 160ms);
  }
  const int foldsBefore = [&] {
    std::lock_guard lock(mutex);
    return folds;
  }();
  disk.unfill();
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return folds > foldsBefore; }));
  }
  EXPECT_TRUE(logs.contains("Database", "The library's log is folded into the library file again"));
  manager.setMaintenanceHookForTesting({});
}

// A fold that fails for a reason SQLite's connection gives in words (here the library's folder gone,
// so the fold's own connection can't be opened): the log line names the cause in the open and keeps
// those words, which name the library's path, private.
TEST_F(LibraryMaintenanceTest, AFoldsFailureNamesItsCauseAndKeepsItsWordsPrivate) {
  inspector_.reset();
  manager_.reset();
  auto c = neverFolding();
  c.foldAtPages = 100;  // folded at once by the long transcript below, never by the open's own marks
  const fs::path folder = temp_.path() / "gone";
  fs::create_directories(folder);
  Manager manager(folder / "larkwell.db", c);
  std::mutex mutex;
  std::condition_variable changed;
  bool failed = false;
  manager.setMaintenanceHookForTesting([&](Event event) {
    std::lock_guard lock(mutex);
    failed = failed || event == Event::foldFailed;
    changed.notify_all();
  });
  LogCapture logs;
  // The open's own fold may still be writing the log's files while the folder goes, so its removal
  // can meet a file made after the listing: remove again until the folder is gone.
  std::error_code removal;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::remove_all(folder, removal);
    if (!removal && !fs::exists(folder)) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(fs::exists(folder)) << removal.message();
  const auto id = manager.saveRecording("Budget review", dateAt(1'700'000'000), 60, recordings() / "a.mov", 1,
                                        std::nullopt, std::nullopt, std::nullopt, false);
  saveLongTranscript(manager, id, 600);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return failed; }));
  }
  std::vector<std::string> lines;
  for (const auto& message : logs.messages("Database"))
    if (message.starts_with("The library's log could not be folded")) lines.push_back(message);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(logs.messages("Database"));
  EXPECT_EQ(lines[0].rfind("The library's log could not be folded into the library file: SQLite 14: unable to open database "
                           "file (<private>). ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[0].find(folder.string()), std::string::npos) << lines[0];
}

// The check of every full-text index at an open reads the largest a batch of blocks at a time, each
// batch a read of its own: a save made while it reads is folded into the library file wholly once
// the batch under way is read, while the check reads on, not only once the whole index is.
TEST_F(LibraryMaintenanceTest, TheLogIsFoldedWholeWhileTheCheckReadsALargeIndex) {
  const auto id = addRecording("Long");
  std::vector<Manager::TranscriptSegment> segments;
  for (int i = 0; i < 20'000; ++i) segments.push_back(segment(i, "budget review line " + std::to_string(i * 7919)));
  db().saveTranscript(id, "", std::nullopt, 1, segments);
  auto configuration = neverFolding();
  configuration.indexCheckBlocks = 4;
  configuration.indexMergesInBackground = false;  // nothing but the save writes meanwhile
  configuration.indexCheckAwaitsHookForTesting = true;  // the hook below sees the check from its first block
  const auto largest = scalar("SELECT count(*) FROM segment_search_data WHERE id > 10");
  ASSERT_GT(largest, 50 * configuration.indexCheckBlocks);
  open();  // the first open's check has nothing left to find
  std::mutex mutex;
  std::condition_variable changed;
  int events = 0, savedAt = 0, foldedAt = 0, lastAt = 0;
  auto folder = platform::sqlite::Connection::open(databaseFile());
  folder.exec("SELECT count(*) FROM sqlite_master");  // its log opened, as a fold reads it
  inspector_.reset();
  manager_.reset();
  manager_ = std::make_unique<Manager>(databaseFile(), configuration);
  // On the check's thread, between two blocks it read: the first saves, each after it folds.
  db().setMaintenanceHookForTesting([&](Event event) {
    if (event != Event::indexBlockChecked) return;
    std::lock_guard guard(mutex);
    lastAt = ++events;
    if (savedAt == 0) {
      addRecording("Meanwhile");
      savedAt = events;
    } else if (foldedAt == 0) {
      int logFrames = -1, folded = -1;
      if (sqlite3_wal_checkpoint_v2(folder.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &folded) == SQLITE_OK &&
          logFrames > 0 && folded == logFrames) {
        foldedAt = events;
      }
    }
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return foldedAt != 0; }))
      << "saved at block " << savedAt << ", never folded wholly, " << events << " blocks read";
  // Folded at the end of the batch under way when the save was made, the check reading on after.
  EXPECT_LE(foldedAt - savedAt, configuration.indexCheckBlocks) << "saved at block " << savedAt;
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return lastAt > foldedAt + configuration.indexCheckBlocks; }));
  lock.unlock();
  db().setMaintenanceHookForTesting(nullptr);
  EXPECT_EQ(recordingsInTheFileAlone(), 2);
}

// A merge of the substring index between two of the check's batches at open could read a zeroed
// block the check had not reached yet into a new segment that looks whole: the text is lost from
// the index and no check could tell it again. The merges wait for the check to end, and the check
// finds the damage, while the merges left from the last run fall due as it reads.
TEST_F(LibraryMaintenanceTest, AMergeWhileTheCheckReadsNeverHidesZeroedBlocksFromIt) {
  reopen(neverFolding());  // nor merges: each save's segments stay apart
  constexpr int kSaves = 6;  // more than a merge takes at one level (4)
  for (int save = 0; save < kSaves; ++save) {
    std::vector<Manager::TranscriptSegment> lines;
    for (int i = 0; i < 400; ++i)
      lines.push_back(segment(i, "\u9884\u7B97\u5BA1\u67E5 review " + std::to_string(save * 7919 + i * 104729)));
    db().saveTranscript(addRecording("Review " + std::to_string(save)), "", std::nullopt, 1, lines);
  }
  ASSERT_GE(indexSegments(inspector(), "segment_substring"), kSaves);
  inspector_.reset();
  manager_.reset();
  // A block that the index's own merge reads without an error into a segment with no zeroed
  // block, found on copies of the library.
  std::vector<std::int64_t> blocks;
  {
    auto library = platform::sqlite::Connection::open(databaseFile());
    auto ids = library.prepare("SELECT id FROM segment_substring_data WHERE id > 10 ORDER BY id");
    while (ids.step()) blocks.push_back(ids.columnInt64(0));
  }
  std::optional<std::int64_t> hidden;
  for (const auto block : blocks) {
    const fs::path copy = temp_.path() / "merged" / "larkwell.db";
    fs::remove_all(copy.parent_path());
    fs::create_directories(copy.parent_path());
    fs::copy_file(databaseFile(), copy);
    auto library = platform::sqlite::Connection::open(copy);
    library.exec("UPDATE segment_substring_data SET block = zeroblob(length(block)) WHERE id = " + std::to_string(block));
    try {
      for (auto before = sqlite3_total_changes64(library.handle());;) {
        library.exec("INSERT INTO segment_substring (segment_substring, rank) VALUES ('merge', 16)");
        const auto now = sqlite3_total_changes64(library.handle());
        if (now - before < 2) break;
        before = now;
      }
    } catch (const platform::sqlite::SqliteError&) {
      continue;  // told as damage by the merge itself
    }
    auto zeroed = library.prepare(
        "SELECT count(*) FROM segment_substring_data WHERE length(block) > 4 AND block = zeroblob(length(block))");
    if (zeroed.step() && zeroed.columnInt64(0) == 0) {
      hidden = block;
      break;
    }
  }
  ASSERT_TRUE(hidden) << "no block of " << blocks.size() << " that a merge hides";
  exec("UPDATE segment_substring_data SET block = zeroblob(length(block)) WHERE id = " + std::to_string(*hidden));
  inspector_.reset();

  std::filesystem::path note = databaseFile();
  note += ".search-index-damaged";
  std::mutex mutex;
  std::condition_variable changed;
  bool paused = false, mergedOrHeld = false, checked = false;
  auto configuration = quick();  // the merges left from the last run fall due at once
  configuration.indexCheckBlocks = 1;
  configuration.indexCheckAwaitsHookForTesting = true;
  manager_ = std::make_unique<Manager>(databaseFile(), configuration);
  // The check, at the first block it read (of an index read before the substring index), waits
  // until the merges have ended, or been held for it.
  db().setMaintenanceHookForTesting([&](Event event) {
    std::unique_lock lock(mutex);
    if (event == Event::indexesMerged || event == Event::indexMergesHeld) mergedOrHeld = true;
    if (event == Event::indexesChecked) checked = true;
    changed.notify_all();
    if (event != Event::indexBlockChecked || std::exchange(paused, true)) return;
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return mergedOrHeld; })) << "the merges neither ended nor waited";
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return checked; }));
    EXPECT_TRUE(paused) << "the check ended before the test could hold it";
  }
  db().setMaintenanceHookForTesting(nullptr);
  EXPECT_TRUE(fs::exists(note)) << "the zeroed block went untold";
  reopen(neverFolding());  // rebuilt
  EXPECT_FALSE(fs::exists(note));
  EXPECT_NO_THROW(exec("INSERT INTO segment_substring (segment_substring, rank) VALUES ('integrity-check', 1)"));
}

}  // namespace
}  // namespace murmory::db::testing
