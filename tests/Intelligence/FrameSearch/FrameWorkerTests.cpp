// One kept frame's work: its text read with bounded retries behind a gate a stop abandons at once,
// and its vector computed and checked on the embedder thread.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Intelligence/FrameSearch/FrameWorker.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "FrameIndexFakes.h"

namespace murmory::ai {
namespace {

using testing::ScriptedEmbedder;
using testing::ScriptedRecognizer;

class FrameWorkerTest : public ::testing::Test {
 protected:
  FrameWorker worker(RetryPolicy retry = {3, 0.0, 0.0}, std::shared_ptr<FrameEmbedder> embedder = nullptr) {
    FrameWorker w;
    w.recordingId = 7;
    w.recognizer = recognizer;
    w.retry = retry;
    w.stopToken = token;
    w.thread = thread;
    w.embedder = std::move(embedder);
    w.readPool = &pool;
    return w;
  }
  SampledFrame frame(int grey = 40) { return SampledFrame{testing::flatPicture(grey), 5000, 5100}; }
  TextRead read(const FrameWorker& w) {
    TextRead out;
    ::murmory::testing::runOnMain([&]() -> asio::awaitable<void> { out = co_await w.readText(frame()); });
    return out;
  }
  FrameWork vector(const FrameWorker& w, int grey = 40) {
    FrameWork out;
    ::murmory::testing::runOnMain([&]() -> asio::awaitable<void> { out = co_await w.vector(frame(grey), "words"); });
    return out;
  }
  std::size_t lines(const std::string& start) { return logs.countStartingWith("FrameSearch", start); }

  ::murmory::testing::LogCapture logs;
  std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
  std::shared_ptr<FrameIndexStopToken> token = std::make_shared<FrameIndexStopToken>();
  std::shared_ptr<FrameEmbedderThread> thread = std::make_shared<FrameEmbedderThread>("fs-test", platform::QualityOfService::utility);
  asio::thread_pool pool{2};
};

TEST_F(FrameWorkerTest, ReadsTheText) {
  recognizer->push([](const cv::Mat&, std::stop_token) { return "Ticket 4821"; });
  EXPECT_EQ(read(worker()), TextRead::read("Ticket 4821"));
  EXPECT_EQ(token->handlerCount(), 0u);
}

TEST_F(FrameWorkerTest, AStopBeforeTheReadAbandonsItWithoutTheRecognizer) {
  token->stop(FrameIndexStopReason::preempted());
  EXPECT_EQ(read(worker()), TextRead::abandoned());
  EXPECT_EQ(recognizer->calls(), 0);
  EXPECT_EQ(token->handlerCount(), 0u);
}

TEST_F(FrameWorkerTest, AStopDuringTheReadAbandonsItAtOnceAndDropsTheLateResult) {
  recognizer->push(ScriptedRecognizer::failing("blurred"));
  recognizer->push(recognizer->held("late words"));
  auto w = worker({3, 0.01, 0.01});
  std::optional<TextRead> out;
  asio::co_spawn(platform::mainContext(), [&]() -> asio::awaitable<void> { out = co_await w.readText(frame()); },
                 asio::detached);
  ASSERT_TRUE(::murmory::testing::runMainUntil([&] { return recognizer->isHolding(); }));
  token->stop(FrameIndexStopReason::paused(FrameIndexPauseReason::recording));
  // The reader comes back without the recognizer letting go.
  ASSERT_TRUE(::murmory::testing::runMainUntil([&] { return out.has_value(); }));
  EXPECT_EQ(*out, TextRead::abandoned());
  recognizer->poke();  // the held call saw its stop: Tesseract's cancel
  EXPECT_TRUE(::murmory::testing::eventually([&] { return !recognizer->isHolding(); }));
  EXPECT_EQ(lines("Recording 7: the text on the frame"), 0u);
  EXPECT_EQ(token->handlerCount(), 0u);
}

TEST_F(FrameWorkerTest, RetriesRecognitionErrorsUpToTheLimit) {
  recognizer->fallback = ScriptedRecognizer::failing("Text recognition did not finish within 30 s and was cancelled");
  EXPECT_EQ(read(worker({3, 0.0, 0.0})), TextRead::unreadable());
  EXPECT_EQ(recognizer->calls(), 3);
  EXPECT_EQ(lines("Recording 7: reading the frame at 5100 ms failed (try "), 2u);
  EXPECT_TRUE(logs.contains("FrameSearch", "Recording 7: reading the frame at 5100 ms failed (try 1 of 3), again in 0.0 s: "
                                           "Text recognition did not finish within 30 s and was cancelled"));
  EXPECT_TRUE(logs.contains("FrameSearch", "Recording 7: the text on the frame at 5100 ms couldn't be read after 3 tries: "
                                           "Text recognition did not finish within 30 s and was cancelled"));
}

TEST_F(FrameWorkerTest, OtherErrorsEndTheReadAtOnceNamingThePolicysTries) {
  recognizer->push(ScriptedRecognizer::failingOtherwise());
  EXPECT_EQ(read(worker({3, 0.0, 0.0})), TextRead::unreadable());
  EXPECT_EQ(recognizer->calls(), 1);
  EXPECT_TRUE(logs.contains("FrameSearch", "Recording 7: the text on the frame at 5100 ms couldn't be read after 3 tries: runtime_error 0"));
}

TEST_F(FrameWorkerTest, OneAttemptWritesNoRetryLine) {
  recognizer->fallback = ScriptedRecognizer::failing("x");
  EXPECT_EQ(read(worker({1, 0.0, 0.0})), TextRead::unreadable());
  EXPECT_EQ(lines("Recording 7: reading the frame at"), 0u);
}

TEST_F(FrameWorkerTest, ASecondTrySucceeds) {
  recognizer->push(ScriptedRecognizer::failing("x"));
  recognizer->push([](const cv::Mat&, std::stop_token) { return "second"; });
  EXPECT_EQ(read(worker({3, 0.0, 0.0})), TextRead::read("second"));
}

TEST_F(FrameWorkerTest, VectorsAreCheckedByTheWorker) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<std::vector<float>(const cv::Mat&)> answer;
    FrameWork expected;
  };
  const Case cases[] = {
      {"a usable vector", [](const cv::Mat&) { return std::vector<float>{1, 0, 0, 0}; },
       FrameWork::read("words", std::vector<float>{1, 0, 0, 0}, std::nullopt)},
      {"one not-a-number", [nan](const cv::Mat&) { return std::vector<float>{1, nan, 0, 0}; },
       FrameWork::read("words", std::vector<float>{}, VectorProblem::invalidVector)},
      {"an empty list", [](const cv::Mat&) { return std::vector<float>{}; },
       FrameWork::read("words", std::vector<float>{}, VectorProblem::invalidVector)},
      {"the model's invalid embedding", [](const cv::Mat&) -> std::vector<float> { throw FrameEmbedderError::invalidEmbedding(); },
       FrameWork::read("words", std::vector<float>{}, VectorProblem::invalidVector)},
      {"a failing model", [](const cv::Mat&) -> std::vector<float> { throw FrameEmbedderError::internalError("boom"); },
       FrameWork::read("words", std::nullopt, VectorProblem::modelFailed)},
  };
  for (const auto& c : cases) {
    auto embedder = std::make_shared<ScriptedEmbedder>();
    embedder->loaded = true;
    embedder->setAnswer(c.answer);
    EXPECT_EQ(vector(worker({}, embedder)), c.expected) << c.what;
  }
  EXPECT_EQ(lines("Recording 7: embedding the frame at 5100 ms failed (FrameEmbedderError "), 1u);
}

TEST_F(FrameWorkerTest, WithoutAnEmbedderTheTextAloneIsReturned) {
  thread->stop();  // never touched
  EXPECT_EQ(vector(worker()), FrameWork::read("words", std::nullopt, std::nullopt));
}

TEST_F(FrameWorkerTest, AStopBetweenTheTextAndTheVectorAbandonsTheFrame) {
  auto embedder = std::make_shared<ScriptedEmbedder>();
  embedder->loaded = true;
  token->stop(FrameIndexStopReason::cancelledByUser());
  EXPECT_EQ(vector(worker({}, embedder)), FrameWork::abandoned());
  EXPECT_EQ(embedder->embeds, 0);
}

TEST_F(FrameWorkerTest, AStoppedEmbedderThreadIsAModelFailure) {
  auto embedder = std::make_shared<ScriptedEmbedder>();
  embedder->loaded = true;
  thread->stop();
  EXPECT_EQ(vector(worker({}, embedder)), FrameWork::read("words", std::nullopt, VectorProblem::modelFailed));
  EXPECT_EQ(lines("Recording 7: embedding the frame at 5100 ms failed (RunError 0)"), 1u);
}

}  // namespace
}  // namespace murmory::ai
