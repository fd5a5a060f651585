// The visual-only pass and the job's run: vectors added to a finished text index, the index staying
// ready whatever happens, and task cancellation turned into a stop.
#include <gtest/gtest.h>

#include <limits>

#include "FrameIndexJobTestSupport.h"
#include "support/Eventually.h"

namespace murmory::ai::testing {
namespace {

using Phase = db::FrameIndexPhase;
using Outcome = FrameIndexJobOutcome;

class VisualOnlyPassTest : public FrameIndexJobTest {
 public:
  // A ready text index of `count` frames with distinct greys, as a full pass without a model leaves it.
  void textIndex(int count) {
    std::vector<int> greys;
    for (int i = 0; i < count; ++i) greys.push_back(10 + 24 * i);
    video(greys);
    embedder.reset();
    ASSERT_EQ(run(), Outcome::completed(count, std::nullopt));
    embedder = std::make_shared<ScriptedEmbedder>("eg2:t70");
    progress.clear();
  }
  Outcome runVisual() { return run(job(FrameIndexJobKind::visualOnly)); }
};

TEST_F(VisualOnlyPassTest, AddsTheModelsVectorsToEveryFrame) {
  textIndex(4);
  EXPECT_EQ(runVisual(), Outcome::completed(4, "eg2:t70"));
  EXPECT_EQ(state()->visualModelID, "eg2:t70");
  EXPECT_EQ(state()->phase, Phase::ready);
  EXPECT_EQ(database->frameVectors(recordingId, "eg2:t70").size(), 4u);
  EXPECT_EQ(embedder->unloads, 1);
  EXPECT_EQ(progressSent().back(), 1.0);
  EXPECT_EQ(recognizer->calls(), 4);  // no text read again
}

TEST_F(VisualOnlyPassTest, ACoveredIndexLoadsNoModelAndDropsOtherModelsVectors) {
  textIndex(2);
  for (const auto& f : frames()) {
    database->saveFrameVector(recordingId, f.timeMs, "eg2:t70", {1, 0, 0, 0});
    database->saveFrameVector(recordingId, f.timeMs, "old", {1, 0, 0, 0});
  }
  EXPECT_EQ(runVisual(), Outcome::completed(2, "eg2:t70"));
  EXPECT_EQ(embedder->loads, 0);
  EXPECT_TRUE(database->frameVectors(recordingId, "old").empty());
}

TEST_F(VisualOnlyPassTest, AnIndexWithoutFramesIsCoveredAtOnce) {
  video({}, 3000);
  ScriptedSampler::Video v;
  v.durationMs = 3000;
  v.greyFrom = {{0, 10}};
  sampler->setVideo(v);
  recognizer->fallback = ScriptedRecognizer::failingOtherwise();
  // A finished index with no kept frame, made directly.
  ASSERT_EQ(database->beginFrameIndex(recordingId, 1, 1000, 1700000000.0, 3000, false), db::FrameWriteResult::written);
  ASSERT_EQ(database->finishFrameIndex(recordingId, 3000, std::nullopt), db::FrameWriteResult::written);
  embedder = std::make_shared<ScriptedEmbedder>("eg2:t70");
  EXPECT_EQ(runVisual(), Outcome::completed(0, "eg2:t70"));
  EXPECT_EQ(progressSent(), std::vector<double>{1.0});
}

TEST_F(VisualOnlyPassTest, UnusableVectorsAreStoredEmptyAndThePassGoesOn) {
  textIndex(3);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  int n = 0;
  embedder->setAnswer([&](const cv::Mat&) -> std::vector<float> {
    ++n;
    if (n == 1) return {1, nan, 0, 0};
    if (n == 2) throw FrameEmbedderError::invalidEmbedding();
    return {1, 0, 0, 0};
  });
  EXPECT_EQ(runVisual(), Outcome::completed(3, "eg2:t70"));
  EXPECT_EQ(database->frameVectors(recordingId, "eg2:t70").size(), 1u);  // empty rows are never searched
  EXPECT_TRUE(database->framesMissingVector(recordingId, "eg2:t70").empty());
}

TEST_F(VisualOnlyPassTest, AStopKeepsTheVectorsSavedAndALaterPassDoesTheRest) {
  textIndex(10);
  int n = 0;
  embedder->setAnswer([&](const cv::Mat& image) {
    if (++n == 3) token->stop(FrameIndexStopReason::paused(FrameIndexPauseReason::searching));
    return embedder->greyVector(image);
  });
  EXPECT_EQ(runVisual(), Outcome::stopped(FrameIndexStopReason::paused(FrameIndexPauseReason::searching)));
  EXPECT_EQ(database->framesMissingVector(recordingId, "eg2:t70").size(), 7u);
  EXPECT_EQ(state()->phase, Phase::ready);
  token = std::make_shared<FrameIndexStopToken>();
  progress.clear();
  embedder->setAnswer(nullptr);
  n = 0;
  EXPECT_EQ(runVisual(), Outcome::completed(10, "eg2:t70"));
  EXPECT_EQ(progressSent().front(), 0.3);
  EXPECT_EQ(embedder->embeds, 3 + 7);
}

TEST_F(VisualOnlyPassTest, FailuresLeaveTheIndexReadyWithAVisualError) {
  struct Case {
    const char* what;
    std::function<void(VisualOnlyPassTest&)> arrange;
    std::string lastError;
  };
  const Case cases[] = {
      {"the model doesn't load",
       [](VisualOnlyPassTest& t) { t.embedder->loadError = std::make_exception_ptr(FrameEmbedderError::modelFolder("x")); },
       "visual:modelFailed"},
      {"the model fails on a frame",
       [](VisualOnlyPassTest& t) {
         t.embedder->setAnswer([](const cv::Mat&) -> std::vector<float> { throw FrameEmbedderError::internalError("x"); });
       },
       "visual:modelFailed"},
      {"the video can't be opened",
       [](VisualOnlyPassTest& t) { t.sampler->openError = std::make_exception_ptr(std::runtime_error("x")); },
       "visual:unreadableVideo"},
      {"a frame can't be decoded",
       [](VisualOnlyPassTest& t) {
         auto v = t.sampler->video();
         v.failAt = {5000};
         t.sampler->setVideo(v);
       },
       "visual:unreadableVideo"},
  };
  for (const auto& c : cases) {
    recordingId = addRecording();
    sampler = std::make_shared<ScriptedSampler>(ScriptedSampler::Video{});
    textIndex(2);
    c.arrange(*this);
    EXPECT_EQ(runVisual(), Outcome::completed(2, std::nullopt)) << c.what;
    EXPECT_EQ(state()->phase, Phase::ready) << c.what;
    EXPECT_EQ(state()->lastError, c.lastError) << c.what;
  }
}

TEST_F(VisualOnlyPassTest, ACoveredIndexClearsAnOldVisualError) {
  textIndex(2);
  database->setFrameIndexPhase(recordingId, Phase::ready, std::string("visual:modelFailed"), false);
  EXPECT_EQ(runVisual(), Outcome::completed(2, "eg2:t70"));
  EXPECT_EQ(state()->lastError, std::nullopt);
  EXPECT_EQ(state()->phase, Phase::ready);
}

TEST_F(VisualOnlyPassTest, NoFinishedIndexOfThisFileAsksForARestart) {
  textIndex(2);
  inspector->setAll(ScriptedInspector::local(4242));
  EXPECT_EQ(runVisual(), Outcome::restartNeeded());  // another file now
  inspector->setAll(ScriptedInspector::inCloud(10));
  EXPECT_EQ(runVisual(), Outcome::completed(2, std::nullopt));  // the same file, in the cloud: later
  inspector->setAll(ScriptedInspector::local());
  database->setFrameIndexPhase(recordingId, Phase::pending, std::nullopt, false);
  EXPECT_EQ(runVisual(), Outcome::restartNeeded());
}

TEST_F(VisualOnlyPassTest, AVideoReplacedDuringThePassRestarts) {
  textIndex(2);
  embedder->setAnswer([&](const cv::Mat& image) {
    inspector->setAll(ScriptedInspector::local(4242));
    return embedder->greyVector(image);
  });
  EXPECT_EQ(runVisual(), Outcome::restartNeeded());
}

TEST_F(VisualOnlyPassTest, ADeletedRecordingStopsThePass) {
  textIndex(3);
  embedder->setAnswer([&](const cv::Mat& image) {
    database->deleteRecording(recordingId);
    return embedder->greyVector(image);
  });
  EXPECT_EQ(runVisual(), Outcome::stopped(FrameIndexStopReason::recordingDeleted()));
}

TEST_F(VisualOnlyPassTest, WithoutAnEmbedderNothingIsTouched) {
  textIndex(2);
  database->saveFrameVector(recordingId, frames()[0].timeMs, "old", {1, 0});
  embedder.reset();
  EXPECT_EQ(runVisual(), Outcome::completed(2, std::nullopt));
  EXPECT_EQ(database->frameVectors(recordingId, "old").size(), 1u);
}

TEST_F(VisualOnlyPassTest, AVisualJobNeverRunsTheFullPassNorAFullJobTheVisualOne) {
  video({10, 200});
  EXPECT_EQ(runVisual(), Outcome::restartNeeded());  // nothing indexed yet: no full pass ran
  EXPECT_FALSE(state());
  EXPECT_EQ(run(), Outcome::completed(2, std::nullopt));
}

TEST_F(VisualOnlyPassTest, CancellingTheTaskThatRunsTheJobStopsItAsShuttingDown) {
  video({10, 200, 90});
  recognizer->push(recognizer->held("words"));
  auto j = job();
  std::optional<Outcome> outcome;
  auto task = platform::Task::spawn(platform::mainContext().get_executor(), [&]() -> asio::awaitable<void> {
    outcome = co_await j.run();
  });
  ASSERT_TRUE(::murmory::testing::runMainUntil([&] { return recognizer->isHolding(); }));
  task.cancel();
  ASSERT_TRUE(::murmory::testing::runMainUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, Outcome::stopped(FrameIndexStopReason::shuttingDown()));
  recognizer->poke();
  EXPECT_TRUE(::murmory::testing::eventually([&] { return !recognizer->isHolding(); }));
  // A stronger reason recorded before the cancellation is kept.
  recordingId = addRecording();
  token = std::make_shared<FrameIndexStopToken>();
  recognizer->push([this](const cv::Mat&, std::stop_token) {
    token->stop(FrameIndexStopReason::cancelledByUser());
    return "words";
  });
  recognizer->push(recognizer->held("words"));
  outcome.reset();
  auto second = job();
  auto again = platform::Task::spawn(platform::mainContext().get_executor(), [&]() -> asio::awaitable<void> {
    outcome = co_await second.run();
  });
  ASSERT_TRUE(::murmory::testing::runMainUntil([&] { return token->isStopped(); }));
  again.cancel();
  ASSERT_TRUE(::murmory::testing::runMainUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, Outcome::stopped(FrameIndexStopReason::cancelledByUser()));
}

}  // namespace
}  // namespace murmory::ai::testing
