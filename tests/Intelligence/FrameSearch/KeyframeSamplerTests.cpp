#include "Intelligence/FrameSearch/KeyframeSampler.h"

#include <gtest/gtest.h>

#include <limits>

#include "Platform/Concurrency.h"
#include "Platform/VideoFrameDecoder.h"
#include "support/MadeVideos.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using Times = std::vector<std::int64_t>;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(KeyframeSamplerTest, SampleTimesAreTheMultiplesBelowTheDurationAfterTheResumePoint) {
  struct Case {
    std::int64_t duration, interval, after;
    Times times;
  } cases[] = {
      {20000, 5000, -1, {0, 5000, 10000, 15000}},  // the duration itself is never a sample
      {20001, 5000, -1, {0, 5000, 10000, 15000, 20000}},
      {20000, 5000, 10000, {15000}},
      {20000, 5000, 12000, {15000}},
      {20000, 5000, 0, {5000, 10000, 15000}},
      {20000, 5000, 19999, {}},
      {20000, 5000, 20000, {}},
      {4999, 5000, -7, {0}},
      {0, 5000, -1, {}},
      {-5, 5000, -1, {}},
      {20000, 0, -1, {}},
      {20000, -500, -1, {}},
      {kMax, kMax / 2 + 1, -1, {0, kMax / 2 + 1}},  // no overflow past the last multiple
      {kMax, kMax / 2, kMax - 2, {kMax / 2 * 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.duration << " " << c.interval << " " << c.after);
    EXPECT_EQ(KeyframeSampler::sampleTimesMs(c.duration, c.interval, c.after), c.times);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Step {
    double seconds;
    std::int64_t ms;
  } steps[] = {{0.5, 500}, {5.0, 5000}, {0.0015, 2}, {0.0004, 0}, {0, 0}, {-1, 0}, {nan, 0}, {inf, 0}, {-inf, 0}, {1e300, 0}};
  for (const auto& s : steps) EXPECT_EQ(KeyframeSampler::intervalMs(s.seconds), s.ms) << s.seconds;
}

TEST(KeyframeSamplerTest, SampleCountsAtTheLimitsAreCountedNotListed) {
  constexpr std::int64_t store = 99'999'999;
  struct Case {
    std::int64_t duration, interval, after, limit, count, first, last;
  } cases[] = {
      // A header claiming 4,294,967,280 s: only the samples the store can hold.
      {std::int64_t{4294967280} * 1000, 5000, -1, store, 20000, 0, 99'995'000},
      {std::int64_t{4294967280} * 1000, 5000, 99'990'000, store, 1, 99'995'000, 99'995'000},
      {std::int64_t{4294967280} * 1000, 5000, 99'995'000, store, 0, 0, 0},
      {100'000'000, 1, -1, store, 100'000'000, 0, store},
      {kMax, 1, -1, kMax - 1, kMax, 0, kMax - 1},
      {20000, 5000, -1, 9999, 2, 0, 5000},
      {20000, 5000, -1, -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.duration << " " << c.interval << " " << c.after << " " << c.limit);
    const auto times = KeyframeSampler::sampleTimes(c.duration, c.interval, c.after, c.limit);
    ASSERT_EQ(times.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(times[0], c.first);
    EXPECT_EQ(times.back(), c.last);
  }
}

TEST(KeyframeSamplerTest, SessionsAnswerWithinTheToleranceAtTheSizeLimit) {
  murmory::testing::TempFolder folder;
  const auto video = folder / "counting.mp4";
  // A frame every 200 ms, a keyframe every 2 s.
  ASSERT_TRUE(murmory::testing::makeCountingVideo(video, 6, 5, 10, "640x360"));
  std::unique_ptr<FrameSampling> sampler = std::make_unique<KeyframeSampler>(0.2, 320);
  auto session = sampler->open(video);
  EXPECT_EQ(session->durationMs(), 6000);
  for (std::int64_t at : {-300, 0, 500, 1000, 2100, 2500, 5900, 1500}) {
    SCOPED_TRACE(at);
    const auto frame = session->frame(at, {});
    EXPECT_EQ(frame.sampleMs, at);
    EXPECT_LE(std::abs(frame.timeMs - std::max<std::int64_t>(at, 0)), 200);
    EXPECT_EQ(frame.timeMs % 200, 0);
    EXPECT_EQ(frame.image.size(), cv::Size(320, 180));
    EXPECT_EQ(frame.image.type(), CV_8UC3);
  }
  // A tolerance below 0 or not a number asks for the picture on screen.
  auto exact = KeyframeSampler(std::numeric_limits<double>::quiet_NaN(), 1920).open(video);
  EXPECT_EQ(exact->frame(2500, {}).timeMs, 2400);
  EXPECT_EQ(exact->frame(2500, {}).image.size(), cv::Size(640, 360));

  std::stop_source stop;
  stop.request_stop();
  try {
    session->frame(3000, stop.get_token());
    ADD_FAILURE() << "not stopped";
  } catch (const platform::ConcurrencyError& e) {
    EXPECT_EQ(e.code(), platform::ConcurrencyErrorCode::cancelled);
  }
  try {
    sampler->open(folder / "missing.mp4");
    ADD_FAILURE() << "opened";
  } catch (const platform::VideoDecodeError& e) {
    EXPECT_EQ(e.code(), platform::VideoDecodeErrorCode::notAFile);
  }
}

}  // namespace
}  // namespace murmory::ai
