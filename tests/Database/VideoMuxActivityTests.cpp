#include "Database/VideoMuxActivity.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace murmory::db {
namespace {

TEST(VideoMuxActivity, MarksByIdAndByStandardizedVideoPath) {
  VideoMuxActivity activity;
  activity.begin(7, "/rec/./sub/../Call_video.mov");
  EXPECT_TRUE(activity.isMuxing(7));
  EXPECT_TRUE(activity.isMuxing(std::filesystem::path("/rec/Call_video.mov")));
  EXPECT_TRUE(activity.isMuxing(std::filesystem::path("/rec/x/../Call_video.mov")));
  EXPECT_FALSE(activity.isMuxing(std::filesystem::path("/rec/Other_video.mov")));
  activity.end(7);
  EXPECT_FALSE(activity.isMuxing(7));
  EXPECT_FALSE(activity.isMuxing(std::filesystem::path("/rec/Call_video.mov")));
}

TEST(VideoMuxActivity, RecordingsDoNotAffectEachOther) {
  VideoMuxActivity activity;
  activity.end(3);  // never begun: no effect
  activity.begin(1, "/rec/A_video.mov");
  activity.begin(2, "/rec/B_video.mov");
  activity.end(2);
  EXPECT_TRUE(activity.isMuxing(1));
  EXPECT_FALSE(activity.isMuxing(2));
  EXPECT_TRUE(activity.isMuxing(std::filesystem::path("/rec/A_video.mov")));
}

TEST(VideoMuxActivity, SecondBeginReplacesThePath) {
  VideoMuxActivity activity;
  activity.begin(5, "/rec/Old_video.mov");
  activity.begin(5, "/rec/New_video.mov");
  EXPECT_FALSE(activity.isMuxing(std::filesystem::path("/rec/Old_video.mov")));
  EXPECT_TRUE(activity.isMuxing(std::filesystem::path("/rec/New_video.mov")));
}

TEST(VideoMuxActivity, SharedIsOneInstanceAndUsableFromManyThreads) {
  EXPECT_EQ(&VideoMuxActivity::shared(), &VideoMuxActivity::shared());
  VideoMuxActivity activity;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        std::int64_t id = t * 1000 + i;
        activity.begin(id, "/rec/" + std::to_string(id) + "_video.mov");
        EXPECT_TRUE(activity.isMuxing(id));
        activity.end(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(activity.isMuxing(std::filesystem::path("/rec/0_video.mov")));
}

}  // namespace
}  // namespace murmory::db
