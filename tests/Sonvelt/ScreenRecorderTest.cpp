#include <gtest/gtest.h>

#include <thread>

#include "Platform/FakeWindowCapture.h"
#include "Platform/TimeUtil.h"
#include "Sonvelt/ScreenRecorder.h"
#include "Sonvelt/EventConsumer.h"
#include "support/CaptureServices.h"
#include "support/LogCapture.h"

using namespace murmory;
using namespace murmory::sonvelt;
using C = MeetingWindowChooser::Confidence;

namespace {

constexpr const char* kZoom = "us.zoom.xos";

platform::WindowInfo win(std::uint32_t id, std::optional<std::string> title, double w = 800, double h = 600,
                         std::string bundle = kZoom, bool onScreen = true, int layer = 0) {
  platform::WindowInfo info;
  info.id = id;
  info.title = std::move(title);
  info.frame = {0, 0, w, h};
  info.layer = layer;
  info.onScreen = onScreen;
  info.owner = platform::WindowOwner{100, bundle, std::string("zoom.us")};
  return info;
}

platform::WindowFrame frame(int w = 64, int h = 48) {
  platform::WindowFrame f;
  f.status = platform::WindowFrameStatus::complete;
  f.width = w;
  f.height = h;
  f.hostTimeNanoseconds = platform::hostTimeNanoseconds();
  f.nv12 = std::make_shared<const std::vector<std::uint8_t>>(static_cast<std::size_t>(w * h * 3 / 2), 128);
  return f;
}

ScreenRecorder::Configuration small() { return {64, 48, 30.0, 200'000, false}; }

class ScreenRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::makeTempDir("murmory-screen-"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::shared_ptr<platform::FakeWindowCaptureService> display_ = std::make_shared<platform::FakeWindowCaptureService>();
};

TEST(VideoStreamDelegateTest, AdmitsOnlyCompleteOrStartedFramesWithAPicture) {
  using S = platform::WindowFrameStatus;
  struct Case {
    std::optional<S> status;
    bool picture;
    bool admitted;
  };
  const Case cases[] = {{S::complete, true, true}, {S::started, true, true},  {S::idle, true, false},
                        {S::blank, true, false},   {S::suspended, true, false}, {S::stopped, true, false},
                        {S::complete, false, false}, {std::nullopt, true, true}, {std::nullopt, false, false}};
  for (const auto& c : cases) {
    auto f = frame();
    f.status = c.status;
    if (!c.picture) f.nv12.reset();
    EXPECT_EQ(VideoStreamDelegate::admits(f), c.admitted);
  }
}

// The capture's idle frames say the window holds still: not counted, they keep the writer's repeats
// through a still stretch from being logged as a stall; a stretch without them is one.
TEST(VideoStreamDelegateTest, IdleFramesKeepAStillWindowFromBeingLoggedAsAStall) {
  for (const bool idleFrames : {true, false}) {
    SCOPED_TRACE(idleFrames ? "idle frames" : "no frames");
    const auto dir = testsupport::makeTempDir("murmory-delegate-");
    murmory::testing::LogCapture logs;
    auto writer = std::make_shared<VideoWriter>();
    writer->configure(dir / "Still_video.mov", 64, 48, 30, 200'000, false);
    ASSERT_TRUE(writer->startWriting());
    VideoStreamDelegate delegate(writer);
    auto f = frame();
    const std::int64_t start = f.hostTimeNanoseconds;
    delegate.didOutput(f);
    for (int i = 1; i <= 12; ++i) {
      if (idleFrames) {
        platform::WindowFrame idle;
        idle.status = platform::WindowFrameStatus::idle;
        idle.width = 64;
        idle.height = 48;
        idle.hostTimeNanoseconds = start + i * 1'000'000'000LL - 400'000'000;
        delegate.didOutput(idle);
      }
      ASSERT_TRUE(writer->repeatLastFrameIfStalled({start + i * 1'000'000'000LL, 1'000'000'000}));
    }
    writer->finishWriting();
    EXPECT_EQ(delegate.videoFrameCount(), 1);
    EXPECT_EQ(logs.contains("VideoWriter", "No new video frames for 10 s: repeating the last frame"), !idleFrames);
    std::filesystem::remove_all(dir);
  }
}

TEST_F(ScreenRecorderTest, RankingKeepsTheAppsOrdinaryWindowsBestFirst) {
  auto noOwner = win(5, "Zoom Meeting");
  noOwner.owner.reset();
  auto ranked = ScreenRecorder::rankedWindows(
      {win(1, "Zoom", 800, 600), win(2, "Zoom Meeting", 800, 600), win(3, "Zoom Meeting", 900, 700, "other.app"),
       win(4, "Zoom Meeting", 900, 700, kZoom, true, 101), noOwner, win(2, "Duplicate id")},
      kZoom);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].window.id, 2u);
  EXPECT_EQ(ranked[0].window.title, "Zoom Meeting");
  EXPECT_EQ(ranked[0].confidence, C::meeting);
  EXPECT_EQ(ranked[1].confidence, C::likely);
}

TEST_F(ScreenRecorderTest, CandidatesTitlesAndAMissingDisplay) {
  display_->setWindows({win(1, std::nullopt, 1280.7, 720), win(2, "Zoom Meeting"), win(3, "Zoom", 900, 600),
                        win(4, "Chat", 800, 600, "us.zoom.xos.helper"), win(5, "Hidden call", 800, 600, kZoom, false)});
  display_->failThumbnail(3);
  auto recorder = ScreenRecorder::create(small(), display_);
  auto candidates = recorder->getCandidateWindows(kZoom);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].id, 2u);
  EXPECT_TRUE(candidates[0].thumbnail);
  EXPECT_EQ(candidates[1].id, 3u);
  EXPECT_FALSE(candidates[1].thumbnail);
  EXPECT_EQ(candidates[2].title, "Untitled");
  EXPECT_EQ(candidates[2].width, 1280);
  EXPECT_EQ(recorder->getMeetingWindowTitle(kZoom), "Zoom Meeting");
  EXPECT_EQ(recorder->windowTitles(kZoom), (std::vector<std::string>{"Zoom Meeting", "Zoom", "Chat", "Hidden call"}));
  display_->setDenied(true);
  try {
    recorder->getCandidateWindows(kZoom);
    FAIL();
  } catch (const RecorderError& e) {
    EXPECT_EQ(e.code(), RecorderErrorCode::permissionDenied);
  }
  EXPECT_FALSE(recorder->getMeetingWindowTitle(kZoom));
  EXPECT_TRUE(recorder->windowTitles(kZoom).empty());
  try {
    recorder->startRecording(kZoom, dir_, std::nullopt);
    FAIL();
  } catch (const RecorderError& e) {
    EXPECT_EQ(e.code(), RecorderErrorCode::permissionDenied);
  }
  EXPECT_FALSE(recorder->isCurrentlyRecording());
}

TEST_F(ScreenRecorderTest, RecordsTheFoundWindowAndDescribesTheMovie) {
  display_->setWindows({win(1, "Zoom"), win(2, "Zoom Meeting")});
  auto recorder = ScreenRecorder::create(small(), display_);
  EXPECT_THROW(recorder->startRecording("no.such.app", dir_, std::nullopt), RecorderError);
  auto url = recorder->startRecording(kZoom, dir_, std::string("../Weekly sync"));
  EXPECT_EQ(url.parent_path(), dir_);
  EXPECT_EQ(url.filename(), "Weekly sync_video.mov");
  EXPECT_EQ(recorder->capturedWindowID(), 2u);
  EXPECT_EQ(recorder->capturedConfidence(), C::meeting);
  EXPECT_THROW(recorder->startRecording(kZoom, dir_, std::nullopt), RecorderError);
  for (int i = 0; i < 10; ++i) {
    display_->deliver(frame());
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  auto metadata = recorder->stopRecording();
  EXPECT_EQ(metadata.frameCount, 10);
  EXPECT_EQ(metadata.width, 64);
  EXPECT_EQ(metadata.frameRate, 30.0);
  EXPECT_GT(metadata.fileSize, 0);
  EXPECT_TRUE(metadata.mediaTimelineOrigin);
  EXPECT_EQ(display_->streamsRunning(), 0);
  EXPECT_EQ(display_->deliver(frame()), 0);
  EXPECT_FALSE(recorder->isCurrentlyRecording());
  EXPECT_THROW(recorder->stopRecording(), RecorderError);
  // Without a base name the movie carries the start time.
  display_->setWindows({win(2, "Zoom Meeting")});
  auto second = recorder->startRecordingWindow(2, kZoom, dir_, std::nullopt);
  EXPECT_EQ(second.filename().string().rfind("Recording_", 0), 0u);
  auto empty = recorder->stopRecording();
  EXPECT_EQ(empty.frameCount, 0);
  EXPECT_FALSE(empty.mediaTimelineOrigin);
}

TEST_F(ScreenRecorderTest, FollowerMovesToABetterWindowPausesAndResumes) {
  display_->setWindows({win(1, "Zoom")});
  auto recorder = ScreenRecorder::create(small(), display_);
  recorder->startRecording(kZoom, dir_, std::nullopt);
  EXPECT_EQ(recorder->capturedConfidence(), C::likely);
  // A meeting window opens: moved there with the running stream.
  display_->setWindows({win(1, "Zoom"), win(2, "Zoom Meeting", 400, 300)});
  recorder->refollowNow();
  EXPECT_EQ(recorder->capturedWindowID(), 2u);
  EXPECT_EQ(recorder->capturedConfidence(), C::meeting);
  EXPECT_EQ(display_->runningWindowIds(), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(display_->streamsMade(), 1);
  // It closes and only a window that is no call is left: paused.
  display_->setWindows({win(3, "Preferences chat", 800, 600), win(4, "Acme", 800, 600)});
  recorder->refollowNow();
  EXPECT_FALSE(recorder->capturedWindowID());
  recorder->waitForPendingEvents();
  EXPECT_EQ(display_->streamsRunning(), 0);
  // A call window comes back: a new stream feeds the same output.
  display_->setWindows({win(4, "Acme"), win(5, "Zoom Meeting")});
  recorder->refollowNow();
  EXPECT_EQ(recorder->capturedWindowID(), 5u);
  EXPECT_EQ(display_->outputsAttached(), 1);
  EXPECT_EQ(display_->deliver(frame()), 1);
  recorder->stopRecording();
}

TEST_F(ScreenRecorderTest, AWindowTheUserChoseIsKeptWhileItExists) {
  display_->setWindows({win(1, "Zoom"), win(2, "Zoom Meeting", 1280, 720)});
  auto recorder = ScreenRecorder::create(small(), display_);
  recorder->startRecordingWindow(1, kZoom, dir_, std::nullopt);
  recorder->refollowNow();
  EXPECT_EQ(recorder->capturedWindowID(), 1u);
  // Minimised: it still exists.
  display_->setWindows({win(1, "Zoom", 800, 600, kZoom, false), win(2, "Zoom Meeting", 1280, 720)});
  recorder->refollowNow();
  EXPECT_EQ(recorder->capturedWindowID(), 1u);
  // Closed: the meeting window takes its place.
  display_->setWindows({win(2, "Zoom Meeting", 1280, 720)});
  recorder->refollowNow();
  EXPECT_EQ(recorder->capturedWindowID(), 2u);
  recorder->stopRecording();
}

TEST_F(ScreenRecorderTest, FailedMoveRebuildsTheStreamAndAStoppedStreamRecovers) {
  display_->setWindows({win(1, "Zoom")});
  auto recorder = ScreenRecorder::create(small(), display_);
  recorder->startRecording(kZoom, dir_, std::nullopt);
  display_->setWindows({win(1, "Zoom"), win(2, "Zoom Meeting")});
  display_->failNextUpdate();
  recorder->refollowNow();
  EXPECT_EQ(recorder->capturedWindowID(), 2u);
  EXPECT_EQ(display_->streamsMade(), 2);
  EXPECT_EQ(display_->streamsRunning(), 1);
  // The display stops the stream under the recording: capture resumes on the meeting window.
  display_->stopStreams("window gone");
  recorder->waitForPendingEvents();
  EXPECT_EQ(recorder->capturedWindowID(), 2u);
  EXPECT_EQ(display_->streamsMade(), 3);
  EXPECT_EQ(display_->outputsAttached(), 1);
  // A rebuild that fails keeps the old window's name and no stream runs twice.
  display_->setWindows({win(3, "Zoom Meeting", 1920, 1080)});
  display_->failNextUpdate();
  display_->failNextStart();
  recorder->refollowNow();
  EXPECT_EQ(recorder->capturedWindowID(), 2u);
  EXPECT_LE(display_->outputsAttached(), 1);
  recorder->stopRecording();
}

TEST_F(ScreenRecorderTest, ConcurrentPassesNeverFeedOneOutputFromTwoStreams) {
  display_->setWindows({win(1, "Zoom")});
  auto recorder = ScreenRecorder::create(small(), display_);
  recorder->startRecording(kZoom, dir_, std::nullopt);
  for (int round = 0; round < 20; ++round) {
    display_->setWindows({win(10 + round, "Zoom Meeting")});
    display_->stopStreams("gone");
    std::thread a([&] { recorder->refollowNow(); });
    std::thread b([&] { recorder->refollowNow(); });
    a.join();
    b.join();
    recorder->waitForPendingEvents();
    recorder->refollowNow();
    EXPECT_LE(display_->outputsAttached(), 1) << round;
  }
  recorder->stopRecording();
  EXPECT_EQ(display_->streamsRunning(), 0);
}

TEST_F(ScreenRecorderTest, TheMoviesStartAndAStoppedStreamReachTheOwnerOnItsStrand) {
  using Kind = ScreenRecorder::Event::Kind;
  testsupport::EventConsumer owner;
  display_->setWindows({win(2, "Zoom Meeting")});
  auto recorder = ScreenRecorder::create(small(), display_);
  auto events = recorder->events();
  auto url = recorder->startRecording(kZoom, dir_, std::string("Events"));
  auto first = frame();
  display_->deliver(first);
  display_->deliver(frame());
  auto started = owner.next(*events);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->first.kind, Kind::videoTimelineStarted);
  EXPECT_EQ(started->first.outputURL, url);
  EXPECT_EQ(started->first.videoOrigin, (platform::MediaTime{first.hostTimeNanoseconds, 1'000'000'000}));
  EXPECT_TRUE(started->second);
  display_->stopStreams("The display closed.");
  auto stopped = owner.next(*events);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->first.kind, Kind::windowStreamStopped);
  EXPECT_EQ(stopped->first.reason, "The display closed.");
  EXPECT_EQ(stopped->first.outputURL, url);
  EXPECT_TRUE(stopped->second);
  auto metadata = recorder->stopRecording();
  EXPECT_EQ(metadata.frameCount, 2);
  EXPECT_EQ(metadata.mediaTimelineOrigin, started->first.videoOrigin);
  EXPECT_EQ(events->tryReceive().has_value(), false);  // once per movie, not per frame
}

}  // namespace
