// The processing queue: order, duplicates, holding for the video mux, cancelling, pending work kept
// across launches, and the paths a task reads when it starts.
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "App/Processing/ProcessingQueue.h"
#include "Database/RecordingStore.h"
#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "ProcessingTestSupport.h"
#include "UI/ProcessingNotifications.h"

namespace murmory::app::testing {
namespace {

using Queue = ProcessingQueue;
using Request = ProcessingQueue::TranscriptionRequest;

class ProcessingQueueTest : public ProcessingFixture {
 protected:
  std::shared_ptr<Queue> makeQueue(ProcessingConfiguration configuration = fastConfiguration()) {
    configuration.persistenceFile = temp_ / "data" / "ProcessingQueue.json";
    auto queue = Queue::create(Queue::Dependencies{context_.get_executor(), &center_, &muxes_, configuration});
    await(queue->setDatabase(database_));
    return queue;
  }
  static ProcessingConfiguration fastConfiguration() {
    ProcessingConfiguration c;
    c.heldForVideoCheckInterval = 10ms;
    c.persistenceCoalescing = 1ms;
    return c;
  }
  // A transcription handler that records its requests and finishes at once.
  Queue::TranscriptionHandler recordingHandler(std::vector<Request>& into) {
    return [&into](Request request, std::stop_token) -> asio::awaitable<bool> {
      into.push_back(request);
      co_return true;
    };
  }
  // An AI generation handler that records the recordings it generated and finishes at once.
  Queue::AIGenerationHandler generatingHandler(std::vector<std::int64_t>& into) {
    return [&into](std::int64_t id, std::stop_token) -> asio::awaitable<bool> {
      into.push_back(id);
      co_return true;
    };
  }
  fs::path fileOf(std::int64_t id) { return database_->getRecording(id).fileURL; }
};

TEST_F(ProcessingQueueTest, TranscriptionsRunInOrderOneAtATimeBesideTheirAIGenerations) {
  auto queue = makeQueue();
  std::vector<std::int64_t> transcribed, generated;
  int running = 0, maxRunning = 0;
  bool overlapped = false;
  int aiRunning = 0;
  await(queue->setTranscriptionHandler([&](Request r, std::stop_token) -> asio::awaitable<bool> {
    maxRunning = std::max(maxRunning, ++running);
    transcribed.push_back(r.recordingId);
    if (aiRunning > 0) overlapped = true;
    co_await platform::sleepFor(5ms);
    co_await queue->queueAIGeneration(r.recordingId);
    co_await platform::sleepFor(5ms);
    if (aiRunning > 0) overlapped = true;
    --running;
    co_return true;
  }));
  int aiMax = 0;
  await(queue->setAIGenerationHandler([&](std::int64_t id, std::stop_token) -> asio::awaitable<bool> {
    aiMax = std::max(aiMax, ++aiRunning);
    generated.push_back(id);
    co_await platform::sleepFor(8ms);
    --aiRunning;
    co_return true;
  }));
  std::vector<std::int64_t> ids{addRecording(), addRecording(), addRecording()};
  for (auto id : ids) EXPECT_EQ(await(queue->queueTranscription(id, fileOf(id), false, std::nullopt)), Queue::QueueResult::queued);
  runUntil([&] { return generated.size() == 3; });
  runUntil([&] { return await(queue->getStatus()).isIdle(); });
  EXPECT_EQ(transcribed, ids);
  EXPECT_EQ(generated, ids);
  EXPECT_EQ(maxRunning, 1);
  EXPECT_EQ(aiMax, 1);
  EXPECT_TRUE(overlapped) << "a transcription and an AI generation may run at once";
}

TEST_F(ProcessingQueueTest, DuplicateRequestsAreRefusedAndAUserRequestMarksTheWaitingTask) {
  auto queue = makeQueue();
  auto running = addRecording(), waiting = addRecording();
  std::vector<Request> seen;
  bool release = false;
  await(queue->setTranscriptionHandler([&](Request r, std::stop_token) -> asio::awaitable<bool> {
    seen.push_back(r);
    while (!release) co_await platform::sleepFor(1ms);
    co_return true;
  }));
  await(queue->queueTranscription(running, fileOf(running), false, std::nullopt));
  runUntil([&] { return seen.size() == 1; });
  struct Case {
    std::int64_t id;
    bool user;
    std::optional<std::string> provider;
    Queue::QueueResult expected;
  };
  std::vector<Case> cases{{running, true, "deepgram", Queue::QueueResult::alreadyInProgress},
                          {waiting, false, "gemini", Queue::QueueResult::queued},
                          {waiting, true, "deepgram", Queue::QueueResult::alreadyQueued},
                          {waiting, false, std::nullopt, Queue::QueueResult::alreadyQueued}};
  for (const auto& c : cases) {
    fs::path other = temp_ / ("other-" + std::to_string(c.id));
    EXPECT_EQ(await(queue->queueTranscription(c.id, c.expected == Queue::QueueResult::queued ? fileOf(c.id) : other,
                                              c.user, c.provider)),
              c.expected);
  }
  EXPECT_TRUE(await(queue->isTranscribingRecording(running)));
  EXPECT_TRUE(await(queue->isTranscribingRecording(waiting)));
  release = true;
  runUntil([&] { return seen.size() == 2; });
  EXPECT_FALSE(seen[0].userInitiated) << "a flag given while it runs is dropped";
  EXPECT_EQ(seen[1].audioURL, fileOf(waiting));
  EXPECT_TRUE(seen[1].userInitiated);
  EXPECT_EQ(seen[1].provider, std::optional<std::string>("gemini")) << "the waiting task keeps its first provider";
}

// A run that left the recording as it was (no model ready, say) is not reported as completed.
TEST_F(ProcessingQueueTest, OnlyAnAIGenerationThatGeneratedIsLoggedAsCompleted) {
  auto queue = makeQueue();
  const auto generates = addRecording(), leavesAsItWas = addRecording();
  std::vector<std::int64_t> ran;
  await(queue->setAIGenerationHandler([&](std::int64_t id, std::stop_token) -> asio::awaitable<bool> {
    ran.push_back(id);
    co_return id == generates;
  }));
  LogCapture logs;
  await(queue->queueAIGeneration(generates));
  await(queue->queueAIGeneration(leavesAsItWas));
  runUntil([&] { return ran.size() == 2 && await(queue->getStatus()).isIdle(); });
  const auto completed = [&](std::int64_t id) {
    return logs.contains("ProcessingQueue", "Completed AI generation for recording " + std::to_string(id));
  };
  EXPECT_TRUE(completed(generates));
  EXPECT_FALSE(completed(leavesAsItWas));
  EXPECT_TRUE(logs.contains("ProcessingQueue", "AI generation for recording " + std::to_string(leavesAsItWas) +
                                                   " ended without generating anything"));
}

TEST_F(ProcessingQueueTest, AHundredThousandTasksDrainWithoutDeepeningTheStack) {
  platform::Logger::setSinkForTesting([](const platform::LogRecord&) {});
  auto queue = makeQueue();
  std::size_t done = 0;
  constexpr std::size_t count = 100'000;
  await(queue->setAIGenerationHandler([&](std::int64_t, std::stop_token) -> asio::awaitable<bool> {
    ++done;
    co_return true;
  }));
  auto fill = [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < count; ++i) co_await queue->queueAIGeneration(static_cast<std::int64_t>(i % 50));
  };
  await(fill());
  runUntil([&] { return done == count; }, 120s);
  runUntil([&] { return await(queue->getStatus()).isIdle(); });
  await(queue->flushPendingWrites());
  platform::Logger::setSinkForTesting(nullptr);
}

TEST_F(ProcessingQueueTest, AMissingHandlerLeavesTheTaskFirstAndInstallingOneStartsIt) {
  LogCapture logs;
  auto queue = makeQueue();
  auto id = addRecording();
  await(queue->queueTranscription(id, fileOf(id), false, std::nullopt));
  await(queue->queueAIGeneration(id));
  runUntil([&] { return logs.contains("ProcessingQueue", "No transcription handler set") &&
                        logs.contains("ProcessingQueue", "No AI generation handler set"); });
  auto status = await(queue->getStatus());
  EXPECT_EQ(status.transcriptionQueueLength, 1u);
  EXPECT_EQ(status.aiGenerationQueueLength, 1u);
  std::vector<Request> seen;
  await(queue->setTranscriptionHandler(recordingHandler(seen)));
  runUntil([&] { return seen.size() == 1; });
  EXPECT_EQ(seen[0].recordingId, id);
}

TEST_F(ProcessingQueueTest, HeldForTheMuxUntilReleasedByTheFinalizerOrTheTimer) {
  auto queue = makeQueue();
  auto& changes = record(std::string(ui::notifications::processingQueueDidChange));
  std::vector<Request> seen;
  await(queue->setTranscriptionHandler(recordingHandler(seen)));
  auto released = addRecording(), unreported = addRecording();
  muxes_.begin(released, temp_ / "a_video.mov");
  muxes_.begin(unreported, temp_ / "b_video.mov");
  EXPECT_EQ(await(queue->queueTranscription(released, temp_ / "old.m4a", false, "deepgram")), Queue::QueueResult::queued);
  EXPECT_EQ(await(queue->queueTranscription(released, fileOf(released), true, std::nullopt)), Queue::QueueResult::queued);
  EXPECT_EQ(await(queue->queueTranscription(unreported, fileOf(unreported), false, std::nullopt)),
            Queue::QueueResult::queued);
  EXPECT_TRUE(await(queue->isTranscribingRecording(released)));
  EXPECT_EQ(await(queue->getStatus()).transcriptionQueueLength, 0u);
  context_.restart();
  context_.run_for(30ms);
  EXPECT_TRUE(changes.empty()) << "a held request posts no status change";
  EXPECT_TRUE(seen.empty());

  // The finalizer's path: the mux ends, then the release.
  muxes_.end(released);
  await(queue->releaseDeferredTranscription(released));
  await(queue->releaseDeferredTranscription(released));  // nothing held any more: no effect
  runUntil([&] { return seen.size() == 1; });
  EXPECT_EQ(seen[0].recordingId, released);
  EXPECT_TRUE(seen[0].userInitiated) << "the flags of both requests are joined";
  EXPECT_EQ(seen[0].provider, std::optional<std::string>("deepgram")) << "an absent provider keeps the held one";

  // A mux whose end is never reported to the queue: the timer sees it has ended.
  muxes_.end(unreported);
  runUntil([&] { return seen.size() == 2; });
  EXPECT_EQ(seen[1].recordingId, unreported);
}

TEST_F(ProcessingQueueTest, AMuxThatNeverEndsHoldsItsTranscriptionOnlyUpToTheLimit) {
  LogCapture logs;
  auto configuration = fastConfiguration();
  configuration.heldForVideoLimit = 50ms;
  auto queue = makeQueue(configuration);
  std::vector<Request> seen;
  await(queue->setTranscriptionHandler(recordingHandler(seen)));
  auto id = addRecording();
  muxes_.begin(id, temp_ / "stuck_video.mov");
  await(queue->queueTranscription(id, fileOf(id), false, std::nullopt));
  runUntil([&] { return seen.size() == 1; });
  EXPECT_TRUE(muxes_.isMuxing(id));
  EXPECT_TRUE(logs.contains("ProcessingQueue", "Transcription of recording " + std::to_string(id) + " waits for its video's mux"));
}

TEST_F(ProcessingQueueTest, CancellingStopsTheRunningHandlersAndForgetsWaitingWork) {
  auto queue = makeQueue();
  auto doomed = addRecording(), next = addRecording(), held = addRecording();
  std::vector<std::int64_t> started;
  bool transcriptionStopped = false, generationStopped = false;
  await(queue->setTranscriptionHandler([&](Request r, std::stop_token stop) -> asio::awaitable<bool> {
    started.push_back(r.recordingId);
    if (r.recordingId != doomed) co_return true;
    while (!stop.stop_requested()) co_await platform::sleepFor(1ms);
    transcriptionStopped = true;
    co_return true;
  }));
  await(queue->setAIGenerationHandler([&](std::int64_t, std::stop_token stop) -> asio::awaitable<bool> {
    while (!stop.stop_requested()) co_await platform::sleepFor(1ms);
    generationStopped = true;
    co_return false;
  }));
  await(queue->queueTranscription(doomed, fileOf(doomed), false, std::nullopt));
  await(queue->queueAIGeneration(doomed));
  await(queue->queueAIGeneration(doomed));
  await(queue->queueTranscription(next, fileOf(next), false, std::nullopt));
  muxes_.begin(held, temp_ / "h_video.mov");
  await(queue->queueTranscription(held, fileOf(held), false, std::nullopt));
  runUntil([&] { return !started.empty() && await(queue->getStatus()).currentAIGeneration == doomed; });

  await(queue->cancelTasks(doomed));
  await(queue->cancelTasks(held));
  runUntil([&] { return transcriptionStopped && generationStopped; });
  runUntil([&] { return started.size() == 2; });
  EXPECT_EQ(started[1], next);
  runUntil([&] { return await(queue->getStatus()).isIdle(); });
  EXPECT_FALSE(await(queue->isTranscribingRecording(held)));
  muxes_.end(held);
  await(queue->releaseDeferredTranscription(held));
  context_.restart();
  context_.run_for(30ms);
  EXPECT_EQ(started.size(), 2u) << "a cancelled held request is never released";
}

// Quitting: nothing more starts, the running handlers are stopped, and what they were doing goes
// back to the head of its queue for the next launch, ahead of what waited and of what was queued
// on the way out (the transcription of a recording the quit saved).
TEST_F(ProcessingQueueTest, QuittingStartsNothingMoreAndHandsTheStoppedWorkBack) {
  auto running = addRecording(), waiting = addRecording(), savedAtQuit = addRecording();
  auto generating = addRecording(), generationWaiting = addRecording();
  {
    auto queue = makeQueue();
    std::vector<std::int64_t> transcribed, generated;
    await(queue->setTranscriptionHandler([&](Request r, std::stop_token stop) -> asio::awaitable<bool> {
      transcribed.push_back(r.recordingId);
      while (!stop.stop_requested()) co_await platform::sleepFor(1ms);
      co_return true;
    }));
    await(queue->setAIGenerationHandler([&](std::int64_t id, std::stop_token stop) -> asio::awaitable<bool> {
      generated.push_back(id);
      while (!stop.stop_requested()) co_await platform::sleepFor(1ms);
      co_return false;
    }));
    await(queue->queueTranscription(running, fileOf(running), true, "deepgram"));
    await(queue->queueTranscription(waiting, fileOf(waiting), false, std::nullopt));
    await(queue->queueAIGeneration(generating));
    await(queue->queueAIGeneration(generationWaiting));
    runUntil([&] { return transcribed.size() == 1 && generated.size() == 1; });

    await(queue->beginShutdown());
    EXPECT_EQ(await(queue->queueTranscription(savedAtQuit, fileOf(savedAtQuit), false, std::nullopt)),
              Queue::QueueResult::queued);
    await(queue->shutdownFinished());
    const auto status = await(queue->getStatus());
    EXPECT_FALSE(status.currentTranscription || status.currentAIGeneration);
    EXPECT_EQ(transcribed, std::vector<std::int64_t>{running});
    EXPECT_EQ(generated, std::vector<std::int64_t>{generating});
  }
  auto next = makeQueue();
  std::vector<Request> seen;
  std::vector<std::int64_t> generated;
  await(next->setTranscriptionHandler(recordingHandler(seen)));
  await(next->setAIGenerationHandler(generatingHandler(generated)));
  runUntil([&] { return await(next->getStatus()).isIdle(); });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (Request{running, fileOf(running), true, "deepgram"}));
  EXPECT_EQ(seen[1].recordingId, waiting);
  EXPECT_EQ(seen[2].recordingId, savedAtQuit);
  EXPECT_EQ(generated, (std::vector<std::int64_t>{generating, generationWaiting}));
}

TEST_F(ProcessingQueueTest, ATaskReadsItsAudioFileWhenItStartsAndDropsARecordingThatIsGone) {
  LogCapture logs;
  auto queue = makeQueue();
  auto renamed = addRecording(), deleted = addRecording();
  auto queuedPath = fileOf(renamed);
  await(queue->queueTranscription(renamed, queuedPath, false, std::nullopt));
  await(queue->queueTranscription(deleted, fileOf(deleted), false, std::nullopt));
  database_->updateTitle(renamed, "Budget review");
  database_->deleteRecording(deleted);
  ASSERT_NE(fileOf(renamed), queuedPath);
  std::vector<Request> seen;
  await(queue->setTranscriptionHandler(recordingHandler(seen)));
  runUntil([&] { return await(queue->getStatus()).isIdle(); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].audioURL, fileOf(renamed));
  EXPECT_TRUE(fs::exists(seen[0].audioURL));
  EXPECT_TRUE(logs.contains("ProcessingQueue", "Recording " + std::to_string(deleted) +
                                                   " is gone; its transcription is dropped"));
}

TEST_F(ProcessingQueueTest, PendingWorkSurvivesQuittingAndResumesWithItsFlagAndProvider) {
  auto id = addRecording(), aiOnly = addRecording();
  {
    auto queue = makeQueue();
    await(queue->queueTranscription(id, fileOf(id), true, "deepgram"));
    await(queue->queueAIGeneration(aiOnly));
    await(queue->flushPendingWrites());
    struct stat st {};
    ASSERT_EQ(::stat(queue->persistenceFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A re-transcription: the transcript was reset, and automatic transcription is off.
  auto queue = makeQueue();
  std::vector<Request> seen;
  std::vector<std::int64_t> generated;
  await(queue->setTranscriptionHandler(recordingHandler(seen)));
  await(queue->setAIGenerationHandler(generatingHandler(generated)));
  await(queue->resumeIncompleteWork(database_, false, false, false));
  runUntil([&] { return seen.size() == 1 && generated.size() == 1; });
  EXPECT_EQ(seen[0], (Request{id, fileOf(id), true, "deepgram"}));
  EXPECT_EQ(generated[0], aiOnly);
  runUntil([&] { return await(queue->getStatus()).isIdle(); });
  await(queue->flushPendingWrites());
  auto third = makeQueue();
  EXPECT_TRUE(await(third->getStatus()).isIdle()) << "finished work is not restored";
}

// A recording whose transcription fails (a file that does not play, say) is tried at a bounded
// number of launches, not at every one; a request by the user still runs it, and a success clears
// the count.
TEST_F(ProcessingQueueTest, AFailingTranscriptionIsTriedAgainAtABoundedNumberOfLaunches) {
  auto failing = addRecording();
  std::vector<std::int64_t> attempts;
  bool succeeds = false;
  auto launch = [&](const std::function<void(Queue&)>& work) {
    auto queue = makeQueue();
    await(queue->setTranscriptionHandler([&](Request r, std::stop_token) -> asio::awaitable<bool> {
      attempts.push_back(r.recordingId);
      co_return succeeds;
    }));
    work(*queue);
    runUntil([&] { return await(queue->getStatus()).isIdle(); });
    await(queue->flushPendingWrites());
  };
  auto resume = [&](Queue& queue) { await(queue.resumeIncompleteWork(database_, true, false, false)); };
  LogCapture logs;
  const int limit = fastConfiguration().maxTranscriptionAttempts;
  for (int i = 0; i < limit + 2; ++i) launch(resume);
  EXPECT_EQ(attempts.size(), static_cast<std::size_t>(limit));
  EXPECT_EQ(logs.countStartingWith("ProcessingQueue", "Transcription of recording " + std::to_string(failing) + " failed " +
                                                          std::to_string(limit) + " times in a row; it is not tried again"),
            2u);

  succeeds = true;
  launch([&](Queue& queue) { await(queue.queueTranscription(failing, fileOf(failing), true, std::nullopt)); });
  EXPECT_EQ(attempts.size(), static_cast<std::size_t>(limit) + 1);
  // Its transcript is still missing here, so the launches take it up again.
  launch(resume);
  EXPECT_EQ(attempts.size(), static_cast<std::size_t>(limit) + 2);
}

// A file name that is not UTF-8 (a movie copied from another system) is no JSON string: its work is
// saved beside the other recordings' all the same, at every change, and comes back byte for byte.
TEST_F(ProcessingQueueTest, PendingWorkWhoseFileNameIsNotTextIsSavedAndComesBackWhole) {
  const fs::path file = temp_ / "data" / "ProcessingQueue.json";
  // No library: the queue hands its tasks the paths it kept.
  auto launch = [&] {
    auto configuration = fastConfiguration();
    configuration.persistenceFile = file;
    return Queue::create(Queue::Dependencies{context_.get_executor(), &center_, &muxes_, configuration});
  };
  const fs::path odd = temp_ / "Recordings" / "bad\xff\xfe.mov", plain = temp_ / "Recordings" / "Standup.mov";
  auto saved = [&](std::size_t count) {
    if (!fs::exists(file)) return false;
    const auto json = nlohmann::json::parse(platform::readFile(file), nullptr, false);
    return json.is_object() && json["transcriptions"].size() == count;
  };
  {
    auto queue = launch();
    await(queue->queueTranscription(1, odd, false, std::nullopt));
    runUntil([&] { return saved(1); }, 5s);
    // The saving goes on after it.
    await(queue->queueTranscription(2, plain, false, std::nullopt));
    runUntil([&] { return saved(2); }, 5s);
  }
  auto queue = launch();
  std::vector<Request> seen;
  await(queue->setTranscriptionHandler(recordingHandler(seen)));
  runUntil([&] { return seen.size() == 2; }, 5s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].audioURL.native(), odd.native());
  EXPECT_EQ(seen[1].audioURL, plain);
}

TEST_F(ProcessingQueueTest, ADamagedPendingFileIsSetAside) {
  LogCapture logs;
  auto file = temp_ / "data" / "ProcessingQueue.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{\"version\":1,\"transcriptions\":[{\"recordingId\":\"x\"}";
  auto queue = makeQueue();
  EXPECT_TRUE(await(queue->getStatus()).isIdle());
  EXPECT_FALSE(fs::exists(file));
  auto aside = file;
  aside += ".corrupt";
  EXPECT_TRUE(fs::exists(aside));
}

TEST_F(ProcessingQueueTest, ResumeAtLaunchQueuesWhatTheDatabaseLacksOnce) {
  LogCapture logs;
  auto queue = makeQueue();
  await(queue->resumeIncompleteWork(database_, true, true, false));
  EXPECT_TRUE(logs.contains("ProcessingQueue", "No incomplete transcriptions to resume"));
  EXPECT_TRUE(logs.contains("ProcessingQueue", "No incomplete AI generation to resume"));

  auto untranscribed = addRecording(), transcribed = addRecording();
  database_->saveTranscript(transcribed, "hello there everyone", "en", 1, {});
  await(queue->queueAIGeneration(transcribed));
  await(queue->resumeIncompleteWork(database_, true, true, true));
  auto status = await(queue->getStatus());
  EXPECT_EQ(status.transcriptionQueueLength, 1u);
  EXPECT_EQ(status.aiGenerationQueueLength, 1u) << "a recording already waiting is not queued twice";
  EXPECT_TRUE(logs.contains("ProcessingQueue", "Resumed incomplete transcriptions: 1 queued"));
  EXPECT_TRUE(logs.contains("ProcessingQueue", "No incomplete AI generation to resume"));
  // Which ones: the recording without a transcript is transcribed, the waiting one generated once.
  std::vector<Request> transcribing;
  std::vector<std::int64_t> generating;
  await(queue->setTranscriptionHandler(recordingHandler(transcribing)));
  await(queue->setAIGenerationHandler(generatingHandler(generating)));
  runUntil([&] { return await(queue->getStatus()).isIdle(); });
  ASSERT_EQ(transcribing.size(), 1u);
  EXPECT_EQ(transcribing[0].recordingId, untranscribed);
  EXPECT_EQ(std::count(generating.begin(), generating.end(), transcribed), 1);

  auto before = logs.messages("ProcessingQueue").size();
  await(queue->resumeIncompleteAIGeneration(database_, false, false));
  EXPECT_EQ(logs.messages("ProcessingQueue").size(), before) << "both flags off: no scan at all";
}

TEST_F(ProcessingQueueTest, StatusChangesCarryTheWaitingCounts) {
  auto queue = makeQueue();
  auto& changes = record(std::string(ui::notifications::processingQueueDidChange));
  auto a = addRecording(), b = addRecording();
  await(queue->queueTranscription(a, fileOf(a), false, std::nullopt));
  await(queue->queueTranscription(b, fileOf(b), false, std::nullopt));
  await(queue->queueAIGeneration(a));
  std::vector<Request> seen;
  await(queue->setTranscriptionHandler(recordingHandler(seen)));
  runUntil([&] { return changes.size() == 5; });
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  for (const auto& n : changes) counts.emplace_back(*n.integer("transcriptionQueue"), *n.integer("aiGenerationQueue"));
  EXPECT_EQ(counts, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 0}, {2, 0}, {2, 1}, {1, 1}, {0, 1}}));
}

}  // namespace
}  // namespace murmory::app::testing
