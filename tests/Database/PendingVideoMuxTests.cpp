#include "Database/PendingVideoMux.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/FileUtil.h"
#include "support/TempFolder.h"

namespace murmory::db {
namespace {

namespace fs = std::filesystem;

// Runs every case twice: on the file system's own attributes and on the fallback store that stands
// in where a file system refuses them.
class PendingVideoMuxTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    folder_ = murmory::testing::makeTempDir("murmory-mux-");
    platform::setExtendedAttributeFallbackFolder(folder_ / "attribute-store");
    platform::forceExtendedAttributeFallbackForTesting(GetParam());
    video_ = makeFile("Standup_video.mov");
  }
  void TearDown() override {
    platform::forceExtendedAttributeFallbackForTesting(false);
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  fs::path makeFile(const std::string& name) {
    fs::path path = folder_ / name;
    std::ofstream(path) << "video";
    return path;
  }
  void storeRaw(const std::string& name, const std::string& value) {
    platform::setExtendedAttribute(video_, name, value);
  }

  fs::path folder_;
  fs::path video_;
};

TEST_P(PendingVideoMuxTest, FreshVideoIsNotPendingAndHasNoAttempts) {
  EXPECT_FALSE(PendingVideoMux::isPending(video_));
  EXPECT_EQ(PendingVideoMux::failedAttempts(video_), 0);
  EXPECT_EQ(PendingVideoMux::slowAttempts(video_), 0);
}

TEST_P(PendingVideoMuxTest, AlignmentAttributeMarksPendingEvenWhenEmpty) {
  storeRaw(PendingVideoMux::attributeName, "");
  EXPECT_TRUE(PendingVideoMux::isPending(video_));
  platform::removeExtendedAttribute(video_, PendingVideoMux::attributeName);
  EXPECT_FALSE(PendingVideoMux::isPending(video_));
}

TEST_P(PendingVideoMuxTest, AttemptsCountUpPerVideoAndStoreDecimalText) {
  fs::path other = makeFile("Other_video.mov");
  EXPECT_EQ(PendingVideoMux::recordFailedAttempt(video_), 1);
  EXPECT_EQ(PendingVideoMux::recordFailedAttempt(video_), 2);
  EXPECT_EQ(PendingVideoMux::failedAttempts(video_), 2);
  EXPECT_EQ(platform::getExtendedAttribute(video_, PendingVideoMux::attemptsAttributeName), "2");
  EXPECT_EQ(PendingVideoMux::failedAttempts(other), 0);
  EXPECT_EQ(PendingVideoMux::slowAttempts(video_), 0);

  EXPECT_EQ(PendingVideoMux::recordSlowAttempt(video_), 1);
  EXPECT_EQ(PendingVideoMux::slowAttempts(video_), 1);
  EXPECT_EQ(PendingVideoMux::failedAttempts(video_), 2);
}

TEST_P(PendingVideoMuxTest, CounterTextIsReadStrictly) {
  const struct {
    std::string stored;
    std::int64_t expected;
  } cases[] = {
      {"0042", 42}, {"+7", 7},  {"-1", -1},  {" 5", 0},      {"5\n", 0}, {"5a", 0},
      {"1.5", 0},   {"", 0},    {"+", 0},    {"-", 0},       {"x", 0},   {"9223372036854775807", 0},  // 19 bytes
      {"0000000000000003", 3},  // exactly 16 bytes
      {"00000000000000003", 0},  // 17 bytes
  };
  for (const auto& c : cases) {
    storeRaw(PendingVideoMux::attemptsAttributeName, c.stored);
    EXPECT_EQ(PendingVideoMux::failedAttempts(video_), c.expected) << "stored \"" << c.stored << "\"";
  }
}

TEST_P(PendingVideoMuxTest, DamagedOrNegativeCounterRestartsFromItsValue) {
  storeRaw(PendingVideoMux::slowAttemptsAttributeName, "-1");
  EXPECT_EQ(PendingVideoMux::recordSlowAttempt(video_), 0);
  EXPECT_EQ(platform::getExtendedAttribute(video_, PendingVideoMux::slowAttemptsAttributeName), "0");

  storeRaw(PendingVideoMux::slowAttemptsAttributeName, "12345678901234567");  // 17 bytes
  EXPECT_EQ(PendingVideoMux::recordSlowAttempt(video_), 1);
  EXPECT_EQ(platform::getExtendedAttribute(video_, PendingVideoMux::slowAttemptsAttributeName), "1");
}

TEST_P(PendingVideoMuxTest, MissingFileReadsAsNothingAndCannotBeCounted) {
  fs::path missing = folder_ / "Gone_video.mov";
  EXPECT_FALSE(PendingVideoMux::isPending(missing));
  EXPECT_EQ(PendingVideoMux::failedAttempts(missing), 0);
  EXPECT_EQ(PendingVideoMux::recordSlowAttempt(missing), std::nullopt);
  EXPECT_EQ(PendingVideoMux::recordFailedAttempt(missing), std::nullopt);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(PendingVideoMux::recordFailedAttempt(fs::path()), std::nullopt);
  EXPECT_FALSE(PendingVideoMux::isPending(fs::path()));
}

INSTANTIATE_TEST_SUITE_P(AttributeStores, PendingVideoMuxTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FallbackStore" : "FileSystem"; });

TEST(PendingVideoMuxNames, AttributeNamesCarryTheApplicationId) {
  EXPECT_EQ(PendingVideoMux::attributeName, "com.larkwell.Murmory.sonvelt.media-alignment.v1");
  EXPECT_EQ(PendingVideoMux::attemptsAttributeName, "com.larkwell.Murmory.mux-attempts");
  EXPECT_EQ(PendingVideoMux::slowAttemptsAttributeName, "com.larkwell.Murmory.mux-slow-attempts");
}

TEST(PendingVideoMuxNames, VideoSitsBesideTheAudioFileWithMovExtension) {
  EXPECT_EQ(PendingVideoMux::videoURL("/r/Standup_2025-01-02T10-00-00Z.mov"),
            fs::path("/r/Standup_2025-01-02T10-00-00Z_video.mov"));
  EXPECT_EQ(PendingVideoMux::videoURL("/r/Call.m4a"), fs::path("/r/Call_video.mov"));
  EXPECT_EQ(PendingVideoMux::videoURL("/r/Call.final.mov"), fs::path("/r/Call.final_video.mov"));
  EXPECT_EQ(PendingVideoMux::videoURL("/r/Call"), fs::path("/r/Call_video.mov"));
}

TEST(PendingVideoMuxNames, CountParsingCoversTheWholeRange) {
  EXPECT_EQ(PendingVideoMux::parseCount("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(PendingVideoMux::parseCount("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(PendingVideoMux::parseCount("9223372036854775808"), std::nullopt);
  EXPECT_EQ(PendingVideoMux::parseCount("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(PendingVideoMux::parseCount("+-1"), std::nullopt);
}

}  // namespace
}  // namespace murmory::db
