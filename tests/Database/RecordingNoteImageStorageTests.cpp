#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "Database/RecordingNoteImageStorage.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"
#include "support/TempFolder.h"

namespace murmory::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingNoteImageStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = murmory::testing::makeTempDir("murmory-staging-");
    RecordingNoteImageStorage::setRootOverride(root_);
  }
  void TearDown() override {
    platform::Logger::setSinkForTesting(nullptr);
    RecordingNoteImageStorage::setRootOverride(std::nullopt);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path staging() const { return root_ / "NoteImages" / "Staging"; }

  // A staged file last modified `age` before `now`.
  fs::path stagedFile(const std::string& name, platform::Date now, std::chrono::seconds age) {
    fs::create_directories(staging());
    const fs::path path = staging() / name;
    std::ofstream(path) << name;
    const auto when = std::chrono::file_clock::from_sys(now - age);
    fs::last_write_time(path, std::chrono::time_point_cast<fs::file_time_type::duration>(when));
    return path;
  }

  fs::path root_;
};

TEST_F(RecordingNoteImageStorageTest, RootFollowsTheOverride) {
  EXPECT_EQ(RecordingNoteImageStorage::root(), root_);
  EXPECT_EQ(RecordingNoteImageStorage::stagingDirectory(), staging());
  EXPECT_TRUE(fs::is_directory(staging()));
  RecordingNoteImageStorage::setRootOverride(std::nullopt);
  EXPECT_EQ(RecordingNoteImageStorage::root(), platform::paths::applicationSupport());
}

TEST_F(RecordingNoteImageStorageTest, StagedFileNamesAreFreshPictureNames) {
  const auto a = RecordingNoteImageStorage::makeStagedFileURL();
  const auto b = RecordingNoteImageStorage::makeStagedFileURL();
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), staging());
    EXPECT_EQ(p.extension(), ".png");
    EXPECT_TRUE(RecordingNoteImageStorage::isPictureFileName(p.filename().string())) << p;
    EXPECT_FALSE(fs::exists(p));
  }
  EXPECT_TRUE(fs::is_directory(staging()));
}

TEST_F(RecordingNoteImageStorageTest, PictureFileNamesAreOnlyUuidPng) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"0F8FAD5B-D9CB-469F-A165-70867728950E.png", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e.png", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E.PNG", false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E.png.png", false},
      {"../0F8FAD5B-D9CB-469F-A165-70867728950E.png", false},
      {".0F8FAD5B-D9CB-469F-A165-70867728950.png", false},
      {"0F8FAD5BD9CB469FA16570867728950E.png", false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950G.png", false},
      {"", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordingNoteImageStorage::isPictureFileName(c.name), c.valid) << c.name;
}

TEST_F(RecordingNoteImageStorageTest, DiscardStagedDeletesOnlyInsideStaging) {
  const auto staged = RecordingNoteImageStorage::makeStagedFileURL();
  std::ofstream(staged) << "x";
  RecordingNoteImageStorage::discardStaged(staged);
  EXPECT_FALSE(fs::exists(staged));
  RecordingNoteImageStorage::discardStaged(staged);  // already gone: nothing happens

  const fs::path outside = root_ / "elsewhere.png";
  std::ofstream(outside) << "x";
  RecordingNoteImageStorage::discardStaged(outside);
  RecordingNoteImageStorage::discardStaged(staging() / ".." / "elsewhere.png");
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(RecordingNoteImageStorageTest, SweepRemovesOnlyOldRegularFiles) {
  std::vector<std::string> logged;
  platform::Logger::setSinkForTesting([&](const platform::LogRecord& r) { logged.push_back(r.message); });
  // Whole seconds, so that "exactly a day old" survives a file system that keeps coarser times.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto old = stagedFile("old.png", now, 25h);
  const auto recent = stagedFile("recent.png", now, 23h);
  const auto exact = stagedFile("exact.png", now, 86400s);
  const auto hidden = stagedFile(".hidden.png", now, 48h);
  // A folder and a link in the staging folder are not pictures of ours.
  const fs::path folder = staging() / "folder";
  fs::create_directory(folder);
  std::ofstream(folder / "inside.png") << "x";
  const fs::path target = root_ / "target.png";
  std::ofstream(target) << "x";
  const fs::path link = staging() / "link.png";
  fs::create_symlink(target, link);
  const auto oldTime = std::chrono::file_clock::from_sys(now - 72h);
  fs::last_write_time(folder, std::chrono::time_point_cast<fs::file_time_type::duration>(oldTime));

  RecordingNoteImageStorage::removeStaleStagedFiles(now);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(exact));
  EXPECT_TRUE(fs::exists(hidden));
  EXPECT_TRUE(fs::exists(folder / "inside.png"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(logged, std::vector<std::string>{"Removed 1 stale staged note pictures"});

  logged.clear();
  RecordingNoteImageStorage::removeStaleStagedFiles(now);
  EXPECT_TRUE(logged.empty());
}

TEST_F(RecordingNoteImageStorageTest, SweepWithoutStagingFolderDoesNothing) {
  std::vector<std::string> logged;
  platform::Logger::setSinkForTesting([&](const platform::LogRecord& r) { logged.push_back(r.message); });
  RecordingNoteImageStorage::removeStaleStagedFiles(std::chrono::system_clock::now());
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace murmory::db
