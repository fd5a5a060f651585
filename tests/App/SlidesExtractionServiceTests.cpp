// The slides extraction service on a scripted video: one extraction at a time, merged repeats,
// captions and key details after a stored result, forgetting, waiting, and the sweep at start.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "UI/LiveSlidesExtractionService.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "Platform/RecordingFiles.h"
#include "support/Eventually.h"
#include "support/MainLoop.h"
#include "support/ScriptedSlideVideo.h"
#include "support/TempFolder.h"

namespace murmory::ui {
namespace {

namespace fs = std::filesystem;
using murmory::testing::ScriptedSlideVideo;

class SlidesExtractionServiceTest : public ::testing::Test {
 protected:
  SlidesExtractionServiceTest() : database(std::make_shared<db::DatabaseManager>(folder / "murmory.db")) {
    fs::create_directories(recordings);
    video->durationMs = 60000;
    video->slideAt = [](std::int64_t ms) { return static_cast<int>(ms / 20000) + 1; };
    auto configuration = ai::SlidesConfiguration::standard;
    job = std::make_shared<ai::SlideExtractionJob>(
        configuration, ai::ScreenCaptureConfiguration::standard(), database,
        ai::SlideImageStore(folder / "Murmory" / "Slides", configuration), std::nullopt,
        std::make_shared<murmory::testing::ScriptedSampler>(video), std::make_shared<murmory::testing::ScriptedRecognizer>(),
        std::make_shared<murmory::testing::ScriptedInspector>(), std::make_shared<murmory::testing::ScriptedRectangleDetector>());
  }

  std::int64_t addRecording(const fs::path& audio) {
    return database->saveRecording("Review", platform::Date(std::chrono::seconds(1'700'000'000)), 60.0, audio, 1000,
                                   std::string("zoom.us"), std::nullopt, 0.0, false);
  }

  std::shared_ptr<LiveSlidesExtractionService> service(bool aiEnabled = true) {
    LiveSlidesExtractionService::Dependencies d;
    d.executor = platform::mainContext().get_executor();
    d.database = database;
    d.job = job;
    d.recordingsFolder = recordings;
    d.labelScreenCaptures = [this](std::int64_t id) -> asio::awaitable<std::int64_t> {
      events.push_back("label " + std::to_string(id));
      co_return 0;
    };
    d.aiEnabled = [aiEnabled] { return aiEnabled; };
    d.extractionStored = [this](std::int64_t id) { events.push_back("stored " + std::to_string(id)); };
    return LiveSlidesExtractionService::make(std::move(d));
  }

  // Returns once the main loop, where the service's strand runs, has run everything queued on it
  // before this call.
  static void mainLoopTurns() {
    std::atomic<bool> reached{false};
    asio::post(platform::mainContext(), [&] { reached = true; });
    ASSERT_TRUE(murmory::testing::runMainUntil([&] { return reached.load(); }));
  }

  // Runs a blocking port call on its own thread while the main loop turns, for as long as the call
  // takes: an extraction on a loaded machine can take many seconds, and the call needs the loop.
  template <class F>
  void blocking(F call) {
    std::atomic<bool> done{false};
    std::jthread caller([&] {
      call();
      done = true;
    });
    ASSERT_TRUE(murmory::testing::runMainUntil([&] { return done.load(); }, std::chrono::minutes(2)));
  }

  void waitFor(const std::shared_ptr<LiveSlidesExtractionService>& s, std::int64_t id) {
    blocking([&] { s->waitForSlideExtraction(id, {}); });
  }

  murmory::testing::TempFolder folder;
  fs::path recordings = folder / "Recordings";
  std::shared_ptr<db::DatabaseManager> database;
  std::shared_ptr<ScriptedSlideVideo> video = std::make_shared<ScriptedSlideVideo>();
  std::shared_ptr<ai::SlideExtractionJob> job;
  std::vector<std::string> events;
};

TEST_F(SlidesExtractionServiceTest, NothingRunsBeforeTheStartSweepAndRepeatsMerge) {
  const auto id = addRecording(recordings / "a.m4a");
  // Left overs: a deleted recording's folder and a staging folder.
  fs::create_directories(job->imageStore.rootDirectory / "999");
  fs::create_directories(job->imageStore.rootDirectory / (std::to_string(id) + ".incoming-X"));
  auto s = service();
  s->extract(id, false);
  s->extract(id, false);
  mainLoopTurns();
  EXPECT_EQ(video->framesAsked.load(), 0) << "waits for the start";
  s->start();
  EXPECT_FALSE(fs::exists(job->imageStore.rootDirectory / "999"));
  EXPECT_FALSE(fs::exists(job->imageStore.rootDirectory / (std::to_string(id) + ".incoming-X")));
  waitFor(s, id);
  EXPECT_EQ(database->slides(id).size(), 3u);
  EXPECT_EQ(events, (std::vector<std::string>{"label " + std::to_string(id), "stored " + std::to_string(id)}));
  EXPECT_EQ(video->framesAsked.load(), 30 + 3 + 3) << "one extraction";

  // Current now: an unforced request reads nothing; a forced one extracts again.
  events.clear();
  s->extract(id, false);
  waitFor(s, id);
  EXPECT_TRUE(events.empty());
  s->extract(id, true);
  waitFor(s, id);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(SlidesExtractionServiceTest, WithAIOffKeyDetailsFollowWithoutCaptions) {
  const auto id = addRecording(recordings / "a.m4a");
  auto s = service(false);
  s->start();
  s->extract(id, false);
  waitFor(s, id);
  EXPECT_EQ(events, (std::vector<std::string>{"stored " + std::to_string(id)}));
}

TEST_F(SlidesExtractionServiceTest, AVideoOutsideTheRecordingsFolderIsNotRead) {
  const auto id = addRecording(folder / "elsewhere" / "a.m4a");
  auto s = service();
  s->start();
  s->extract(id, false);
  waitFor(s, id);
  EXPECT_EQ(video->framesAsked.load(), 0);
  EXPECT_FALSE(database->slideExtractionState(id));
  EXPECT_EQ(LiveSlidesExtractionService::videoFile(recordings / ".." / "x.m4a", recordings), std::nullopt);
  EXPECT_EQ(LiveSlidesExtractionService::videoFile(recordings / "x.m4a", recordings),
            platform::recordingVideoFile(recordings / "x.m4a"));
}

TEST_F(SlidesExtractionServiceTest, ForgetCancelsTheRunningExtractionAndDeletesBothFolders) {
  const auto id = addRecording(recordings / "a.m4a");
  auto s = service();
  s->start();
  s->extract(id, false);
  waitFor(s, id);
  ASSERT_TRUE(fs::exists(job->imageStore.folder(id)));

  std::atomic<bool> inside{false};
  video->onFrame = [&](std::int64_t) {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  s->extract(id, true);
  ASSERT_TRUE(murmory::testing::runMainUntil([&] { return inside.load(); }));
  blocking([&] { s->forget(id); });
  EXPECT_FALSE(fs::exists(job->imageStore.folder(id)));
  EXPECT_FALSE(fs::exists(job->screenImageStore.folder(id)));
  EXPECT_LT(video->framesAsked.load(), 2 * 36) << "the forced run was cut short";
  waitFor(s, id);
}

TEST_F(SlidesExtractionServiceTest, CaptionsForTheNewestRecordingsWithFeaturedScreensWithoutOne) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 7; ++i) {
    ids.push_back(addRecording(recordings / ("r" + std::to_string(i) + ".m4a")));
    db::ScreenCaptureRecord screen;
    screen.ordinal = 1;
    screen.imageFile = "screen-1.png";
    screen.ocrText = "console";
    screen.featured = i != 5;                                   // recording 5: nothing featured
    if (i == 6) screen.label = "Console with commands";       // recording 6: captioned already
    ASSERT_TRUE(database->replaceSlides(ids.back(), db::SlideExtractionState{}, {}, {screen}));
  }
  auto s = service();
  blocking([&] { s->labelNewest(3); });
  ASSERT_TRUE(murmory::testing::runMainUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events, (std::vector<std::string>{"label " + std::to_string(ids[4]), "label " + std::to_string(ids[3]),
                                              "label " + std::to_string(ids[2])}));
  events.clear();
  blocking([&] { s->rerankAndLabel(ids[0]); });
  ASSERT_TRUE(murmory::testing::runMainUntil([&] { return events.size() == 1; }));
  EXPECT_EQ(events[0], "label " + std::to_string(ids[0]));
  events.clear();
  auto off = service(false);
  blocking([&] { off->labelNewest(5); });
  mainLoopTurns();
  EXPECT_TRUE(events.empty()) << "no captions with AI off";
}

TEST_F(SlidesExtractionServiceTest, WaitingEndsOnStopWhenWorkCannotRun) {
  const auto id = addRecording(recordings / "a.m4a");
  auto s = service();
  s->extract(id, false);  // not started: it stays queued
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::atomic<pid_t> thread{0};
  std::jthread waiter([&] {
    thread = ::gettid();
    s->waitForSlideExtraction(id, stop.get_token());
    done = true;
  });
  // The waiter is asleep inside the wait, not on its way out of it.
  auto asleep = [&] {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread.load()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return thread.load() != 0 && close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'S';
  };
  ASSERT_TRUE(murmory::testing::eventually(asleep));
  EXPECT_FALSE(done);
  stop.request_stop();
  waiter.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace murmory::ui
