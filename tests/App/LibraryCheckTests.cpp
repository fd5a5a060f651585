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
#include "DamagedLibraries.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;
namespace support = murmory::testing;
using murmory::app::checkLibrary;
using murmory::app::checkLibraryWrites;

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
// reader would see.
TEST(LibraryCheckOf, WritesTellALibraryOnAReadOnlyDiskFromOneThatTakesSaves) {
  support::TempFolder folder(fs::temp_directory_path(), "murmory-library-");
  const fs::path writable = folder / "writable" / "larkwell.db";
  support::writeLibrary(writable, folder / "a.mov");
  EXPECT_FALSE(checkLibraryWrites(writable).has_value());
  EXPECT_FALSE(checkLibraryWrites(folder / "absent.db").has_value());
  EXPECT_FALSE(fs::exists(folder / "absent.db")) << "no library is made";

  const fs::path disk = folder / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "mounting a file system needs CAP_SYS_ADMIN, which this run lacks";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  // Closed in order, the library has no log beside it, and a read-only disk can't open it; left
  // by a process that was killed, it has one, and opens.
  const fs::path closed = disk / "closed.db", readOnly = disk / "larkwell.db";
  support::writeLibrary(closed, folder / "a.mov");
  support::writeLibrary(readOnly, folder / "a.mov");
  support::leaveWriteAheadLog(readOnly);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m"), 0);
  const auto unopened = checkLibrary(closed);
  ASSERT_TRUE(unopened.has_value());
  EXPECT_EQ(unopened->state().rfind("could not be opened (", 0), 0u) << unopened->state();
  EXPECT_FALSE(checkLibrary(readOnly).has_value()) << "it reads well";
  const auto problem = checkLibraryWrites(readOnly);
  ASSERT_TRUE(problem.has_value());
  EXPECT_TRUE(problem->opened);
  EXPECT_FALSE(problem->damaged) << problem->reason;
  EXPECT_EQ(problem->state().rfind("not taking saves (", 0), 0u) << problem->state();
  EXPECT_NE(problem->explanation().find("is not taking saves (attempt to write a readonly database): each recording stays in the recordings folder"), std::string::npos);
  EXPECT_NE(problem->fix().find("make " + disk.string() + " and the files in it writable"), std::string::npos) << problem->fix();
}

}  // namespace
