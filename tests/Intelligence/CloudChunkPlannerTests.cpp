#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "Intelligence/CloudChunkPlanner.h"

namespace murmory::ai {
namespace {

// A recording as a function of time, read only where the planner asks.
struct Source {
  double rate = 100;
  std::function<float(std::int64_t)> sample;
  std::vector<std::pair<std::int64_t, std::int64_t>> reads;

  CloudChunkPlanner::SampleReader reader() {
    return [this](std::int64_t first, std::int64_t last) {
      reads.emplace_back(first, last);
      std::vector<float> out;
      for (auto f = first; f < last; ++f) out.push_back(sample(f));
      return out;
    };
  }
};

CloudChunkingConfiguration minutesConfiguration() {
  CloudChunkingConfiguration c;
  c.maxChunkDuration = 300;
  c.cutSearchWindow = 30;
  c.minimumChunkDuration = 60;
  c.fallbackOverlap = 5;
  c.pauseDuration = 0.3;
  return c;
}

TEST(CloudChunkPlannerTest, NothingToPlanAndOneChunkReadNothing) {
  Source source{100, [](std::int64_t) { return 0.5f; }, {}};
  EXPECT_TRUE(CloudChunkPlanner::plan(0, 100, minutesConfiguration(), source.reader()).empty());
  EXPECT_TRUE(CloudChunkPlanner::plan(1000, 0, minutesConfiguration(), source.reader()).empty());
  const auto one = CloudChunkPlanner::plan(30000, 100, minutesConfiguration(), source.reader());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (CloudChunkPlan{0, 30000, false}));
  EXPECT_TRUE(source.reads.empty());
}

TEST(CloudChunkPlannerTest, TheFirstCutIsSearchedAroundAThirdOfSixHundredSeconds) {
  Source source{100, [](std::int64_t f) { return (f % 2) ? 0.5f : -0.5f; }, {}};
  const auto plans = CloudChunkPlanner::plan(60000, 100, minutesConfiguration(), source.reader());
  ASSERT_FALSE(source.reads.empty());
  EXPECT_EQ(source.reads.front(), (std::pair<std::int64_t, std::int64_t>{18500, 21500}));
  // Covered without gaps, none longer than the maximum.
  ASSERT_GE(plans.size(), 3u);
  EXPECT_EQ(plans.front().startFrame, 0);
  EXPECT_EQ(plans.back().endFrame, 60000);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    EXPECT_LE(plans[i].endFrame - plans[i].startFrame, 30000);
    if (i > 0) {
      EXPECT_LE(plans[i].startFrame, plans[i - 1].endFrame);
    }
  }
}

TEST(CloudChunkPlannerTest, APauseCutsWithoutOverlapAndLoudAudioOverlaps) {
  // Silence from 200 s to 201 s in loud audio.
  Source paused{100, [](std::int64_t f) { return (f >= 20000 && f < 20100) ? 0.0f : ((f % 2) ? 0.5f : -0.5f); }, {}};
  const auto withPause = CloudChunkPlanner::plan(60000, 100, minutesConfiguration(), paused.reader());
  ASSERT_GE(withPause.size(), 2u);
  EXPECT_GE(withPause[0].endFrame, 20000);
  EXPECT_LE(withPause[0].endFrame, 20100);
  EXPECT_EQ(withPause[1].startFrame, withPause[0].endFrame);
  EXPECT_FALSE(withPause[1].overlapsPrevious);

  Source loud{100, [](std::int64_t f) { return (f % 2) ? 0.5f : -0.5f; }, {}};
  const auto overlapping = CloudChunkPlanner::plan(60000, 100, minutesConfiguration(), loud.reader());
  ASSERT_GE(overlapping.size(), 2u);
  EXPECT_EQ(overlapping[1].startFrame, overlapping[0].endFrame - 500);  // 5 s back
  EXPECT_TRUE(overlapping[1].overlapsPrevious);
}

TEST(CloudChunkPlannerTest, AReaderFailureEndsThePlanning) {
  auto failing = [](std::int64_t, std::int64_t) -> std::vector<float> { throw std::runtime_error("read"); };
  EXPECT_THROW(CloudChunkPlanner::plan(60000, 100, minutesConfiguration(), failing), std::runtime_error);
}

TEST(CloudChunkPlannerTest, AnEmptyReadCutsAtTheWindowsLowerBoundWithoutPause) {
  auto empty = [](std::int64_t, std::int64_t) { return std::vector<float>(); };
  const auto plans = CloudChunkPlanner::plan(60000, 100, minutesConfiguration(), empty);
  ASSERT_GE(plans.size(), 2u);
  EXPECT_EQ(plans[0].endFrame, 18500);
  EXPECT_TRUE(plans[1].overlapsPrevious);
}

TEST(CloudChunkPlannerTest, FindCutCases) {
  // Shorter than one 20 ms frame: at its end, no pause.
  EXPECT_EQ(CloudChunkPlanner::findCut(std::vector<float>(100, 0.f), 1000, 16000, 0.3),
            (CloudChunkPlanner::Cut{1100, false}));
  // Constant level: the last possible stretch; a pause only at or below 0.001.
  const std::vector<float> quiet(16000, 0.0005f);
  const auto cut = CloudChunkPlanner::findCut(quiet, 0, 16000, 0.3);
  const std::int64_t frameSize = 320, frames = 50, pauseFrames = 15;
  EXPECT_EQ(cut.frame, (frames - pauseFrames) * frameSize + pauseFrames * frameSize / 2);
  EXPECT_TRUE(cut.isPause);
  EXPECT_FALSE(CloudChunkPlanner::findCut(std::vector<float>(16000, 0.01f), 0, 16000, 0.3).isPause);
}

}  // namespace
}  // namespace murmory::ai
