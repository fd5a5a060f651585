#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "Intelligence/CloudWorkFolder.h"
#include "Platform/FileUtil.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(CloudWorkFolderTest, PrivateExclusiveAndGoneOnEveryExit) {
  testing::TempFolder base;
  std::filesystem::path kept;
  try {
    CloudWorkFolder folder("Murmory_Deepgram_", base.path());
    kept = folder.path();
    EXPECT_EQ(kept.filename().string().rfind("Murmory_Deepgram_", 0), 0u);
    EXPECT_EQ(kept.filename().string().size(), std::string("Murmory_Deepgram_").size() + 36);
    EXPECT_EQ(modeOf(kept), 0700u);
    const auto chunk = folder.reserveFile("chunk-0.m4a");
    EXPECT_EQ(modeOf(chunk), 0600u);
    EXPECT_THROW(folder.reserveFile("chunk-0.m4a"), platform::FileError);
    std::ofstream(chunk) << "meeting audio";
    EXPECT_EQ(modeOf(chunk), 0600u);
    throw std::runtime_error("a failed transcription");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(CloudWorkFolderTest, TheSweepRemovesOnlyOldMurmoryFolders) {
  testing::TempFolder base;
  std::filesystem::create_directory(base / "Murmory_Gemini_OLD");
  std::filesystem::create_directory(base / "Murmory_Gemini_NEW");
  std::filesystem::create_directory(base / "other_OLD");
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(3);
  std::filesystem::last_write_time(base / "Murmory_Gemini_OLD", old);
  std::filesystem::last_write_time(base / "other_OLD", old);
  EXPECT_EQ(CloudWorkFolder::sweep(base.path(), std::chrono::hours(1)), 1);
  EXPECT_FALSE(std::filesystem::exists(base / "Murmory_Gemini_OLD"));
  EXPECT_TRUE(std::filesystem::exists(base / "Murmory_Gemini_NEW"));
  EXPECT_TRUE(std::filesystem::exists(base / "other_OLD"));
}

}  // namespace
}  // namespace murmory::ai
