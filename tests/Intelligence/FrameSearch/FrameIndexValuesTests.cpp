// The values frame indexing is made of: its tuning record, stop token, outcome and error texts, and
// the embedder thread that serialises model calls.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Intelligence/FrameSearch/FrameEmbedder.h"
#include "Intelligence/FrameSearch/FrameEmbedderThread.h"
#include "Intelligence/FrameSearch/FrameIndexStopToken.h"
#include "Intelligence/FrameSearch/FrameIndexingConfiguration.h"
#include "Intelligence/FrameSearch/FrameSearchLog.h"
#include "Intelligence/FrameSearch/FrameTextRecognizer.h"
#include "support/Eventually.h"
#include "support/MainLoop.h"

namespace murmory::ai {
namespace {

using Stop = FrameIndexStopReason;

TEST(FrameIndexingConfiguration, StandardHoldsTheTunedValues) {
  const auto& s = FrameIndexingConfiguration::standard;
  EXPECT_EQ(s.ocrLanguages, std::vector<std::string>{"en-US"});
  EXPECT_EQ(s.retryDelays, (std::vector<double>{120.0, 600.0}));
  EXPECT_EQ(s.dedupeBlockThreshold, 10.0 / 255.0);
  EXPECT_EQ(s.automaticBackfillWindow, 2592000.0);
  EXPECT_EQ(s.mlxCacheLimitBytes, 64 * 1024 * 1024);
  EXPECT_EQ(s.peakMemoryBudgetBytes, 1500000000);
  EXPECT_EQ(s.searchQueryPrompt, "task: search result | query: ");
  EXPECT_EQ(s.ocrRetry, (RetryPolicy{3, 2.0, 10.0}));
  EXPECT_EQ(s.indexingQoS, platform::QualityOfService::utility);
  EXPECT_EQ(s.sampleInterval, 5.0);
  EXPECT_EQ(s.maxFramesInFlight, 2);
  EXPECT_EQ(s.checkpointEverySamples, 24);
  auto copy = s;
  copy.softTokens = 280;
  EXPECT_NE(copy, s);
  EXPECT_EQ(FrameIndexingConfiguration::standard.softTokens, 70);
  const auto dedupe = s.dedupeSettings();
  EXPECT_EQ(dedupe.thumbnailWidth, 64);
  EXPECT_EQ(dedupe.blockRows, 6);
  EXPECT_EQ(dedupe.keepFraction, 0.05);
}

TEST(FrameIndexStopToken, KeepsTheStrongestReasonAndRunsHandlersOnceWithTheFirst) {
  struct Case {
    Stop first, second, kept;
  };
  const Case cases[] = {
      {Stop::paused(FrameIndexPauseReason::thermal), Stop::recordingDeleted(), Stop::recordingDeleted()},
      {Stop::recordingDeleted(), Stop::shuttingDown(), Stop::recordingDeleted()},
      {Stop::disabled(), Stop::shuttingDown(), Stop::disabled()},
      {Stop::shuttingDown(), Stop::disabled(), Stop::shuttingDown()},
      {Stop::preempted(), Stop::cancelledByUser(), Stop::cancelledByUser()},
      {Stop::cancelledByUser(), Stop::paused(FrameIndexPauseReason::recording), Stop::cancelledByUser()},
  };
  for (const auto& c : cases) {
    FrameIndexStopToken token;
    std::vector<Stop> heard;
    ASSERT_TRUE(token.addHandler([&](Stop r) {
      heard.push_back(r);
      EXPECT_TRUE(token.isStopped());  // a handler may read the token: the lock is released
    }));
    token.stop(c.first);
    token.stop(c.second);
    EXPECT_EQ(token.reason(), c.kept) << c.kept.schedulerLogName();
    EXPECT_EQ(heard, std::vector<Stop>{c.first});
    EXPECT_EQ(token.handlerCount(), 0u);
    EXPECT_FALSE(token.addHandler([](Stop) { FAIL(); }));  // a stopped token stores nothing
  }
}

TEST(FrameIndexStopToken, RemovedHandlersAreNotCalled) {
  FrameIndexStopToken token;
  auto key = token.addHandler([](Stop) { FAIL(); });
  ASSERT_TRUE(key);
  token.removeHandler(*key);
  token.stop(Stop::preempted());
}

TEST(FrameIndexOutcome, LogNames) {
  using O = FrameIndexJobOutcome;
  const std::tuple<O, std::string, std::string> cases[] = {
      {O::completed(12, "m"), "completed, 12 frames, visual: true", "completed, 12 frames, visual: true"},
      {O::completed(0, std::nullopt), "completed, 0 frames, visual: false", "completed, 0 frames, visual: false"},
      {O::failed({FrameIndexFailure::Kind::storageFailed, true}), "failed: storageFailed, can retry: true",
       "failed: storageFailed, can retry: true"},
      {O::failed({FrameIndexFailure::Kind::unreadableVideo, false}), "failed: unreadableVideo, can retry: false",
       "failed: unreadableVideo, can retry: false"},
      {O::stopped(Stop::paused(FrameIndexPauseReason::lowPowerMode)), "stopped: paused (lowPowerMode)",
       "stopped: paused (lowPowerMode)"},
      {O::stopped(Stop::disabled()), "stopped: turned off", "stopped: automatic indexing turned off"},
      {O::stopped(Stop::cancelledByUser()), "stopped: cancelled by the user", "stopped: cancelled by the user"},
      {O::stopped(Stop::recordingDeleted()), "stopped: recording deleted", "stopped: recording deleted"},
      {O::stopped(Stop::shuttingDown()), "stopped: shutting down", "stopped: shutting down"},
      {O::stopped(Stop::preempted()), "stopped: preempted", "stopped: preempted"},
      {O::restartNeeded(), "restart needed", "restart needed"},
  };
  for (const auto& [outcome, job, scheduler] : cases) {
    EXPECT_EQ(outcome.indexingLogName(), job);
    EXPECT_EQ(outcome.schedulerLogName(), scheduler);
  }
  EXPECT_EQ(FrameIndexFailure::kindNamed("textReaderBusy"), FrameIndexFailure::Kind::textReaderBusy);
  EXPECT_EQ(FrameIndexFailure::kindNamed("visual:modelFailed"), std::nullopt);
}

TEST(FrameSearchLog, ErrorsAreDescribedByDomainAndCodeOrTheirDetail) {
  auto of = [](auto error) { return std::make_exception_ptr(error); };
  EXPECT_EQ(FrameSearchLog::jobDescription(of(FrameTextRecognitionError("took too long"))), "took too long");
  const auto db = FrameSearchLog::domainAndCode(of(db::DatabaseError(db::DatabaseErrorCode::queryFailed, "/secret/path", 1)));
  EXPECT_EQ(db, "DatabaseError " + std::to_string(static_cast<int>(db::DatabaseErrorCode::queryFailed)));
  EXPECT_EQ(FrameSearchLog::jobDescription(of(std::runtime_error("private words"))), "runtime_error 0");
  EXPECT_EQ(FrameSearchLog::domainAndCode(of(std::system_error(ENOENT, std::generic_category()))), "generic 2");
}

TEST(FrameEmbedderError, TextsAndEquality) {
  EXPECT_STREQ(FrameEmbedderError::unexpectedDimension(768, 512).what(),
               "The visual search model returned 512 numbers where 768 were expected.");
  EXPECT_STREQ(FrameEmbedderError::modelFolder("x").what(), "The visual search model's files can't be used: x");
  EXPECT_STREQ(FrameEmbedderError::internalError("y").what(), "Visual search failed: y");
  EXPECT_EQ(FrameEmbedderError::modelFolder("a"), FrameEmbedderError::modelFolder("a"));
  EXPECT_FALSE(FrameEmbedderError::modelFolder("a") == FrameEmbedderError::modelFolder("b"));
  EXPECT_EQ(FrameEmbedderError::notLoaded(), FrameEmbedderError::notLoaded());
  EXPECT_FALSE(FrameEmbedderError::notLoaded() == FrameEmbedderError::invalidEmbedding());
}

TEST(FrameEmbedderThread, RunsCallsOneAtATimeInSubmissionOrder) {
  FrameEmbedderThread thread("fs-test", platform::QualityOfService::utility);
  std::vector<int> order;
  std::latch firstRunning(1);
  std::atomic<bool> releaseFirst{false};
  std::atomic<int> finished{0};
  auto first = [&]() -> asio::awaitable<void> {
    co_await thread.run([&] {
      firstRunning.count_down();
      while (!releaseFirst) std::this_thread::yield();
      order.push_back(1);
    });
    ++finished;
  };
  auto second = [&]() -> asio::awaitable<void> {
    const int v = co_await thread.run([&] {
      order.push_back(2);
      return 42;
    });
    EXPECT_EQ(v, 42);
    ++finished;
  };
  // The second is submitted from another executor while the first runs.
  asio::co_spawn(platform::mainContext(), first(), asio::detached);
  ASSERT_TRUE(testing::runMainUntil([&] { return firstRunning.try_wait(); }));
  asio::co_spawn(platform::workerPool(), second(), asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  releaseFirst = true;
  ASSERT_TRUE(testing::runMainUntil([&] { return finished == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(FrameEmbedderThread, ErrorsReachTheCallerAndTheThreadGoesOn) {
  FrameEmbedderThread thread("fs-test", platform::QualityOfService::utility);
  testing::runOnMain([&]() -> asio::awaitable<void> {
    EXPECT_THROW(co_await thread.run([]() -> int { throw FrameEmbedderError::invalidEmbedding(); }), FrameEmbedderError);
    EXPECT_EQ(co_await thread.run([] { return 7; }), 7);
  });
}

TEST(FrameEmbedderThread, AfterStopCallsAreRefusedButQueuedOnesStillRun) {
  auto thread = std::make_unique<FrameEmbedderThread>("fs-test", platform::QualityOfService::utility);
  std::latch running(1);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  auto blocker = [&]() -> asio::awaitable<void> {
    co_await thread->run([&] {
      running.count_down();
      while (!release) std::this_thread::yield();
    });
    ++done;
  };
  std::atomic<bool> submitted{false};
  auto queued = [&]() -> asio::awaitable<void> {
    submitted = true;  // the submission happens in this same step, before the coroutine suspends
    EXPECT_EQ(co_await thread->run([] { return 5; }), 5);
    ++done;
  };
  asio::co_spawn(platform::mainContext(), blocker(), asio::detached);
  ASSERT_TRUE(testing::runMainUntil([&] { return running.try_wait(); }));
  asio::co_spawn(platform::mainContext(), queued(), asio::detached);
  ASSERT_TRUE(testing::runMainUntil([&] { return submitted.load(); }));
  thread->stop();
  bool ran = false;
  std::string refusal;
  auto late = [&]() -> asio::awaitable<void> {
    try {
      co_await thread->run([&] { ran = true; });
    } catch (const FrameEmbedderThread::RunError& e) {
      refusal = e.what();
    }
    ++done;
  };
  asio::co_spawn(platform::mainContext(), late(), asio::detached);
  release = true;
  ASSERT_TRUE(testing::runMainUntil([&] { return done == 3; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(refusal, "The embedder thread was stopped before this call could run.");
}

}  // namespace
}  // namespace murmory::ai
