#include "Platform/FileUtil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/FileMode.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;
using namespace murmory::platform;
using murmory::testing::TempFolder;

namespace {

std::string contentOf(const fs::path& path) { return readFile(path); }

void put(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

FileErrorCode codeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const FileError& e) {
    return e.code();
  }
  ADD_FAILURE() << "expected a FileError";
  return FileErrorCode::io;
}

using murmory::testing::modeOf;

}  // namespace

// MARK: Writing

TEST(FileUtil, AtomicWriteReplacesContentAndKeepsAnExistingMode) {
  TempFolder folder;
  auto path = folder / "settings.json";
  writeFileAtomically(path, "first");
  EXPECT_EQ(contentOf(path), "first");
  EXPECT_EQ(modeOf(path), 0600u) << "a new file is the user's alone";

  ::chmod(path.c_str(), 0400);
  writeFileAtomically(path, "second, longer than the first", 0644);
  EXPECT_EQ(contentOf(path), "second, longer than the first");
  EXPECT_EQ(modeOf(path), 0400u) << "a rewrite never widens a file";

  writeFileAtomically(path, "");
  EXPECT_EQ(contentOf(path), "");
  EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{"settings.json"});
}

// Settings, sidecars and stores written by an older build were readable by every user.
TEST(FileUtil, AtomicRewriteNarrowsAFileOthersCouldRead) {
  TempFolder folder;
  auto path = folder / "recording.json";
  createFileExclusively(path, "old", 0644);
  ::chmod(path.c_str(), 0644);
  writeFileAtomically(path, "new");
  EXPECT_EQ(contentOf(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(FileUtil, NewFilesArePrivateByDefault) {
  TempFolder folder;
  createFileExclusively(folder / "created");
  ::close(openExclusively(folder / "opened"));
  writeFileAtomically(folder / "written", "x");
  for (const char* name : {"created", "opened", "written"}) EXPECT_EQ(modeOf(folder / name), 0600u) << name;
}

// A file of the user's loses group and other bits; what lies behind a link, a second name of the
// file, a folder or a FIFO keeps its mode.
TEST(FileUtil, MakingAFilePrivateNeverFollowsALink) {
  TempFolder folder, outside;
  const fs::path target = outside / "movie.mov";
  put(target, "x");
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    PrivateFileMode result;
    unsigned modeAfter;  // of the file itself, or of what the link leads to
    fs::path checked;
  };
  auto loose = [](const fs::path& path) {
    fs::permissions(path, static_cast<fs::perms>(0644), fs::perm_options::replace);
    return path;
  };
  const Case cases[] = {
      {"a loose file", [&] { put(folder / "own.mov", "x"); return loose(folder / "own.mov"); }, PrivateFileMode::privateNow, 0600,
       folder / "own.mov"},
      {"a loose file that runs", [&] {
         put(folder / "tool", "x");
         fs::permissions(folder / "tool", static_cast<fs::perms>(0755), fs::perm_options::replace);
         return folder / "tool";
       },
       PrivateFileMode::privateNow, 0700, folder / "tool"},
      {"a private file", [&] {
         put(folder / "private.mov", "x");
         fs::permissions(folder / "private.mov", static_cast<fs::perms>(0400), fs::perm_options::replace);
         return folder / "private.mov";
       },
       PrivateFileMode::privateNow, 0400, folder / "private.mov"},
      {"a link to a file outside", [&] {
         loose(target);
         fs::create_symlink(target, folder / "link.mov");
         return folder / "link.mov";
       },
       PrivateFileMode::leftAsItIs, 0644, target},
      {"a second name of a file outside", [&] {
         loose(target);
         fs::create_hard_link(target, folder / "hard.mov");
         return folder / "hard.mov";
       },
       PrivateFileMode::leftAsItIs, 0644, target},
      {"a FIFO", [&] {
         ::mkfifo((folder / "fifo").c_str(), 0644);
         return folder / "fifo";
       },
       PrivateFileMode::leftAsItIs, 0644, folder / "fifo"},
      {"nothing", [&] { return folder / "missing"; }, PrivateFileMode::failed, 0, folder / "missing"},
  };
  const mode_t mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    EXPECT_EQ(makeFilePrivate(path), c.result);
    EXPECT_EQ(modeOf(c.checked), c.modeAfter);
  }
  ::umask(mask);
}

// MARK: Private folders

TEST(FileUtil, PrivateFoldersAreMadeCheckedAndTightened) {
  enum class Before { missing, privateFolder, looseFolder, linkToPrivate, linkToLoose, plainFile };
  struct Case {
    const char* name;
    Before before;
    LooseFolder loose;
    std::optional<bool> tightened;  // none: refused with permissionDenied
  };
  const Case cases[] = {
      {"missing, with a missing parent", Before::missing, LooseFolder::refuse, false},
      {"already private", Before::privateFolder, LooseFolder::refuse, false},
      {"open to others, refused", Before::looseFolder, LooseFolder::refuse, std::nullopt},
      {"open to others, tightened", Before::looseFolder, LooseFolder::tighten, true},
      {"a link, refused", Before::linkToPrivate, LooseFolder::refuse, std::nullopt},
      {"a link to a loose folder, followed and tightened", Before::linkToLoose, LooseFolder::tighten, true},
      {"a file", Before::plainFile, LooseFolder::tighten, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder base;
    const fs::path folder = base / "parent" / "folder";
    const fs::path elsewhere = base / "elsewhere";
    if (c.before != Before::missing) fs::create_directories(folder.parent_path());
    switch (c.before) {
      case Before::missing: break;
      case Before::privateFolder: ::mkdir(folder.c_str(), 0700); break;
      case Before::looseFolder: ::mkdir(folder.c_str(), 0755); ::chmod(folder.c_str(), 0755); break;
      case Before::linkToPrivate:
      case Before::linkToLoose:
        ::mkdir(elsewhere.c_str(), 0700);
        if (c.before == Before::linkToLoose) ::chmod(elsewhere.c_str(), 0755);
        fs::create_directory_symlink(elsewhere, folder);
        break;
      case Before::plainFile: createFileExclusively(folder); break;
    }
    if (!c.tightened) {
      EXPECT_EQ(codeOf([&] { makePrivateFolder(folder, c.loose); }), FileErrorCode::permissionDenied);
      continue;
    }
    EXPECT_EQ(makePrivateFolder(folder, c.loose), *c.tightened);
    EXPECT_EQ(modeOf(folder), 0700u);
    if (c.before == Before::missing) {
      EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    }
    EXPECT_FALSE(makePrivateFolder(folder, c.loose)) << "a second call finds it private";
  }
}

TEST(FileUtil, AUniquePrivateFolderIsNewEveryTime) {
  TempFolder base;
  const fs::path first = makeUniquePrivateFolder(base.path(), "work-");
  const fs::path second = makeUniquePrivateFolder(base.path(), "work-");
  EXPECT_NE(first, second);
  for (const auto& folder : {first, second}) {
    EXPECT_EQ(folder.parent_path(), base.path());
    EXPECT_TRUE(folder.filename().string().starts_with("work-"));
    EXPECT_EQ(modeOf(folder), 0700u);
  }
  EXPECT_EQ(codeOf([&] { makeUniquePrivateFolder(base / "absent", "work-"); }), FileErrorCode::notFound);
}

TEST(FileUtil, AtomicWriteIntoMissingFolderFailsWithNotFound) {
  TempFolder folder;
  EXPECT_EQ(codeOf([&] { writeFileAtomically(folder / "absent" / "x", "data"); }), FileErrorCode::notFound);
}

// A writer that dies or fails part-way through a big write must leave the old file whole and no
// temporary behind. The file-size limit stops the write deterministically after 1 MiB: by killing
// the process (SIGXFSZ) or, with the signal ignored, by failing the write with EFBIG.
TEST(FileUtil, InterruptedAtomicWriteLeavesOldFileWhole) {
  struct Case {
    const char* name;
    bool ignoreSignal;
  };
  for (const Case& c : {Case{"killed mid-write", false}, Case{"write fails mid-way", true}}) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    auto path = folder / "recording.json";
    const std::string old = "{\"old\": true}";
    writeFileAtomically(path, old);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit core{0, 0};
      ::setrlimit(RLIMIT_CORE, &core);
      rlimit size{1 << 20, 1 << 20};
      ::setrlimit(RLIMIT_FSIZE, &size);
      if (c.ignoreSignal) ::signal(SIGXFSZ, SIG_IGN);
      try {
        writeFileAtomically(path, std::string(8 << 20, 'x'));
      } catch (const FileError& e) {
        ::_exit(e.code() == FileErrorCode::tooLarge ? 42 : 43);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.ignoreSignal) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 42);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    }
    EXPECT_EQ(contentOf(path), old);
    EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{"recording.json"});
  }
}

TEST(FileUtil, ExclusiveCreationNeverTruncates) {
  TempFolder folder;
  auto path = folder / "note.txt";
  createFileExclusively(path, "original", 0600);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(codeOf([&] { createFileExclusively(path, "other"); }), FileErrorCode::alreadyExists);
  EXPECT_EQ(codeOf([&] { ::close(openExclusively(path)); }), FileErrorCode::alreadyExists);
  EXPECT_EQ(contentOf(path), "original");
}

// MARK: Renaming and moving

TEST(FileUtil, RenameNeverReplacesAnExistingFile) {
  for (bool linkFallback : {false, true}) {
    SCOPED_TRACE(linkFallback ? "link and unlink" : "renameat2");
    forceRenameLinkFallbackForTesting(linkFallback);
    TempFolder folder;
    put(folder / "a", "A");
    put(folder / "b", "B");
    EXPECT_EQ(codeOf([&] { renameNoReplace(folder / "a", folder / "b"); }), FileErrorCode::alreadyExists);
    EXPECT_EQ(contentOf(folder / "a"), "A");
    EXPECT_EQ(contentOf(folder / "b"), "B");

    renameNoReplace(folder / "a", folder / "c");
    EXPECT_FALSE(fs::exists(folder / "a"));
    EXPECT_EQ(contentOf(folder / "c"), "A");
    EXPECT_EQ(codeOf([&] { renameNoReplace(folder / "a", folder / "d"); }), FileErrorCode::notFound);
    forceRenameLinkFallbackForTesting(false);
  }
}

TEST(FileUtil, MoveAcrossFileSystemsCopiesAndNeverReplaces) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempFolder shm("/dev/shm");
  TempFolder disk;
  struct stat a {}, b {};
  ASSERT_EQ(::stat(shm.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(disk.path().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the temporary folder share a file system";

  const std::string big(3 << 20, 'v');
  auto source = shm / "video.mov";
  put(source, big);
  ::chmod(source.c_str(), 0600);
  setExtendedAttribute(source, "com.larkwell.Murmory.state", "recording");

  // An existing target stays as it is, and so does the source.
  put(disk / "taken.mov", "keep");
  EXPECT_EQ(codeOf([&] { moveFileNoReplace(source, disk / "taken.mov"); }), FileErrorCode::alreadyExists);
  EXPECT_EQ(contentOf(disk / "taken.mov"), "keep");
  EXPECT_EQ(contentOf(source), big);

  auto target = disk / "video.mov";
  moveFileNoReplace(source, target);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(contentOf(target), big);
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(findExtendedAttribute(target, "com.larkwell.Murmory.state"), "recording");
  EXPECT_EQ(entriesOf(disk.path()), (std::vector<std::string>{"taken.mov", "video.mov"}));
}

// Each damage is kept under a name of its own (a typo, a set, another typo once left only the
// second): a few of them, the oldest removed first, and the same damage read again only once.
TEST(FileUtil, ADamagedFilesCopiesAreTheUsersAloneAndKeptEachUnderItsOwnName) {
  TempFolder folder;
  const fs::path file = folder / "settings.json";
  put(file, "{\"damaged\": ");
  ::chmod(file.c_str(), 0644);  // as an older build left it
  put(folder / "settings.json.corrupt", "older build's copy");
  put(folder / "settings.json.corrupt-notes", "the user's own file");
  const auto copy = keepDamagedCopy(file);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->filename().string().starts_with("settings.json.corrupt-")) << *copy;
  EXPECT_EQ(contentOf(*copy), "{\"damaged\": ");
  EXPECT_EQ(modeOf(*copy), 0600u);
  EXPECT_EQ(contentOf(file), "{\"damaged\": ") << "the damaged file itself stays";
  EXPECT_EQ(contentOf(folder / "settings.json.corrupt"), "older build's copy");
  EXPECT_EQ(keepDamagedCopy(file), copy) << "the same damage again";

  std::vector<std::string> kept{"older build's copy", "{\"damaged\": "};
  for (int i = 0; i < 5; ++i) {
    put(file, "damage " + std::to_string(i));
    ASSERT_TRUE(keepDamagedCopy(file));
    kept.push_back("damage " + std::to_string(i));
  }
  std::vector<std::string> copies;
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder.path()))
    if (entry.path().filename() != "settings.json" && entry.path().filename() != "settings.json.corrupt-notes")
      names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) copies.push_back(contentOf(name));
  EXPECT_EQ(copies, std::vector<std::string>(kept.end() - 5, kept.end()));
  EXPECT_EQ(contentOf(folder / "settings.json.corrupt-notes"), "the user's own file") << "never taken for a copy";

  EXPECT_EQ(keepDamagedCopy(folder / "missing.json"), std::nullopt);
}

// Copies kept while the clock ran ahead carry later stamps and times than the clock's now: the
// new copy once sorted first and was removed the moment it was made, told as kept.
TEST(FileUtil, ADamagedFilesNewCopyIsKeptWhenTheOthersCarryLaterTimes) {
  TempFolder folder;
  const fs::path file = folder / "settings.json";
  const auto ahead = fs::file_time_type::clock::now() + std::chrono::hours(24 * 365);
  for (int i = 0; i < 5; ++i) {
    const fs::path copy = folder / ("settings.json.corrupt-20990101-00000" + std::to_string(i));
    put(copy, "damage " + std::to_string(i));
    fs::last_write_time(copy, ahead + std::chrono::seconds(i));
  }
  put(file, "{\"damaged\": ");
  const auto copy = keepDamagedCopy(file);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(fs::exists(*copy));
  EXPECT_EQ(contentOf(*copy), "{\"damaged\": ");
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(folder.path()))
    if (entry.path() != file) kept.push_back(contentOf(entry.path()));
  std::sort(kept.begin(), kept.end());
  // The oldest of the others by the time it was made goes.
  EXPECT_EQ(kept, (std::vector<std::string>{"damage 1", "damage 2", "damage 3", "damage 4", "{\"damaged\": "}));
}

// MARK: Reading and paths

TEST(FileUtil, ReadFileHonoursTheSizeCap) {
  TempFolder folder;
  put(folder / "ten", "0123456789");
  EXPECT_EQ(readFile(folder / "ten", 10), "0123456789");
  EXPECT_EQ(codeOf([&] { readFile(folder / "ten", 9); }), FileErrorCode::tooLarge);
  EXPECT_EQ(codeOf([&] { readFile(folder / "missing"); }), FileErrorCode::notFound);
  EXPECT_EQ(codeOf([&] { readFile(folder.path()); }), FileErrorCode::io);
  // /proc files report a size of 0; the cap must still hold while reading.
  EXPECT_EQ(codeOf([&] { readFile("/proc/self/status", 8); }), FileErrorCode::tooLarge);
}

TEST(FileUtil, IsInsideUsesNormalisedPaths) {
  struct Case {
    const char* candidate;
    const char* folder;
    bool inside;
  };
  const Case cases[] = {
      {"/data/rec/a.mov", "/data/rec", true},
      {"/data/rec/sub/a.mov", "/data/rec/", true},
      {"/data/rec/./a.mov", "/data/rec", true},
      {"/data/rec/../other/a.mov", "/data/rec", false},
      {"/data/rec/../rec/a.mov", "/data/rec", true},
      {"/data/recordings/a.mov", "/data/rec", false},
      {"/data/rec", "/data/rec", false},
      {"/data/rec/", "/data/rec", false},
      {"/data/rec/a/..", "/data/rec", false},
      {"/data", "/data/rec", false},
      {"/etc/passwd", "/data/rec", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isInside(c.candidate, c.folder), c.inside) << c.candidate << " in " << c.folder;
  }
}

// MARK: Extended attributes

class ExtendedAttributes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setExtendedAttributeFallbackFolder(store_ / ".xattr-fallback");
    forceExtendedAttributeFallbackForTesting(GetParam());
  }
  void TearDown() override { forceExtendedAttributeFallbackForTesting(false); }
  TempFolder store_;
  TempFolder files_;
};

TEST_P(ExtendedAttributes, RoundTripAndAbsentAttribute) {
  auto file = files_ / "movie.mov";
  put(file, "m");
  const std::string binary("\0\xff\x01 value", 9);
  setExtendedAttribute(file, "com.larkwell.Murmory.muxState", binary);
  setExtendedAttribute(file, "com.larkwell.Murmory.other", "x");
  EXPECT_EQ(getExtendedAttribute(file, "com.larkwell.Murmory.muxState"), binary);
  setExtendedAttribute(file, "com.larkwell.Murmory.other", "replaced");
  EXPECT_EQ(findExtendedAttribute(file, "com.larkwell.Murmory.other"), "replaced");

  EXPECT_EQ(findExtendedAttribute(file, "com.larkwell.Murmory.none"), std::nullopt);
  try {
    getExtendedAttribute(file, "com.larkwell.Murmory.none");
    FAIL() << "absent attribute must throw";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), FileErrorCode::attributeAbsent);
  }

  removeExtendedAttribute(file, "com.larkwell.Murmory.muxState");
  removeExtendedAttribute(file, "com.larkwell.Murmory.muxState");  // absent: not an error
  EXPECT_EQ(findExtendedAttribute(file, "com.larkwell.Murmory.muxState"), std::nullopt);
  EXPECT_EQ(findExtendedAttribute(file, "com.larkwell.Murmory.other"), "replaced");

  EXPECT_EQ(codeOf([&] { setExtendedAttribute(files_ / "missing", "a", "b"); }), FileErrorCode::notFound);
  EXPECT_EQ(codeOf([&] { (void)findExtendedAttribute(files_ / "missing", "a"); }), FileErrorCode::notFound);

  // Within one file system a rename keeps the attributes.
  renameNoReplace(file, files_ / "renamed.mov");
  EXPECT_EQ(findExtendedAttribute(files_ / "renamed.mov", "com.larkwell.Murmory.other"), "replaced");

  if (GetParam()) {
    EXPECT_TRUE(fs::exists(store_ / ".xattr-fallback" / "attributes.json"));
    EXPECT_EQ(modeOf(store_ / ".xattr-fallback"), 0700u);
  } else {
    char buffer[16];
    EXPECT_GT(::getxattr((files_ / "renamed.mov").c_str(), "user.com.larkwell.Murmory.other", buffer, sizeof buffer), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(FileUtil, ExtendedAttributes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "Native"; });

// After a file is deleted its inode number can be given to a new file, on FAT-like file systems
// even at the same path. An entry must then not apply to the newcomer.
TEST(FileUtil, FallbackEntryDoesNotApplyToAReusedInode) {
  TempFolder store, files;
  setExtendedAttributeFallbackFolder(store.path());
  forceExtendedAttributeFallbackForTesting(true);
  auto file = files / "new.mov";
  auto other = files / "other.mov";
  put(file, "n");
  put(other, "o");
  setExtendedAttribute(file, "state", "mine");
  ASSERT_EQ(findExtendedAttribute(file, "state"), "mine");

  auto storeFile = store / "attributes.json";
  const auto original = nlohmann::json::parse(readFile(storeFile));
  ASSERT_EQ(original["entries"].size(), 1u);
  const std::string key = original["entries"].begin().key();

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> tamper;
  };
  const Case cases[] = {
      {"recorded path names another inode", [&](nlohmann::json& e) { e["path"] = other.string(); }},
      {"recorded path is gone", [&](nlohmann::json& e) { e["path"] = (files / "deleted.mov").string(); }},
      {"birth time differs", [&](nlohmann::json& e) { e["birth"] = "1.5"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store2 = original;
    c.tamper(store2["entries"][key]);
    if (std::string(c.name) == "birth time differs" && !original["entries"][key].contains("birth")) continue;
    writeFileAtomically(storeFile, store2.dump());
    EXPECT_EQ(findExtendedAttribute(file, "state"), std::nullopt);
    // Writing replaces the stale entry instead of merging into it.
    setExtendedAttribute(file, "fresh", "1");
    EXPECT_EQ(findExtendedAttribute(file, "state"), std::nullopt);
    EXPECT_EQ(findExtendedAttribute(file, "fresh"), "1");
  }
  forceExtendedAttributeFallbackForTesting(false);
}

// ramfs refuses user attributes outright; mounting one needs root, so elsewhere this is skipped.
TEST(FileUtil, ExtendedAttributesFallBackOnAFileSystemThatRefusesThem) {
  TempFolder mountPoint, store, disk;
  if (::mount("none", mountPoint.path().c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount ramfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mountPoint.path()};
  setExtendedAttributeFallbackFolder(store.path());

  auto file = mountPoint / "video.mov";
  put(file, "frames");
  if (::setxattr(file.c_str(), "user.probe", "1", 1, 0) == 0 || (errno != ENOTSUP && errno != EOPNOTSUPP)) {
    GTEST_SKIP() << "this ramfs accepts user attributes";
  }
  setExtendedAttribute(file, "com.larkwell.Murmory.muxPending", "1");
  EXPECT_EQ(getExtendedAttribute(file, "com.larkwell.Murmory.muxPending"), "1");
  EXPECT_TRUE(fs::exists(store / "attributes.json"));
  EXPECT_EQ(codeOf([&] { getExtendedAttribute(file, "absent"); }), FileErrorCode::attributeAbsent);

  // Moved to a file system with attributes, the value becomes a real attribute there.
  auto moved = disk / "video.mov";
  moveFileNoReplace(file, moved);
  char buffer[8] = {};
  EXPECT_EQ(::getxattr(moved.c_str(), "user.com.larkwell.Murmory.muxPending", buffer, sizeof buffer), 1);
  EXPECT_EQ(findExtendedAttribute(moved, "com.larkwell.Murmory.muxPending"), "1");
  removeExtendedAttribute(moved, "com.larkwell.Murmory.muxPending");
  EXPECT_EQ(findExtendedAttribute(moved, "com.larkwell.Murmory.muxPending"), std::nullopt);
}
