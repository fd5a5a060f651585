#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

// A killed run's folder goes at the next launch at once, not an hour later; a live process's stays
// however old it is.
TEST(CloudWorkFolderTest, TheSweepRemovesAFolderWhoseOwnerHasGoneAtOnce) {
  testing::TempFolder base;
  std::filesystem::path killed;
  {
    CloudWorkFolder folder("Murmory_Gemini_", base.path());
    killed = folder.path();
    // What a process that is gone left behind: its own pid can't be both gone and ours, so the
    // start time is one this process never had.
    std::ofstream(killed / ".owner", std::ios::trunc) << ::getpid() << " 1";
    std::filesystem::copy(killed, base / "Murmory_Gemini_KILLED", std::filesystem::copy_options::recursive);
  }
  CloudWorkFolder live("Murmory_Deepgram_", base.path());
  std::ofstream(live.path() / "mix.wav") << "meeting audio";
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(3);
  std::filesystem::last_write_time(live.path(), old);
  EXPECT_EQ(CloudWorkFolder::sweep(base.path(), std::chrono::hours(1)), 1);
  EXPECT_FALSE(std::filesystem::exists(base / "Murmory_Gemini_KILLED"));
  EXPECT_TRUE(std::filesystem::exists(live.path() / "mix.wav"));
}

}  // namespace
}  // namespace murmory::ai
