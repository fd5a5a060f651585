// The check of a library that would not open: damage of every kind is told apart from a library
// that could not be reached, a library that reads well or is not there yet is no problem, and the
// check never changes the file.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "App/LibraryCheck.h"
#include "App/SetupCommand.h"
#include "DamagedLibraries.h"
#include "Database/DatabaseManager.h"
#include "support/ScopedEnv.h"
#include "support/SmallDisk.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;
namespace support = murmory::testing;
using murmory::app::checkLibrary;
using murmory::app::checkLibraryWrites;
using murmory::app::LibraryRoom;

namespace {

class LibraryCheck : public ::testing::TestWithParam<support::LibraryDamage> {
 protected:
  fs::path library() const { return folder_ / "larkwell.db"; }
  support::TempFolder folder_{fs::temp_directory_path(), "murmory-library-"};
};

TEST_P(LibraryCheck, FindsTheDamageAndLeavesTheFileAsItWas) {
  support::writeLibrary(library(), folder_ / "a.mov");
  GetParam().apply(library());
  const std::string before = support::fileText(library());
  const auto problem = checkLibrary(library());
  ASSERT_TRUE(problem.has_value());
  EXPECT_TRUE(problem->damaged) << problem->reason;
  EXPECT_EQ(problem->file, library());
  EXPECT_EQ(problem->reason.find('\n'), std::string::npos) << problem->reason;
  EXPECT_NE(problem->fix().find("move " + library().string() + " aside"), std::string::npos);
  // Its log and the log's index go with it: left behind, a new library would take them over.
  EXPECT_NE(problem->fix().find("larkwell.db-wal and larkwell.db-shm"), std::string::npos) << problem->fix();
  EXPECT_EQ(support::fileText(library()), before);
  EXPECT_FALSE(fs::exists(fs::path(library()) += "-journal"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LibraryCheck, ::testing::ValuesIn(support::libraryDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LibraryCheckOf, ALibraryThatReadsWellOrIsNotThereYetIsNoProblem) {
  support::TempFolder folder(fs::temp_directory_path(), "murmory-library-");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"healthy", [&](const fs::path& file) { support::writeLibrary(file, folder / "a.mov"); }},
      {"absent", [](const fs::path&) {}},
      // SQLite takes an empty file for a new database, as the launch does.
      {"empty", [](const fs::path& file) { std::ofstream(file).close(); }},
  };
  for (const auto& c : cases) {
    const fs::path file = folder / (std::string(c.name) + ".db");
    c.make(file);
    EXPECT_FALSE(checkLibrary(file).has_value()) << c.name;
  }
}

TEST(LibraryCheckOf, ALibraryThatCannotBeReadIsNotCalledDamaged) {
  support::TempFolder folder(fs::temp_directory_path(), "murmory-library-");
  const fs::path file = folder / "larkwell.db";
  fs::create_directories(file);  // a folder where the file should be
  const auto problem = checkLibrary(file);
  ASSERT_TRUE(problem.has_value());
  EXPECT_FALSE(problem->damaged) << problem->reason;
  EXPECT_NE(problem->state().find("could not be opened"), std::string::npos);
  EXPECT_EQ(problem->fix().find("aside"), std::string::npos) << "nothing to move aside when it is not damaged";
}

// A library that opens may still refuse a save: only a write tells, and it changes nothing a
// reader would see. On a read-only disk the library reads whole, after an orderly close (no log
// beside it) as after a kill (its log there), and the check names the disk as the cause.
TEST(LibraryCheckOf, WritesTellALibraryOnAReadOnlyDiskFromOneThatTakesSaves) {
  support::TempFolder folder(fs::temp_directory_path(), "murmory-library-");
  const fs::path writable = folder / "writable" / "larkwell.db";
  support::writeLibrary(writable, folder / "a.mov");
  EXPECT_FALSE(checkLibraryWrites(writable).has_value());
  EXPECT_FALSE(checkLibraryWrites(folder / "absent.db").has_value());
  EXPECT_FALSE(fs::exists(folder / "absent.db")) << "no library is made";

  support::SmallDisk disk(folder / "disk", 4 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  const fs::path closed = disk.path() / "closed.db", killed = disk.path() / "larkwell.db";
  support::writeLibrary(closed, folder / "a.mov");
  support::writeLibrary(killed, folder / "a.mov");
  support::leaveWriteAheadLog(killed);
  ASSERT_TRUE(disk.remountReadOnly());
  for (const fs::path& library : {closed, killed}) {
    SCOPED_TRACE(library.filename().string());
    EXPECT_FALSE(checkLibrary(library).has_value()) << checkLibrary(library)->state();
    const auto problem = checkLibraryWrites(library);
    ASSERT_TRUE(problem.has_value());
    EXPECT_TRUE(problem->opened);
    EXPECT_FALSE(problem->damaged) << problem->reason;
    EXPECT_EQ(problem->state(), "not taking saves (the disk of " + disk.path().string() + " is a read-only file system)");
    EXPECT_NE(problem->explanation().find("is not taking saves (the disk of " + disk.path().string() +
                                          " is a read-only file system): each recording stays in the recordings folder"),
              std::string::npos)
        << problem->explanation();
    EXPECT_EQ(problem->fix().rfind("mount that disk for writing", 0), 0u) << problem->fix();
  }
}

// What `murmory setup` asks of the library while no application runs, after a run was killed:
// the log that run left and its marks stay as they were, for the next launch to judge.
TEST(LibraryCheckOf, SetupsChecksLeaveTheLogAKilledRunLeftForTheNextLaunch) {
  support::TempFolder folder(fs::temp_directory_path(), "murmory-library-");
  support::ScopedEnv data("XDG_DATA_HOME", (folder / "data").string());
  const fs::path library = murmory::db::DatabaseManager::defaultPath();
  auto neverFolding = murmory::db::LibraryMaintenanceConfiguration::standard;
  neverFolding.quietAfterCommit = neverFolding.longestUnfolded = std::chrono::hours(1);
  neverFolding.foldAtPages = 1 << 30;
  const struct {
    const char* name;
    bool logRemoved;
    murmory::db::LibraryLogFinding next;
    std::size_t recordings;
  } cases[] = {
      {"log kept", false, murmory::db::LibraryLogFinding::whole, 1},
      {"log removed", true, murmory::db::LibraryLogFinding::missing, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder / "data");
    fs::create_directories(library.parent_path());
    {
      // The files of a run killed now, copied while it runs.
      const fs::path running = folder / "running" / "larkwell.db";
      fs::remove_all(running.parent_path());
      fs::create_directories(running.parent_path());
      murmory::db::DatabaseManager run(running, neverFolding);
      run.saveRecording("Standup", std::chrono::system_clock::now(), 1.0, folder / "a.mov", 1000, std::nullopt,
                        std::nullopt, std::nullopt, false);
      fs::copy_file(running, library);
      if (!c.logRemoved) fs::copy_file(running.string() + "-wal", library.string() + "-wal");
    }
    murmory::platform::UserDefaults defaults(folder / "settings.json");
    const auto problem = murmory::app::SetupProbes::live(defaults).library();
    EXPECT_FALSE(problem.has_value()) << problem->state();
    murmory::db::DatabaseManager next(library);
    EXPECT_EQ(next.logFinding(), c.next);
    EXPECT_EQ(next.getAllRecordings().size(), c.recordings);
  }
}

// The library's disk short of room: told before a save fails, with the room left.
TEST(LibraryCheckOf, RoomTellsALibraryDiskThatIsNearlyFull) {
  support::TempFolder folder(fs::temp_directory_path(), "murmory-library-");
  support::SmallDisk disk(folder / "disk", 16 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  const fs::path library = disk.path() / "larkwell.db";
  EXPECT_FALSE(LibraryRoom::shortIn(library).has_value()) << "no library yet";
  support::writeLibrary(library, folder / "a.mov");
  EXPECT_FALSE(LibraryRoom::shortIn(library).has_value());
  disk.fill(100 * 1000);
  const auto problem = LibraryRoom::shortIn(library);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->state().rfind("short of room (the disk of " + disk.path().string() + " has ", 0), 0u) << problem->state();
  EXPECT_NE(problem->state().find(" KB free)"), std::string::npos) << problem->state();
  EXPECT_EQ(problem->fix(), "free some space on that disk: the library's saves stop where it is full");
}

}  // namespace
