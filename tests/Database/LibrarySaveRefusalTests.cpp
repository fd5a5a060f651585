// Saves the library's disk or rights refuse: a save refused for want of room is told once, with
// its cause, whatever the save was, and the next save that goes through ends it; a library that
// can't be written at all (a read-only disk, after an orderly quit or a kill) is opened for
// reading and says why, and every save it is asked for is refused.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Database/DatabaseTestSupport.h"
#include "Database/SearchStore.h"
#include "support/SmallDisk.h"

namespace murmory::db::testing {
namespace {

namespace fs = std::filesystem;
using murmory::testing::SmallDisk;
using Cause = SaveRefusal::Cause;

class LibrarySaveRefusal : public DatabaseTest {
 protected:
  static std::vector<Manager::TranscriptSegment> longTranscript() {
    std::vector<Manager::TranscriptSegment> lines;
    for (int i = 0; i < 600; ++i)
      lines.push_back(segment(i, std::string(900, static_cast<char>('a' + i % 26)) + " line " + std::to_string(i)));
    return lines;
  }
  std::int64_t addRecordingTo(Manager& manager, const std::string& title) {
    touch(recordings() / (title + ".mov"));
    return manager.saveRecording(title, dateAt(1'700'000'000), 60, recordings() / (title + ".mov"), 1, std::nullopt,
                                 std::nullopt, std::nullopt, false);
  }
};

TEST_F(LibrarySaveRefusal, ASaveRefusedForWantOfRoomIsToldOnceAndTheNextThatGoesThroughEndsIt) {
  SmallDisk disk(temp_.path() / "disk", 16 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  Manager manager(disk.path() / "larkwell.db");
  std::mutex mutex;
  std::condition_variable told;
  std::vector<std::optional<SaveRefusal>> states;
  manager.setSaveObserver([&](const std::optional<SaveRefusal>& state) {
    // Called with the manager's lock let go: the manager answers.
    manager.holdsAnyRecording();
    std::lock_guard lock(mutex);
    states.push_back(state);
    told.notify_all();
  });
  const auto id = addRecordingTo(manager, "Budget review");
  EXPECT_FALSE(manager.saveRefusal().has_value());

  disk.fill();
  // A transcript's save, not a recording's: every save goes the same way.
  expectDatabaseError(DatabaseErrorCode::insertFailed, [&] { manager.saveTranscript(id, "", std::nullopt, 1, longTranscript()); });
  expectDatabaseError(DatabaseErrorCode::insertFailed, [&] { manager.saveTranscript(id, "", std::nullopt, 1, longTranscript()); });
  ASSERT_TRUE(manager.saveRefusal().has_value());
  EXPECT_EQ(manager.saveRefusal()->cause, Cause::diskFull);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(states.size(), 1u) << "told once";
    ASSERT_TRUE(states[0].has_value());
    EXPECT_EQ(states[0]->cause, Cause::diskFull);
  }
  // The library's own check is no save: it ends nothing.
  disk.unfill();
  manager.checkTakesSaves();
  EXPECT_TRUE(manager.saveRefusal().has_value());

  manager.saveTranscript(id, "", std::nullopt, 1, longTranscript());
  EXPECT_FALSE(manager.saveRefusal().has_value());
  std::lock_guard lock(mutex);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_FALSE(states[1].has_value());
  manager.setSaveObserver({});
}

// The disk the library is on mounted read-only: after an orderly quit no log is beside the file,
// and SQLite opens a library that keeps a log only where it can make one; after a kill the log and
// its index are there to read.
TEST_F(LibrarySaveRefusal, ALibraryOnAReadOnlyDiskIsOpenedForReadingAndSaysWhy) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "after a kill" : "after an orderly quit");
    SmallDisk disk(temp_.path() / (killed ? "killed" : "quit"), 16 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    const fs::path library = disk.path() / "larkwell.db";
    if (killed) {
      // The files of a run killed now, copied while it runs.
      addRecording("Budget review");
      fs::copy_file(databaseFile(), library);
      for (const char* suffix : {"-wal", "-shm"}) fs::copy_file(databaseFile().string() + suffix, library.string() + suffix);
    } else {
      Manager writing(library);
      addRecordingTo(writing, "Budget review");
    }
    ASSERT_EQ(fs::exists(library.string() + "-wal"), killed);
    ASSERT_TRUE(disk.remountReadOnly());

    Manager manager(library);
    ASSERT_TRUE(manager.saveRefusal().has_value());
    EXPECT_EQ(manager.saveRefusal()->cause, Cause::readOnlyDisk);
    EXPECT_EQ(manager.getAllRecordings().size(), 1u);
    EXPECT_NO_THROW(manager.searchTranscripts("budget")) << "its readers read too";
    expectDatabaseError(DatabaseErrorCode::insertFailed, [&] { addRecordingTo(manager, "Planning"); });
    EXPECT_EQ(manager.saveRefusal()->cause, Cause::readOnlyDisk);
  }
}

}  // namespace
}  // namespace murmory::db::testing

namespace murmory::db::testing {
namespace {

// SQLite keeps the errno of a connection's last failed file operation: after one ENOSPC, EROFS or
// EACCES, a later busy library or constraint failure was told as a full, read-only or foreign
// disk. The errno counts only beside the result codes of a failed file operation.
TEST(SaveRefusalCause, TheErrnoCountsOnlyForAFailedFileOperation) {
  murmory::testing::TempFolder folder{fs::temp_directory_path(), "murmory-refusal-"};
  struct Case {
    int resultCode;
    int systemErrno;
    std::optional<Cause> cause;
  };
  const std::vector<Case> cases = {
      {SQLITE_BUSY, ENOSPC, std::nullopt},           {SQLITE_BUSY, EROFS, std::nullopt},
      {SQLITE_BUSY, EACCES, std::nullopt},           {SQLITE_CONSTRAINT_UNIQUE, ENOSPC, std::nullopt},
      {SQLITE_CONSTRAINT, EROFS, std::nullopt},      {SQLITE_LOCKED, EPERM, std::nullopt},
      {SQLITE_CORRUPT, EDQUOT, std::nullopt},        {SQLITE_IOERR_WRITE, EIO, std::nullopt},
      {SQLITE_IOERR_WRITE, ENOSPC, Cause::diskFull}, {SQLITE_IOERR_FSYNC, EDQUOT, Cause::diskFull},
      {SQLITE_FULL, 0, Cause::diskFull},             {SQLITE_IOERR_WRITE, EROFS, Cause::readOnlyDisk},
      {SQLITE_CANTOPEN, EACCES, Cause::notWritable}, {SQLITE_CANTOPEN_NOTEMPDIR, EPERM, Cause::notWritable},
      {SQLITE_READONLY, 0, Cause::notWritable},      {SQLITE_READONLY_DBMOVED, EACCES, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.resultCode) + " " + std::to_string(c.systemErrno));
    EXPECT_EQ(SaveRefusal::causeOf(c.resultCode, c.systemErrno, folder.path()), c.cause);
  }
  // One table holds every cause once, and both directions read it.
  for (Cause cause : {Cause::diskFull, Cause::readOnlyDisk, Cause::notWritable}) {
    EXPECT_EQ(std::count_if(SaveRefusal::meanings().begin(), SaveRefusal::meanings().end(),
                            [&](const SaveRefusal::Meaning& m) { return m.cause == cause; }),
              1);
    for (int error : SaveRefusal::meaning(cause).errnos) EXPECT_EQ(SaveRefusal::causeOfErrno(error), cause);
  }
  EXPECT_EQ(SaveRefusal::wordsFor(Cause::readOnlyDisk, "/media/usb"), "the disk of /media/usb is a read-only file system");
}

}  // namespace
}  // namespace murmory::db::testing
