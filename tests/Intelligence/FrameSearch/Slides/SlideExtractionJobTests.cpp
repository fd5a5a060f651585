// The extraction job end to end on a scripted video and recognizer, with a real database and
// picture folders in a temporary folder.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "Intelligence/FrameSearch/Slides/SlideExtractionJob.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <set>

#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/ScriptedSlideVideo.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using Manager = db::DatabaseManager;
using murmory::testing::ScriptedSlideVideo;

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code error;
  for (const auto& e : fs::directory_iterator(folder, error)) out.insert(e.path().filename().string());
  return out;
}

// Finds no rectangle: only the grey maps place the slides.
class NoSlideRectangleDetector final : public SlideRectangleDetecting {
 public:
  std::vector<cv::Rect2d> rectangles(const cv::Mat&) const override { return {}; }
};

class SlideExtractionJobTest : public ::testing::Test {
 public:
  SlideExtractionJobTest() : database(std::make_shared<Manager>(folder / "murmory.db")) {
    configuration.ocrRetry = {3, 0.001, 0.002};
    video->durationMs = 60000;
    // Three slides of 20 s each.
    video->slideAt = [](std::int64_t ms) { return static_cast<int>(ms / 20000) + 1; };
  }

  std::int64_t addRecording() {
    return database->saveRecording("Review", platform::Date(std::chrono::seconds(1'700'000'000)), 60.0,
                                   folder / "a.m4a", 1000, std::string("zoom.us"), std::nullopt, 0.0, false);
  }

  SlideExtractionJob job() {
    return SlideExtractionJob(configuration, ScreenCaptureConfiguration::standard(), database,
                              SlideImageStore(folder / "Murmory" / "Slides", configuration), std::nullopt,
                              std::make_shared<murmory::testing::ScriptedSampler>(video), recognizer, inspector,
                              detector,
                              [this](const std::string& line) { trace.push_back(line); });
  }

  // The outcome, or the code of the SlideExtractionError it failed with.
  std::variant<SlideExtractionOutcome, std::string> run(std::int64_t id, bool force = false,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::variant<SlideExtractionOutcome, std::string> result;
    const auto theJob = job();
    murmory::testing::runOnMain(
        [&]() -> asio::awaitable<void> {
          try {
            auto running = theJob.run(id, folder / "video.mp4", force);
            result = co_await std::move(running);
          } catch (const SlideExtractionError& e) {
            result = e.code();
          }
        },
        limit);
    return result;
  }

  fs::path slidesRoot() { return folder / "Murmory" / "Slides"; }
  fs::path screensRoot() { return folder / "Murmory" / "Screens"; }

  murmory::testing::TempFolder folder;
  std::shared_ptr<Manager> database;
  SlidesConfiguration configuration = SlidesConfiguration::standard;
  std::shared_ptr<ScriptedSlideVideo> video = std::make_shared<ScriptedSlideVideo>();
  std::shared_ptr<murmory::testing::ScriptedRecognizer> recognizer =
      std::make_shared<murmory::testing::ScriptedRecognizer>();
  std::shared_ptr<murmory::testing::ScriptedInspector> inspector = std::make_shared<murmory::testing::ScriptedInspector>();
  std::vector<std::string> trace;
  std::shared_ptr<const SlideRectangleDetecting> detector = std::make_shared<murmory::testing::ScriptedRectangleDetector>();
};

using Outcome = SlideExtractionOutcome;

TEST_F(SlideExtractionJobTest, ADeckBecomesOneRecordAndPictureASlideAndIsThenUpToDate) {
  const auto id = addRecording();
  murmory::testing::LogCapture logs;
  ASSERT_EQ(run(id), (std::variant<Outcome, std::string>(Outcome::extracted(3))));
  const auto slides = database->slides(id);
  ASSERT_EQ(slides.size(), 3u);
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(slides[n].ordinal(), n + 1);
    EXPECT_EQ(slides[n].imageFile(), "slide-" + std::to_string(n + 1) + ".png");
    EXPECT_EQ(slides[n].title(), "Slide " + std::to_string(n + 1) + ": " + murmory::testing::ScriptedRecognizer::topic(n + 1));
    EXPECT_EQ(slides[n].firstTimeMs(), n * 20000 + 7);
  }
  EXPECT_EQ(namesIn(slidesRoot() / std::to_string(id)),
            (std::set<std::string>{"slide-1.png", "slide-2.png", "slide-3.png"}));
  EXPECT_EQ(namesIn(slidesRoot()), (std::set<std::string>{std::to_string(id)})) << "no staging or journal left";
  const auto state = database->slideExtractionState(id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, db::SlideExtractionPhase::ready);
  EXPECT_EQ(state->kind, "slides");
  EXPECT_EQ(state->pipelineVersion, 10);
  EXPECT_EQ(state->videoSize, 1000);
  EXPECT_TRUE(logs.contains("Slides", "Slides: recording " + std::to_string(id) + " sampled 30 frames (0 failed to decode)"));
  EXPECT_TRUE(logs.contains("Slides", "Slides: recording " + std::to_string(id) + " has 1 shared-screen runs"));
  // OCR once a state.
  EXPECT_EQ(recognizer->calls.load(), 3);

  const int asked = video->framesAsked;
  EXPECT_EQ(run(id), (std::variant<Outcome, std::string>(Outcome::upToDate(3))));
  EXPECT_EQ(video->framesAsked.load(), asked) << "nothing read for an unchanged video";
  inspector->answer.identity.modificationTime += 0.0005;
  EXPECT_EQ(run(id), (std::variant<Outcome, std::string>(Outcome::upToDate(3))));
  inspector->answer.identity.modificationTime += 0.002;
  EXPECT_EQ(run(id), (std::variant<Outcome, std::string>(Outcome::extracted(3))));
  EXPECT_EQ(run(id, true), (std::variant<Outcome, std::string>(Outcome::extracted(3)))) << "forced";
}

TEST_F(SlideExtractionJobTest, AVideoThatIsNotAFinishedLocalFileTouchesNothingEvenForced) {
  const auto id = addRecording();
  inspector->answer.kind = VideoFileState::Kind::muxPending;
  EXPECT_EQ(run(id, true), (std::variant<Outcome, std::string>(Outcome::videoNotAvailable())));
  EXPECT_EQ(video->framesAsked.load(), 0);
  EXPECT_FALSE(database->slideExtractionState(id));
}

TEST_F(SlideExtractionJobTest, FailuresAreRecordedAndKeepTheEarlierSlides) {
  const auto id = addRecording();
  ASSERT_EQ(run(id), (std::variant<Outcome, std::string>(Outcome::extracted(3))));
  struct Case {
    const char* name;
    std::function<void(SlideExtractionJobTest&)> arrange;
    std::string code;
  } cases[] = {
      {"not a video", [](SlideExtractionJobTest& t) { t.video->openFails = true; }, "unreadableVideo"},
      {"no frame decodes", [](SlideExtractionJobTest& t) { t.video->fails = [](std::int64_t) { return true; }; },
       "unreadableVideo"},
      {"no length and no frame",
       [](SlideExtractionJobTest& t) {
         t.video->durationMs = 0;
         t.video->fails = [](std::int64_t) { return true; };
       },
       "unreadableVideo"},
      {"text unreadable",
       [](SlideExtractionJobTest& t) { t.recognizer->failures.assign(1, std::make_exception_ptr(std::runtime_error("x"))); },
       "unreadableText"},
      {"text unreadable after the retries",
       [](SlideExtractionJobTest& t) {
         t.recognizer->failures.assign(3, std::make_exception_ptr(FrameTextRecognitionError("busy")));
       },
       "unreadableText"},
  };
  for (const auto& c : cases) {
    video = std::make_shared<ScriptedSlideVideo>();
    video->durationMs = 60000;
    video->slideAt = [](std::int64_t ms) { return static_cast<int>(ms / 20000) + 1; };
    recognizer = std::make_shared<murmory::testing::ScriptedRecognizer>();
    c.arrange(*this);
    inspector->answer.identity.size += 1;  // a changed video
    EXPECT_EQ(run(id), (std::variant<Outcome, std::string>(c.code))) << c.name;
    const auto state = database->slideExtractionState(id);
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(state->phase, db::SlideExtractionPhase::failed) << c.name;
    EXPECT_EQ(state->lastError, c.code) << c.name;
    EXPECT_EQ(state->slideCount, 3) << c.name;
    EXPECT_EQ(database->slides(id).size(), 3u) << c.name;
    EXPECT_EQ(namesIn(slidesRoot() / std::to_string(id)).size(), 3u) << c.name;
    EXPECT_EQ(namesIn(slidesRoot()).size(), 1u) << c.name << ": staging discarded";
  }
  // A failed state is never current: the next run extracts again.
  video = std::make_shared<ScriptedSlideVideo>();
  video->durationMs = 60000;
  video->slideAt = [](std::int64_t ms) { return static_cast<int>(ms / 20000) + 1; };
  recognizer = std::make_shared<murmory::testing::ScriptedRecognizer>();
  EXPECT_EQ(run(id), (std::variant<Outcome, std::string>(Outcome::extracted(3))));
}

TEST_F(SlideExtractionJobTest, RecognitionErrorsAreRetriedAndLogged) {
  const auto id = addRecording();
  recognizer->failures.assign(2, std::make_exception_ptr(FrameTextRecognitionError("busy")));
  murmory::testing::LogCapture logs;
  EXPECT_EQ(run(id), (std::variant<Outcome, std::string>(Outcome::extracted(3))));
  const auto prefix = "Slides: recording " + std::to_string(id) + " text read failed (try ";
  EXPECT_TRUE(logs.contains("Slides", prefix + "1 of 3): " + SlideExtractionJob::code(std::make_exception_ptr(FrameTextRecognitionError("busy")))));
  int failures = 0;
  for (const auto& m : logs.messages("Slides")) failures += m.starts_with(prefix);
  EXPECT_EQ(failures, 2);
}

TEST_F(SlideExtractionJobTest, EmptyResultsAndDecodeFailures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSlideVideo&)> arrange;
    Outcome outcome;
    int framesAsked;
  } cases[] = {
      {"a single frame without a length",
       [](ScriptedSlideVideo& v) { v.durationMs = 0; }, Outcome::noSlides(SharedContentKind::none, 0), 1},
      {"nothing shared", [](ScriptedSlideVideo& v) { v.slideAt = [](std::int64_t) { return 0; }; },
       Outcome::noSlides(SharedContentKind::none, 0), 30},
      {"the first two frames fail", [](ScriptedSlideVideo& v) { v.fails = [](std::int64_t ms) { return ms < 4000; }; },
       Outcome::extracted(3), 30},
      {"one slide only", [](ScriptedSlideVideo& v) { v.slideAt = [](std::int64_t) { return 5; }; },
       Outcome::noSlides(SharedContentKind::document, 1.0), 30},  // a one-thing chain seen in no deck
  };
  for (const auto& c : cases) {
    const auto id = addRecording();
    video = std::make_shared<ScriptedSlideVideo>();
    video->durationMs = 60000;
    video->slideAt = [](std::int64_t ms) { return static_cast<int>(ms / 20000) + 1; };
    c.arrange(*video);
    // An earlier result that an empty one replaces.
    fs::create_directories(slidesRoot() / std::to_string(id));
    const auto result = run(id);
    ASSERT_TRUE(std::holds_alternative<Outcome>(result)) << c.name << ": " << std::get<std::string>(result);
    const auto outcome = std::get<Outcome>(result);
    EXPECT_EQ(outcome.which, c.outcome.which) << c.name;
    EXPECT_EQ(outcome.slideCount, c.outcome.slideCount) << c.name;
    EXPECT_EQ(outcome.kind, c.outcome.kind) << c.name;
    EXPECT_NEAR(outcome.confidence, c.outcome.confidence, 1e-9) << c.name;
    EXPECT_EQ(video->framesAsked.load() >= c.framesAsked, true) << c.name;
    if (outcome.which == Outcome::Case::noSlides) {
      EXPECT_TRUE(namesIn(slidesRoot() / std::to_string(id)).empty()) << c.name;
      const auto state = database->slideExtractionState(id);
      ASSERT_TRUE(state) << c.name;
      EXPECT_EQ(state->kind, std::string(rawValue(c.outcome.kind))) << c.name;
    }
  }
}

TEST_F(SlideExtractionJobTest, OtherSharedTextBecomesRankedKeyScreensWithPictures) {
  const auto id = addRecording();
  video->slideAt = [](std::int64_t ms) { return ms < 30000 ? 41 : 42; };
  const auto result = run(id);
  ASSERT_TRUE(std::holds_alternative<Outcome>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<Outcome>(result).which, Outcome::Case::noSlides);
  EXPECT_TRUE(database->slides(id).empty());
  const auto screens = database->screenCaptures(id);
  ASSERT_FALSE(screens.empty());
  for (std::size_t i = 0; i < screens.size(); ++i) {
    EXPECT_EQ(screens[i].ordinal(), static_cast<int>(i) + 1);
    EXPECT_EQ(screens[i].imageFile(), "screen-" + std::to_string(i + 1) + ".png");
    EXPECT_TRUE(fs::exists(screensRoot() / std::to_string(id) / screens[i].imageFile()));
  }
  EXPECT_EQ(screens[0].kind(), "code");
  EXPECT_NE(screens[0].ocrText().find("kubectl get pods"), std::string::npos);
  EXPECT_EQ(namesIn(screensRoot()), (std::set<std::string>{std::to_string(id)}));
  EXPECT_TRUE(namesIn(slidesRoot() / std::to_string(id)).empty()) << "no slide pictures";
  bool traced = false;
  for (const auto& line : trace) traced = traced || line.starts_with("screen 1 00:00 ");
  EXPECT_TRUE(traced);
}

TEST_F(SlideExtractionJobTest, StretchesOfNeighbouringRunsChainIntoOneDeckAcrossShortGaps) {
  // Slide 1 in one place for 20 s, black frames, then slide 2 in another place of the same shape:
  // each run shows one thing only, so only chained are they a deck.
  detector = std::make_shared<NoSlideRectangleDetector>();
  for (const auto& [gapSamples, deck] : std::vector<std::pair<int, bool>>{{5, true}, {6, false}}) {
    const auto id = addRecording();
    video = std::make_shared<ScriptedSlideVideo>();
    const std::int64_t gapEnd = 20000 + gapSamples * 2000;
    video->durationMs = gapEnd + 20000;
    video->slideAt = [gapEnd](std::int64_t ms) { return ms < 20000 ? 1 : ms < gapEnd ? -1 : 2; };
    // Whole cells of the 96 x 54 map, both 12:7.
    video->width = 960;
    video->height = 540;
    video->areaAt = [](std::int64_t ms) {
      return ms < 20000 ? cv::Rect2d(120 / 960.0, 60 / 540.0, 720 / 960.0, 420 / 540.0)
                        : cv::Rect2d(180 / 960.0, 90 / 540.0, 600 / 960.0, 350 / 540.0);
    };
    trace.clear();
    const auto result = run(id);
    ASSERT_TRUE(std::holds_alternative<Outcome>(result)) << std::get<std::string>(result);
    EXPECT_EQ(std::get<Outcome>(result).which, deck ? Outcome::Case::extracted : Outcome::Case::noSlides) << gapSamples;
    EXPECT_EQ(database->slides(id).size(), deck ? 2u : 0u) << gapSamples;
    int runs = 0;
    for (const auto& line : trace) runs += line.starts_with("run ");
    EXPECT_EQ(runs, 2) << gapSamples;
  }
}

TEST_F(SlideExtractionJobTest, ARecordingDeletedMeanwhileIsGone) {
  const auto id = addRecording();
  video->onFrame = [this, id](std::int64_t ms) {
    if (ms == 58000) database->deleteRecording(id);
  };
  EXPECT_EQ(run(id), (std::variant<Outcome, std::string>(Outcome::recordingGone())));
  EXPECT_FALSE(fs::exists(slidesRoot() / std::to_string(id)));
  EXPECT_EQ(namesIn(slidesRoot()).size(), 0u);
}

TEST_F(SlideExtractionJobTest, CancellationKeepsTheEarlierResultExactly) {
  const auto id = addRecording();
  ASSERT_EQ(run(id, true), (std::variant<Outcome, std::string>(Outcome::extracted(3))));
  const auto before = database->slideExtractionState(id);
  for (const bool duringReading : {false, true}) {
    video = std::make_shared<ScriptedSlideVideo>();
    video->durationMs = 60000;
    video->slideAt = [](std::int64_t ms) { return static_cast<int>(ms / 20000) + 1; };
    std::atomic<bool> cancelled{false};
    platform::Task task;
    const int cancelAt = duringReading ? 31 : 10;
    video->onFrame = [&](std::int64_t) {
      if (video->framesAsked == cancelAt) {
        cancelled = true;  // first: the cancel can end the job before this thread goes on
        task.cancel();
      }
    };
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    const auto theJob = job();
    task = platform::Task::spawn(
        platform::mainContext().get_executor(),
        [&]() -> asio::awaitable<void> {
          auto running = theJob.run(id, folder / "video.mp4", true);
          co_await std::move(running);
        },
        [&](std::exception_ptr e) {
          failure = e;
          done = true;
        });
    murmory::testing::runMainUntil([&] { return done.load(); });
    ASSERT_TRUE(done) << duringReading;
    EXPECT_TRUE(cancelled) << duringReading;
    ASSERT_TRUE(failure) << duringReading;
    EXPECT_THROW(std::rethrow_exception(failure), platform::ConcurrencyError) << duringReading;
    EXPECT_EQ(database->slideExtractionState(id), before) << duringReading;
    EXPECT_EQ(database->slides(id).size(), 3u) << duringReading;
    EXPECT_EQ(namesIn(slidesRoot()), (std::set<std::string>{std::to_string(id)})) << duringReading;
    EXPECT_EQ(namesIn(slidesRoot() / std::to_string(id)).size(), 3u) << duringReading;
  }
}

std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST_F(SlideExtractionJobTest, ThreeHoursOfSamplesKeepNoFrame) {
  // 5,400 samples of 960x540 frames: kept frames would take 8 GB, kept maps some 28 MB.
  const auto id = addRecording();
  video->durationMs = 5400 * 2000;
  video->width = 960;
  video->height = 540;
  video->slideAt = [](std::int64_t ms) { return static_cast<int>(ms / 600000) + 1; };
  // Growth is measured from the hundredth sample on: by then the worker threads, their allocator
  // arenas and the first maps exist, whose size depends on the machine's cores and load, not on how
  // many samples the run reads.
  std::int64_t warm = 0;
  std::int64_t peak = 0;
  std::int64_t frames = 0;
  video->onFrame = [&](std::int64_t) {
    const auto now = residentBytes();
    if (++frames == 100) warm = now;
    peak = std::max(peak, now);
  };
  // Three hours of samples take seconds on a quiet machine and more under a full parallel suite.
  const auto result = run(id, false, std::chrono::minutes(2));
  ASSERT_TRUE(std::holds_alternative<Outcome>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<Outcome>(result).which, Outcome::Case::extracted);
  EXPECT_EQ(video->framesAsked.load() >= 5400, true);
  ASSERT_GT(warm, 0);
  EXPECT_LT(peak - warm, 200ll << 20);
}

TEST(SlideExtractionJobValuesTest, ErrorsCodesAndTexts) {
  EXPECT_STREQ(SlideExtractionError::unreadableVideo().what(), "The video couldn't be read.");
  EXPECT_STREQ(SlideExtractionError::unreadableText().what(), "The text on the slides couldn't be read.");
  EXPECT_STREQ(SlideExtractionError::imageWriteFailed().what(), "The slide pictures couldn't be saved.");
  EXPECT_STREQ(SlideExtractionError("sqlite 5").what(), "Slides couldn't be found in this recording.");
  EXPECT_EQ(SlideExtractionJob::code(std::make_exception_ptr(SlideExtractionError::unreadableText())), "unreadableText");
  EXPECT_EQ(SlideExtractionJob::code(std::make_exception_ptr(std::system_error(5, std::generic_category()))),
            "std::system_error 5");
  EXPECT_EQ(SlideExtractionJob::describe({0.1, 0.25, 0.5, 0.5}), "(0.100,0.250 0.500x0.500)");
  EXPECT_EQ(SlideExtractionJob::clock(3725400), "62:05");
  EXPECT_EQ(Outcome::extracted(12).description(), "extracted(slideCount: 12)");
}

TEST(SlideExtractionJobValuesTest, LiveJobUsesTheConfiguredQualityForBothStores) {
  auto configuration = SlidesConfiguration::standard;
  configuration.imageQuality = 0.6;
  const auto job = SlideExtractionJob::live(nullptr, configuration);
  EXPECT_EQ(job.imageStore.quality, 0.6);
  EXPECT_EQ(job.screenImageStore.quality, 0.6);
  EXPECT_EQ(job.screenImageStore.rootDirectory, job.imageStore.rootDirectory.parent_path() / "Screens");
}

}  // namespace
}  // namespace murmory::ai
