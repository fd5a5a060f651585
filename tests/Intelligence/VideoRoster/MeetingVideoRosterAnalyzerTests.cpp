// Speaker naming and the sampling loop of the video roster analyzer, on a scripted sampler and a
// scripted recognizer that counts its reads.
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <map>
#include <stdexcept>

#include "Intelligence/MeetingRoster/Video/MeetingVideoProfiles.h"
#include "Intelligence/MeetingRoster/Video/MeetingVideoRosterAnalyzer.h"
#include "Platform/Concurrency.h"
#include "support/LogCapture.h"

namespace murmory::ai {
namespace {

RecognizedTextLine line(std::string text, double x, double y, double w = 0.1, double h = 0.02) {
  return {std::move(text), cv::Rect2d(x, y, w, h), 1.0f};
}

cv::Mat frameOf(int shade) { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar(shade, shade, shade)); }

class ScriptedSession : public FrameSamplingSession {
 public:
  std::int64_t duration = 0;
  std::function<SampledFrame(std::int64_t)> frames;
  std::vector<std::int64_t> asked;
  std::int64_t durationMs() const override { return duration; }
  SampledFrame frame(std::int64_t atMs, std::stop_token) override {
    asked.push_back(atMs);
    return frames(atMs);
  }
};

class ScriptedSampler : public FrameSampling {
 public:
  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
  int opens = 0;
  std::unique_ptr<FrameSamplingSession> open(const std::filesystem::path&) override {
    ++opens;
    // The analysis owns its session; the test keeps watching the same script through a forwarder.
    struct Forwarder : FrameSamplingSession {
      std::shared_ptr<ScriptedSession> to;
      std::int64_t durationMs() const override { return to->durationMs(); }
      SampledFrame frame(std::int64_t atMs, std::stop_token stop) override { return to->frame(atMs, stop); }
    };
    auto forwarder = std::make_unique<Forwarder>();
    forwarder->to = session;
    return forwarder;
  }
};

class ScriptedRecognizer : public FrameTextLineRecognizing {
 public:
  // Full frames (1280 wide) and strips are answered apart.
  std::function<std::vector<RecognizedTextLine>(int call)> frameLines = [](int) { return std::vector<RecognizedTextLine>{}; };
  std::function<std::vector<RecognizedTextLine>(int call)> stripLines = [](int) { return std::vector<RecognizedTextLine>{}; };
  int frameReads = 0, stripReads = 0;
  std::vector<RecognizedTextLine> recognizeLines(const cv::Mat& picture, std::stop_token) override {
    if (picture.cols == 1280) return frameLines(frameReads++);
    return stripLines(stripReads++);
  }
};

class FixedInspector : public VideoFileInspecting {
 public:
  VideoFileState::Kind kind = VideoFileState::Kind::local;
  VideoFileState state(const std::filesystem::path&) const override { return {kind, {}, 0}; }
  void startDownload(const std::filesystem::path&) const override {}
};

struct Rig {
  std::shared_ptr<ScriptedSampler> sampler = std::make_shared<ScriptedSampler>();
  std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
  std::shared_ptr<FixedInspector> inspector = std::make_shared<FixedInspector>();
  MeetingVideoRosterAnalyzer analyzer() const {
    return MeetingVideoRosterAnalyzer(MeetingRosterConfiguration::standard, {sampler, recognizer, inspector});
  }
  // A still frame at the time asked for.
  void still(std::int64_t durationMs, int shade = 20) {
    sampler->session->duration = durationMs;
    sampler->session->frames = [shade](std::int64_t at) { return SampledFrame{frameOf(shade), at, at}; };
  }
};

const std::vector<RecognizedTextLine> zoomPanel{line("Participants (2)", 0.7, 0.1), line("Ann Lee", 0.7, 0.14),
                                                line("Bob Ray", 0.7, 0.18)};

std::vector<double> fullReadTimes(const Rig& rig, MeetingPlatform platform = MeetingPlatform::zoom) {
  std::vector<double> times;
  rig.analyzer().analyze("v.mp4", platform, 0, std::nullopt, {}, {},
                         [&](const MeetingVideoRosterAnalyzer::FrameDiagnostics& d) {
                           if (d.didFullRead) times.push_back(d.videoTime);
                         });
  return times;
}

TEST(MeetingVideoRosterAnalyzerTest, ANotFinishedVideoIsNeitherOpenedNorRead) {
  murmory::testing::LogCapture logs;
  Rig rig;
  for (auto kind : {VideoFileState::Kind::muxPending, VideoFileState::Kind::inICloud, VideoFileState::Kind::missing}) {
    rig.inspector->kind = kind;
    EXPECT_EQ(rig.analyzer().analyze("v.mp4", MeetingPlatform::zoom, 0, std::nullopt, {}), std::nullopt);
  }
  EXPECT_EQ(rig.sampler->opens, 0);
  EXPECT_EQ(logs.countStartingWith("MeetingRoster", "Video roster: skipped, the video is not a finished local file"), 3u);
}

TEST(MeetingVideoRosterAnalyzerTest, SampleTimesAndDuration) {
  for (const auto& [duration, expected] : std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>{
           {1200, {0, 500, 1000}}, {1000, {0, 500}}}) {
    Rig rig;
    rig.still(duration);
    rig.analyzer().analyze("v.mp4", MeetingPlatform::zoom, 0, std::nullopt, {});
    EXPECT_EQ(rig.sampler->session->asked, expected);
  }
  murmory::testing::LogCapture logs;
  Rig rig;
  rig.still(0);
  EXPECT_EQ(rig.analyzer().analyze("v.mp4", MeetingPlatform::zoom, 0, std::nullopt, {}), std::nullopt);
  EXPECT_TRUE(logs.messages("MeetingRoster").empty());
  // A sample step that is not a number gives no samples, yet the summary line.
  MeetingRosterConfiguration odd = MeetingRosterConfiguration::standard;
  odd.videoSampleInterval = std::nan("");
  rig.still(5000);
  MeetingVideoRosterAnalyzer(odd, {rig.sampler, rig.recognizer, rig.inspector})
      .analyze("v.mp4", MeetingPlatform::zoom, 0, std::nullopt, {});
  EXPECT_TRUE(rig.sampler->session->asked.empty());
  EXPECT_EQ(logs.countStartingWith("MeetingRoster", "Video roster: samples=0 decodeFailures=0"), 1u);
}

TEST(MeetingVideoRosterAnalyzerTest, OpenErrorsPassAndDecodeFailuresAreCounted) {
  Rig rig;
  rig.sampler->session->duration = 1500;
  rig.sampler->session->frames = [](std::int64_t) -> SampledFrame { throw std::runtime_error("undecodable"); };
  murmory::testing::LogCapture logs;
  EXPECT_EQ(rig.analyzer().analyze("v.mp4", MeetingPlatform::zoom, 0, std::nullopt, {}), std::nullopt);
  EXPECT_TRUE(logs.contains("MeetingRoster",
                            "Video roster: samples=0 decodeFailures=3 fullReads=0 stripReads=0 readFailures=0 "
                            "rosterFrames=0 panelFrames=0 outlinedFrames=0 speakingVisibleFrames=0 toasts=0 "
                            "participants=0 events=0 intervals=0 coverage=0.000000"));
  struct Unopenable : FrameSampling {
    std::unique_ptr<FrameSamplingSession> open(const std::filesystem::path&) override {
      throw std::runtime_error("not a video");
    }
  };
  EXPECT_THROW(MeetingVideoRosterAnalyzer(MeetingRosterConfiguration::standard,
                                          {std::make_shared<Unopenable>(), rig.recognizer, rig.inspector})
                   .analyze("v.mp4", MeetingPlatform::zoom, 0, std::nullopt, {}),
               std::runtime_error);
}

TEST(MeetingVideoRosterAnalyzerTest, FullReadsOnAStillAndOnAChangingPicture) {
  Rig rig;
  rig.still(12000);
  rig.recognizer->frameLines = [](int) { return zoomPanel; };
  EXPECT_EQ(fullReadTimes(rig), (std::vector<double>{0, 5, 10}));
  Rig changing;
  changing.sampler->session->duration = 3000;
  changing.sampler->session->frames = [](std::int64_t at) {
    return SampledFrame{frameOf(static_cast<int>(at / 500 % 2) * 200 + 20), at, at};
  };
  EXPECT_EQ(fullReadTimes(changing), (std::vector<double>{0, 1, 2}));
}

TEST(MeetingVideoRosterAnalyzerTest, AFailedReadIsRetriedOnTheNextSample) {
  Rig rig;
  rig.still(2000);
  rig.recognizer->frameLines = [](int call) -> std::vector<RecognizedTextLine> {
    if (call == 0) throw std::runtime_error("read failed");
    return zoomPanel;
  };
  std::vector<std::pair<double, std::size_t>> seen;
  rig.analyzer().analyze("v.mp4", MeetingPlatform::zoom, 0, std::nullopt, {}, {},
                         [&](const auto& d) { seen.emplace_back(d.videoTime, d.panelNames.size()); });
  EXPECT_EQ(seen, (std::vector<std::pair<double, std::size_t>>{{0, 0}, {0.5, 2}, {1, 2}, {1.5, 2}}));
  EXPECT_EQ(rig.recognizer->frameReads, 2);
}

TEST(MeetingVideoRosterAnalyzerTest, SnapshotTimesNeverGoBackAndLeadTimeIsChecked) {
  Rig rig;
  rig.sampler->session->duration = 2000;
  rig.sampler->session->frames = [](std::int64_t at) {
    return SampledFrame{frameOf(20), at, at == 1000 ? 300 : at};
  };
  rig.recognizer->frameLines = [](int) { return zoomPanel; };
  std::vector<double> times;
  const auto timeline = rig.analyzer().analyze("v.mp4", MeetingPlatform::zoom, std::nan(""), std::nullopt, {},
                                               [&](const RosterSnapshot& s) { times.push_back(s.time); });
  EXPECT_EQ(times, (std::vector<double>{0, 0.5, 0.5, 1.5}));
  ASSERT_TRUE(timeline);
  for (const auto& p : timeline->participants) EXPECT_TRUE(std::isfinite(p.lastSeen));
}

TEST(MeetingVideoRosterAnalyzerTest, AStopEndsTheAnalysisWithoutASummary) {
  murmory::testing::LogCapture logs;
  Rig rig;
  rig.still(60000);
  std::stop_source stop;
  rig.recognizer->frameLines = [&](int call) -> std::vector<RecognizedTextLine> {
    if (call == 2) {
      stop.request_stop();
      platform::throwCancelled();
    }
    return zoomPanel;
  };
  try {
    rig.analyzer().analyze("v.mp4", MeetingPlatform::zoom, 0, std::nullopt, stop.get_token());
    FAIL() << "no cancellation";
  } catch (const platform::ConcurrencyError& e) {
    EXPECT_EQ(e.code(), platform::ConcurrencyErrorCode::cancelled);
  }
  EXPECT_LT(rig.sampler->session->asked.size(), 25u);
  EXPECT_EQ(logs.countStartingWith("MeetingRoster", "Video roster: samples="), 0u);
  // A stop already requested is seen before the first decode.
  Rig stopped;
  stopped.still(5000);
  std::stop_source early;
  early.request_stop();
  EXPECT_THROW(stopped.analyzer().analyze("v.mp4", MeetingPlatform::zoom, 0, std::nullopt, early.get_token()),
               platform::ConcurrencyError);
  EXPECT_TRUE(stopped.sampler->session->asked.empty());
}

TEST(MeetingVideoRosterAnalyzerInputTest, AbsurdPicturesAndLinesNeitherCrashNorHang) {
  Rig rig;
  rig.sampler->session->duration = 6000;
  rig.sampler->session->frames = [](std::int64_t at) {
    const int kind = static_cast<int>(at / 500 % 4);
    cv::Mat picture = kind == 0 ? cv::Mat() : kind == 1 ? cv::Mat(1, 1, CV_8UC3, cv::Scalar(0, 255, 0))
                                            : kind == 2 ? cv::Mat(720, 1280, CV_8UC1, cv::Scalar(9)) : frameOf(40);
    return SampledFrame{picture, at, at};
  };
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  rig.recognizer->frameLines = [&](int) {
    std::vector<RecognizedTextLine> lines{
        line("Participants (99999999999999999999999)", 0.7, 0.1), line("Ann Lee", 5, -3, 40, 7),
        line("Bob Ray", nan, 0.2), line("Cid Moe", 0.7, 0.2, inf, 0.02), line("", 0.7, 0.3),
        line("\x01self", 0.7, 0.34), line("Audio", 0.5, 0.99, -0.2, -0.5), line("In the call 2147483647", 0.7, 0.12),
        line("Contributors 2147483647", 0.7, 0.16), line("Dana Cole joined", -1, 2)};
    for (int i = 0; i < 2000; ++i) lines.push_back(line("Row " + std::to_string(i), 0.7, 0.2 + i * 1e-4));
    return lines;
  };
  for (auto platform : allMeetingPlatforms) {
    std::vector<RosterSnapshot> snapshots;
    const auto timeline = rig.analyzer().analyze("v.mp4", platform, 0, std::string("\x01self"), {},
                                                 [&](const RosterSnapshot& s) { snapshots.push_back(s); });
    EXPECT_EQ(snapshots.size(), 12u);
    for (const auto& snapshot : snapshots) {
      for (const auto& entry : snapshot.entries) {
        EXPECT_NE(entry.rawName, videoRosterSelfMarker);
      }
    }
    if (timeline) {
      for (const auto& p : timeline->participants) {
        EXPECT_NE(p.name, videoRosterSelfMarker);
      }
    }
  }
  EXPECT_EQ(PanelSpeakingIconDetector().isSpeaking(cv::Rect2d(nan, 0.5, 0.1, 0.1), frameOf(0), 1.0,
                                                   MeetingVideoProfiles::meet().panelSpeakingIcons[0]),
            std::nullopt);
  EXPECT_TRUE(ActiveSpeakerBorderDetector()
                  .detect(frameOf(0), MeetingVideoProfiles::zoom().speakerHighlightColors, nan, 0, nan,
                          std::pair{nan, nan}, 1 << 20)
                  .empty());
}

// ---- speaker naming ----

struct Naming {
  Rig rig;
  MeetingVideoRosterAnalyzer analyzer = rig.analyzer();
  VideoRosterRun run{MeetingVideoProfiles::zoom(), MeetingRosterConfiguration::standard, VideoRosterTuning::standard, 0,
                     std::nullopt};
  MeetingVideoFrameView view;
  cv::Mat picture = frameOf(20);
  std::optional<std::string> name(const cv::Rect2d& tile, double t) {
    return analyzer.speakerName(tile, picture, view, t, run, {});
  }
};

const cv::Rect2d tileA(0.1, 0.3, 0.3, 0.3);

TEST(SpeakerNamingTest, ReadsATileOnceWhileItStaysHighlighted) {
  Naming n;
  n.rig.recognizer->stripLines = [](int) { return std::vector{line("Dana Cole", 0.05, 0.4, 0.5, 0.3)}; };
  EXPECT_EQ(n.name(tileA, 0), "Dana Cole");
  EXPECT_EQ(n.name(tileA, 1), "Dana Cole");
  EXPECT_EQ(n.run.lastSpeakerSource, "sameTileReuse");
  EXPECT_EQ(n.rig.recognizer->stripReads, 1);
  EXPECT_EQ(n.name(cv::Rect2d(0.15, 0.3, 0.3, 0.3), 2), "Dana Cole");  // moved: read again
  EXPECT_EQ(n.rig.recognizer->stripReads, 2);
  EXPECT_EQ(n.run.counts.stripReads, 2);
  EXPECT_EQ(n.name(cv::Rect2d(0.15, 0.3, 0.3, 0.3), 7.5), "Dana Cole");  // the interval passed
  EXPECT_EQ(n.rig.recognizer->stripReads, 3);
}

TEST(SpeakerNamingTest, AnUnreadableTileWaitsForTheInterval) {
  Naming n;
  EXPECT_EQ(n.name(tileA, 0), std::nullopt);
  EXPECT_EQ(n.name(tileA, 4), std::nullopt);
  EXPECT_EQ(n.rig.recognizer->stripReads, 1);
  EXPECT_EQ(n.name(tileA, 5), std::nullopt);
  EXPECT_EQ(n.rig.recognizer->stripReads, 2);
  n.rig.recognizer->stripLines = [](int) -> std::vector<RecognizedTextLine> { throw std::runtime_error("no"); };
  EXPECT_EQ(n.name(cv::Rect2d(0.5, 0.3, 0.3, 0.3), 6), std::nullopt);
  EXPECT_EQ(n.run.counts.readFailures, 1);
}

TEST(SpeakerNamingTest, ALabelInTheStripNamesTheTileWithoutARead) {
  Naming n;
  n.run.lastSpeaker = VideoRosterRun::NamedTile{tileA, "Someone Else", 0};
  n.view.labels = {{"Ed Park", cv::Rect2d(0.12, 0.56, 0.1, 0.02)}};
  EXPECT_EQ(n.name(tileA, 1), "Ed Park");
  EXPECT_EQ(n.run.lastSpeakerSource, "tileLabel");
  EXPECT_EQ(n.rig.recognizer->stripReads, 0);
}

TEST(SpeakerNamingTest, RosterFallbackAndWideRead) {
  Naming n;
  RosterSnapshot::Entry you, other;
  you.rawName = "You";
  other.rawName = "Bob Ray";
  n.view.entries = {you, other};
  n.rig.recognizer->stripLines = [](int) { return std::vector{line("~~", 0.05, 0.4)}; };
  EXPECT_EQ(n.name(tileA, 0), "Bob Ray");
  EXPECT_EQ(n.run.lastSpeakerSource, "rosterFallback");

  Naming wide;
  wide.rig.recognizer->stripLines = [](int call) {
    return call == 0 ? std::vector{line("Samantha Samplew", 0.05, 0.4, 0.9, 0.3)}
                     : std::vector{line("Samantha Samplewood", 0.05, 0.4, 0.6, 0.3)};
  };
  EXPECT_EQ(wide.name(tileA, 0), "Samantha Samplewood");
  EXPECT_EQ(wide.run.lastSpeakerSource, "stripReadWide");
  EXPECT_EQ(wide.run.counts.stripReads, 2);
  Naming shorter;
  shorter.rig.recognizer->stripLines = [](int call) {
    return call == 0 ? std::vector{line("Samantha Samplew", 0.05, 0.4, 0.9, 0.3)} : std::vector{line("Sam Lee", 0.05, 0.4)};
  };
  EXPECT_EQ(shorter.name(tileA, 0), "Samantha Samplew");
}

TEST(SpeakerNamingTest, RosterNamesFromInitials) {
  const auto& zoom = MeetingVideoProfiles::zoom();
  auto entries = [](std::vector<std::string> names) {
    std::vector<RosterSnapshot::Entry> out;
    for (auto& n : names) out.push_back({std::move(n), std::nullopt, false, false, std::nullopt});
    return out;
  };
  const std::tuple<std::vector<std::string>, const char*, std::optional<std::string>> cases[] = {
      {{"John Doe", "Jane Smith"}, "JD", "John Doe"},
      {{"Anna Maria Smith", "Bob Lee"}, "AM", "Anna Maria Smith"},
      {{"John Doe", "Jack Dunn"}, "JD", std::nullopt},
      {{"John Doe", "Jane Smith"}, "J.D.", std::nullopt},
      {{"John Doe", "Jane Smith"}, "jd", std::nullopt},
      {{"John Doe", "Jane Smith"}, "JDSM", std::nullopt},
      {{"You", "Jane Smith"}, "ZZ", "Jane Smith"},
  };
  for (const auto& [names, text, expected] : cases)
    EXPECT_EQ(MeetingVideoRosterAnalyzer::rosterName({line(text, 0, 0)}, entries(names), zoom), expected) << text;
}

TEST(SpeakerNamingTest, MeterGreen) {
  const std::tuple<cv::Vec3b, bool> cases[] = {
      {{100, 200, 100}, true}, {{100, 250, 130}, false}, {{100, 160, 100}, false}};  // BGR
  for (const auto& [colour, expected] : cases) {
    cv::Mat picture(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
    picture.at<cv::Vec3b>(5, 5) = colour;
    EXPECT_EQ(MeetingVideoRosterAnalyzer::meterIsGreen(picture, {0, 0, 0.1, 0.1}, 0.0015), expected);
  }
  EXPECT_FALSE(MeetingVideoRosterAnalyzer::meterIsGreen(frameOf(0), {0, 0, 0.001, 0.001}, 0.0015));
  EXPECT_FALSE(MeetingVideoRosterAnalyzer::meterIsGreen(frameOf(0), {0, 0, 0.1, 0.1}, std::nan("")));
}

// ---- one frame's speaker, end to end on a scripted read ----

TEST(MeetingVideoRosterAnalyzerTest, HighlightedTileOfAScriptedZoomCall) {
  Rig rig;
  rig.sampler->session->duration = 20000;
  auto current = std::make_shared<std::int64_t>(0);
  rig.sampler->session->frames = [current](std::int64_t at) {
    *current = at;
    cv::Mat picture = frameOf(20);
    const int left = at < 10000 ? 100 : 500;
    cv::rectangle(picture, cv::Rect(left, 200, 320, 180), cv::Scalar(40, 200, 40), 4);
    return SampledFrame{picture, at, at};
  };
  rig.recognizer->frameLines = [](int) { return zoomPanel; };
  rig.recognizer->stripLines = [current](int) {
    return std::vector{line(*current < 10000 ? "Ann Lee" : "Bob Ray", 0.05, 0.4, 0.5, 0.3)};
  };
  const auto timeline = rig.analyzer().analyze("v.mp4", MeetingPlatform::zoom, 0, std::nullopt, {});
  ASSERT_TRUE(timeline);
  ASSERT_EQ(timeline->participants.size(), 2u);
  std::map<std::string, std::pair<double, double>> spoke;
  for (const auto& i : timeline->speakingIntervals) spoke[i.name] = {i.start, i.end};
  ASSERT_EQ(spoke.size(), 2u);
  EXPECT_NEAR(spoke["Ann Lee"].first, 0, 0.01);
  EXPECT_NEAR(spoke["Bob Ray"].first, 9.5, 0.01);
  // A remembered name serves the same tile for 5 s of video, then the strip is read again.
  EXPECT_EQ(rig.recognizer->stripReads, 4);
}

}  // namespace
}  // namespace murmory::ai
