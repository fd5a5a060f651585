// The video roster analyzer on meeting videos drawn by the tests, read by the real decoder and
// Tesseract.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "Intelligence/MeetingRoster/Video/MeetingVideoRosterAnalyzer.h"
#include "Platform/Concurrency.h"
#include "support/LogCapture.h"
#include "support/MeetingVideos.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

class VideoRosterEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new murmory::testing::TempFolder();
    zoomOk_ = murmory::testing::makeZoomStyleCall(*folder_ / "zoom.mp4");
    meetOk_ = murmory::testing::makeMeetStyleCall(*folder_ / "meet.mp4");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static std::filesystem::path zoomVideo() { return *folder_ / "zoom.mp4"; }
  static murmory::testing::TempFolder* folder_;
  static bool zoomOk_;
  static bool meetOk_;
};
murmory::testing::TempFolder* VideoRosterEndToEndTest::folder_ = nullptr;
bool VideoRosterEndToEndTest::zoomOk_ = false;
bool VideoRosterEndToEndTest::meetOk_ = false;

// Within a sample step, the cue lag and the keyframe tolerance of the drawn switch.
constexpr double slack = 0.5 + 0.5 + 0.2;

TEST_F(VideoRosterEndToEndTest, ZoomGridParticipantsSpeakersAndTheUser) {
  ASSERT_TRUE(zoomOk_);
  murmory::testing::LogCapture logs;
  const MeetingVideoRosterAnalyzer analyzer(MeetingRosterConfiguration::standard);
  std::vector<std::pair<double, bool>> meter;  // snapshot time, the user shown speaking by the meter
  const auto timeline = analyzer.analyze(zoomVideo(), MeetingPlatform::zoom, 0, std::string("Ann Lee"), {},
                                         [&](const RosterSnapshot& s) {
                                           const auto& names = s.speakingRawNames;
                                           meter.emplace_back(s.time, std::find(names.begin(), names.end(),
                                                                                videoRosterSelfMarker) != names.end());
                                         });
  ASSERT_TRUE(timeline);
  std::vector<std::string> people;
  for (const auto& p : timeline->participants) people.push_back(p.name + (p.isSelf ? " (self)" : ""));
  std::sort(people.begin(), people.end());
  EXPECT_EQ(people, (std::vector<std::string>{"Ann Lee (self)", "Bob Ray"}));

  // The border moves every 5 s: Ann, Bob, Ann, Bob.
  auto intervals = timeline->speakingIntervals;
  std::sort(intervals.begin(), intervals.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  ASSERT_EQ(intervals.size(), 4u);
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(intervals[i].name, i % 2 == 0 ? "Ann Lee" : "Bob Ray");
    EXPECT_NEAR(intervals[i].start, 5.0 * i, slack);
    EXPECT_NEAR(intervals[i].end, 5.0 * (i + 1), slack);
  }
  // The meter is green from 10 to 15 s only.
  for (const auto& [time, speaking] : meter) {
    if (time > 10 + 0.2 && time < 15 - 0.2) {
      EXPECT_TRUE(speaking) << time;
    }
    if (time < 10 - 0.2 || time > 15 + 0.2) {
      EXPECT_FALSE(speaking) << time;
    }
  }
  // A still grid is read in full at 0, 5, 10 and 15 s.
  EXPECT_EQ(logs.countStartingWith("MeetingRoster",
                                   "Video roster: samples=40 decodeFailures=0 fullReads=4 stripReads=4 readFailures=0 "
                                   "rosterFrames=40 panelFrames=40 outlinedFrames=40 speakingVisibleFrames=40 toasts=0 "
                                   "participants=2 events=2 intervals=4 coverage=1.000000"),
            1u);
}

TEST_F(VideoRosterEndToEndTest, MeetPanelBadgesNoticeAndJoin) {
  ASSERT_TRUE(meetOk_);
  murmory::testing::LogCapture logs;
  const auto timeline = MeetingVideoRosterAnalyzer(MeetingRosterConfiguration::standard)
                            .analyze(*folder_ / "meet.mp4", MeetingPlatform::meet, 0, std::nullopt, {});
  ASSERT_TRUE(timeline);
  std::vector<std::string> people;
  for (const auto& p : timeline->participants) people.push_back(p.name);
  std::sort(people.begin(), people.end());
  EXPECT_EQ(people, (std::vector<std::string>{"Dana Cole", "Eli Moss", "Fay Orr"}));
  // Dana joins while her notice is on screen (8 to 12 s); it is read at the next full read.
  const auto join = std::find_if(timeline->events.begin(), timeline->events.end(), [](const auto& e) {
    return e.name == "Dana Cole" && e.kind == MeetingRosterTimeline::Event::Kind::join;
  });
  ASSERT_NE(join, timeline->events.end());
  EXPECT_GE(join->time, 8 - 0.2);
  EXPECT_LE(join->time, 12 + 0.2);
  // The badges: Eli to 6 s, Fay to 12 s, then Dana.
  auto intervals = timeline->speakingIntervals;
  std::sort(intervals.begin(), intervals.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  const std::tuple<const char*, double, double> expected[] = {{"Eli Moss", 0, 6}, {"Fay Orr", 6, 12}, {"Dana Cole", 12, 24}};
  ASSERT_EQ(intervals.size(), std::size(expected));
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    const auto& [name, start, end] = expected[i];
    EXPECT_EQ(intervals[i].name, name);
    EXPECT_NEAR(intervals[i].start, start, slack);
    EXPECT_NEAR(intervals[i].end, end, slack);
  }
  EXPECT_EQ(logs.countStartingWith("MeetingRoster", "Video roster: samples=48 decodeFailures=0 "), 1u);
  const auto lines = logs.messages("MeetingRoster");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" toasts=1 participants=3 "), std::string::npos) << lines[0];
}

TEST_F(VideoRosterEndToEndTest, ATruncatedVideoCountsItsLostFramesAndStillAnswers) {
  ASSERT_TRUE(zoomOk_);
  const auto fast = *folder_ / "fast.mp4";
  ASSERT_TRUE(murmory::testing::runFfmpeg({"-i", zoomVideo().string(), "-c", "copy", "-movflags", "+faststart", fast.string()}));
  std::filesystem::resize_file(fast, std::filesystem::file_size(fast) * 6 / 10);
  murmory::testing::LogCapture logs;
  const auto timeline = MeetingVideoRosterAnalyzer(MeetingRosterConfiguration::standard)
                            .analyze(fast, MeetingPlatform::zoom, 0, std::nullopt, {});
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->participants.size(), 2u);
  const auto lines = logs.messages("MeetingRoster");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("decodeFailures=0 "), std::string::npos) << lines[0];
}

TEST_F(VideoRosterEndToEndTest, AStopEndsTheAnalysisWithinAFrame) {
  ASSERT_TRUE(zoomOk_);
  murmory::testing::LogCapture logs;
  std::stop_source stop;
  int snapshots = 0;
  EXPECT_THROW(MeetingVideoRosterAnalyzer(MeetingRosterConfiguration::standard)
                   .analyze(zoomVideo(), MeetingPlatform::zoom, 0, std::nullopt, stop.get_token(),
                            [&](const RosterSnapshot&) {
                              if (++snapshots == 3) stop.request_stop();
                            }),
               platform::ConcurrencyError);
  EXPECT_EQ(snapshots, 3);
  EXPECT_EQ(logs.countStartingWith("MeetingRoster", "Video roster: samples="), 0u);
}

// The live decoder and Tesseract, counting the sessions opened, the frames decoded and the reads.
struct CountedServices {
  struct Sampler : FrameSampling {
    std::shared_ptr<FrameSampling> live = std::make_shared<KeyframeSampler>(0.2, 1920);
    int opens = 0;
    std::vector<std::int64_t> decoded;
    std::unique_ptr<FrameSamplingSession> open(const std::filesystem::path& video) override {
      ++opens;
      struct Counted : FrameSamplingSession {
        std::unique_ptr<FrameSamplingSession> inner;
        Sampler* owner = nullptr;
        std::int64_t durationMs() const override { return inner->durationMs(); }
        SampledFrame frame(std::int64_t atMs, std::stop_token stop) override {
          owner->decoded.push_back(atMs);
          return inner->frame(atMs, stop);
        }
      };
      auto session = std::make_unique<Counted>();
      session->inner = live->open(video);
      session->owner = this;
      return session;
    }
  };
  struct Recognizer : FrameTextLineRecognizing {
    std::shared_ptr<TesseractFrameTextRecognizer> live = [] {
      FrameTextRecognizerSettings settings;
      settings.languages = {"en-US"};
      settings.usesLanguageCorrection = false;
      settings.timeout = 30;
      settings.readsAgainstSurroundings = false;
      return std::make_shared<TesseractFrameTextRecognizer>(settings);
    }();
    int reads = 0;
    std::vector<RecognizedTextLine> recognizeLines(const cv::Mat& picture, std::stop_token stop) override {
      ++reads;
      return live->recognizeLines(picture, stop);
    }
  };
  std::shared_ptr<Sampler> sampler = std::make_shared<Sampler>();
  std::shared_ptr<Recognizer> recognizer = std::make_shared<Recognizer>();
  MeetingVideoRosterAnalyzer analyzer() const {
    return MeetingVideoRosterAnalyzer(MeetingRosterConfiguration::standard,
                                      {sampler, recognizer, std::make_shared<LiveVideoFileInspector>()});
  }
};

// A video whose platform is not known is read for every layout in one pass: each layout answers
// what it answers alone (its timeline and its summary), from one decode of each frame.
TEST_F(VideoRosterEndToEndTest, EveryLayoutReadInOnePassAnswersAsItDoesAlone) {
  ASSERT_TRUE(zoomOk_);
  ASSERT_TRUE(meetOk_);
  const std::vector<MeetingPlatform> every(allMeetingPlatforms.begin(), allMeetingPlatforms.end());
  for (const auto& video : {zoomVideo(), *folder_ / "meet.mp4"}) {
    SCOPED_TRACE(video.filename().string());
    CountedServices alone;
    std::vector<std::optional<MeetingRosterTimeline>> expected;
    std::vector<std::string> expectedLines;
    {
      murmory::testing::LogCapture logs;
      for (auto platform : every)
        expected.push_back(alone.analyzer().analyze(video, platform, 1.5, std::string("Ann Lee"), {}));
      expectedLines = logs.messages("MeetingRoster");
    }
    CountedServices together;
    murmory::testing::LogCapture logs;
    const auto timelines = together.analyzer().analyzeEach(video, every, 1.5, std::string("Ann Lee"), {});
    EXPECT_EQ(timelines, expected);
    auto lines = logs.messages("MeetingRoster");
    std::sort(lines.begin(), lines.end());
    std::sort(expectedLines.begin(), expectedLines.end());
    EXPECT_EQ(lines, expectedLines);
    EXPECT_TRUE(std::any_of(timelines.begin(), timelines.end(), [](const auto& t) { return t && !t->participants.empty(); }));

    EXPECT_EQ(alone.sampler->opens, 3);
    EXPECT_EQ(together.sampler->opens, 1);
    ASSERT_EQ(alone.sampler->decoded.size() % 3, 0u);
    const std::vector<std::int64_t> onePass(alone.sampler->decoded.begin(),
                                            alone.sampler->decoded.begin() + alone.sampler->decoded.size() / 3);
    EXPECT_EQ(together.sampler->decoded, onePass);
    EXPECT_LT(together.recognizer->reads, alone.recognizer->reads);
  }
}

}  // namespace
}  // namespace murmory::ai
