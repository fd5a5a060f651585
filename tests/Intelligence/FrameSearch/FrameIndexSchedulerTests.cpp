// The indexing scheduler on a clock the test moves: queueing, order and merging, the drain loop and
// its naps, running and settling jobs, failures and retries, restarts, visual catch-up, cancellation,
// status, pauses, waits, remote videos, the automatic switch, shutdown and sweeps.
#include <gtest/gtest.h>

#include "FrameIndexSchedulerTestSupport.h"

namespace murmory::ai::testing {
namespace {

using Outcome = FrameIndexJobOutcome;
using Origin = FrameIndexOrigin;
using Kind = FrameIndexJobKind;
using Status = FrameIndexStatus;
using Stop = FrameIndexStopReason;
using Pause = FrameIndexPauseReason;
using Phase = db::FrameIndexPhase;
using Event = FrameSearchEvent;
using ::murmory::testing::eventually;

class SchedulerTest : public FrameIndexSchedulerTest {
 public:
  SchedulerTest() { make(); }
  // A stored index row for the recording, of its video's identity unless told otherwise.
  void storeRow(std::int64_t id, Phase phase, std::optional<std::string> lastError = std::nullopt, std::int64_t size = 1000) {
    ASSERT_EQ(database->beginFrameIndex(id, 1, size, 1700000000.0, 60000, true), db::FrameWriteResult::written);
    if (phase == Phase::ready) {
      ASSERT_EQ(database->finishFrameIndex(id, 60000, std::nullopt), db::FrameWriteResult::written);
      if (lastError) database->setFrameIndexPhase(id, Phase::ready, lastError, false);
    } else {
      database->setFrameIndexPhase(id, phase, lastError, false);
    }
  }
};

TEST_F(SchedulerTest, ANewSchedulerIsIdleAndSilent) {
  const auto s = snapshot();
  EXPECT_EQ(s.queued, 0u);
  EXPECT_TRUE(s.autoIndexing);
  EXPECT_TRUE(s.conditions.empty());
  EXPECT_FALSE(s.draining);
  EXPECT_TRUE(s.failures.empty());
  EXPECT_TRUE(events.events().empty());
}

TEST_F(SchedulerTest, AQueuedRecordingRunsAndEveryStepIsReported) {
  const auto id = add();
  enqueue(id);
  ASSERT_TRUE(started(1));
  const auto run = jobs.last();
  EXPECT_EQ(run->request.recordingId, id);
  EXPECT_EQ(run->request.videoURL, videoOf(id));
  EXPECT_EQ(run->request.identity, (VideoFileIdentity{1000, 1700000000.0}));
  EXPECT_EQ(run->request.origin, Origin::newRecording);
  EXPECT_TRUE(lines("Recording " + std::to_string(id) + ": full job queued (new recording)") == 1);
  run->progress(0.5);
  run->progress(0.4);  // backwards: nothing
  run->progress(std::numeric_limits<double>::quiet_NaN());
  settleJob(run, Outcome::completed(3, std::nullopt));
  using K = Event::Kind;
  std::vector<K> expected = {K::statusChanged, K::queueChanged, K::queueChanged, K::jobStarted, K::jobProgress,
                             K::statusChanged, K::jobProgress, K::statusChanged, K::jobEnded, K::statusChanged};
  EXPECT_EQ(events.kinds(), expected);
  EXPECT_EQ(events.statuses(id)[0], Status::queued(std::nullopt));
  EXPECT_EQ(events.statuses(id)[1], Status::indexing(0, std::nullopt));
  EXPECT_EQ(events.statuses(id)[2], Status::indexing(0.5, std::nullopt));
  EXPECT_EQ(lines("Recording " + std::to_string(id) + ": full job ended (completed, 3 frames, visual: false)"), 1u);
  EXPECT_EQ(lines("Recording " + std::to_string(id) + ": full job starts (new recording, attempt 1)"), 1u);
}

TEST_F(SchedulerTest, EnqueueRefusesWhatMayNotOrCannotBeIndexed) {
  // Automatic indexing off: only user requests.
  const auto id = add();
  call(scheduler->setAutoIndexing(false));
  events.clear();
  call(scheduler->setCondition(Pause::recording, true));  // holds the queue
  enqueue(id, Origin::newRecording);
  EXPECT_EQ(lines("Recording " + std::to_string(id) + ": not queued, automatic indexing is off"), 1u);
  EXPECT_EQ(snapshot().queued, 0u);
  enqueue(id, Origin::userRequested);
  EXPECT_EQ(snapshot().queued, 1u);
  // A recording that is not in the database: a line, no event.
  events.clear();
  enqueue(9999, Origin::userRequested);
  EXPECT_EQ(lines("Recording 9999: not queued, it can't be read (DatabaseError "), 1u);
  EXPECT_TRUE(events.events().empty());
  // A video missing or awaiting its mux: not queued, status published.
  const auto missing = add(3600, ScriptedInspector::missing());
  const auto muxing = add(3600, ScriptedInspector::muxPending());
  enqueue(missing, Origin::userRequested);
  enqueue(muxing, Origin::userRequested);
  EXPECT_EQ(lines("Recording " + std::to_string(missing) + ": not queued, its video isn't on this Mac or isn't finished"), 1u);
  EXPECT_EQ(events.lastStatus(missing), Status::notIndexed({FrameVideoAvailability::Kind::missing, 0}));
  EXPECT_EQ(events.lastStatus(muxing), Status::notIndexed({FrameVideoAvailability::Kind::notReady, 0}));
  // After shutdown: nothing at all.
  call(scheduler->shutdown());
  events.clear();
  enqueue(id, Origin::userRequested);
  EXPECT_TRUE(events.events().empty());
}

TEST_F(SchedulerTest, AVideoOutsideTheRecordingsFolderIsMissingAndNeverOpened) {
  const auto audio = folder.path() / "elsewhere" / "call.mov";
  std::filesystem::create_directories(audio.parent_path());
  const auto id = database->saveRecording("Call", clock.now(), 60, audio, 5, std::nullopt, std::nullopt, std::nullopt, false);
  inspector->set(platform::recordingVideoFile(audio), ScriptedInspector::local());
  enqueue(id, Origin::userRequested);
  EXPECT_EQ(events.lastStatus(id), Status::notIndexed({FrameVideoAvailability::Kind::missing, 0}));
  EXPECT_EQ(jobs.count(), 0u);
  EXPECT_EQ(call(scheduler->status(id)), Status::notIndexed({FrameVideoAvailability::Kind::missing, 0}));
  EXPECT_FALSE(FrameIndexScheduler::videoURL(audio, recordings()));
  EXPECT_EQ(FrameIndexScheduler::videoURL(recordings() / "a.mov", recordings()), recordings() / "a_video.mov");
  EXPECT_FALSE(FrameIndexScheduler::videoURL(recordings() / ".." / "a.mov", recordings()));
}

TEST_F(SchedulerTest, RepeatedRequestsMergeAndKeepTheirPlace) {
  call(scheduler->setCondition(Pause::recording, true));
  const auto id = add();
  enqueue(id);
  const auto first = queued().at(0).sequence;
  events.clear();
  enqueue(id);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].sequence, first);  // same origin: the waiting entry keeps its place
  EXPECT_EQ(events.count(Event::Kind::queueChanged), 0u);
  EXPECT_EQ(lines("Recording " + std::to_string(id) + ": full job queued (new recording)"), 2u);
  enqueue(id, Origin::userRequested, true);
  const auto merged = queued().at(0);
  EXPECT_EQ(merged.origin, Origin::userRequested);
  EXPECT_GT(merged.sequence, first);
  EXPECT_TRUE(merged.reset);
  EXPECT_EQ(merged.group, FrameIndexPlanner::Group::resume);  // the earlier group stays
  // A full entry replaces a waiting visual-only one; a visual-only one never joins a full one.
  const auto other = add();
  enqueue(other, Origin::userRequested, false, false, Kind::visualOnly);
  enqueue(other, Origin::userRequested);
  std::size_t visual = 0;
  for (const auto& e : queued()) visual += e.kind == Kind::visualOnly;
  EXPECT_EQ(visual, 0u);
  enqueue(other, Origin::userRequested, false, false, Kind::visualOnly);
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(SchedulerTest, TheQueueRunsByOriginThenGroupThenNewestRecording) {
  call(scheduler->setCondition(Pause::recording, true));
  const auto old = add(7200), recent = add(60), user = add(100000), fresh = add(30), rebuild = add(10);
  enqueue(old, Origin::backfill);
  enqueue(recent, Origin::backfill);
  enqueue(rebuild, Origin::backfill, true);
  enqueue(fresh, Origin::newRecording);
  enqueue(user, Origin::userRequested);
  jobs.immediately = Outcome::completed(1, std::nullopt);
  call(scheduler->setCondition(Pause::recording, false));
  clock.advance(5);
  // Background jobs are held back after one another; the clock moves them along.
  for (int i = 0; i < 6 && jobs.count() < 5; ++i) {
    eventually([&] { return snapshot().napping || jobs.count() >= 5; });
    clock.advance(configuration.backfillPause);
  }
  ASSERT_TRUE(started(5));
  std::vector<std::int64_t> order;
  for (const auto& run : jobs.runs()) order.push_back(run->request.recordingId);
  EXPECT_EQ(order, (std::vector<std::int64_t>{user, fresh, rebuild, recent, old}));
}

TEST_F(SchedulerTest, AUserRequestPreemptsARunningBackgroundJobWhichGoesBackAtTheHead) {
  const auto background = add(), wanted = add();
  enqueue(background, Origin::backfill);
  ASSERT_TRUE(started(1));
  jobs.last()->progress(0.3);
  enqueue(wanted, Origin::userRequested);
  ASSERT_TRUE(started(2));
  EXPECT_EQ(jobs.runs()[0]->token->reason(), Stop::preempted());
  EXPECT_EQ(jobs.last()->request.recordingId, wanted);
  const auto back = queued();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].atHead);
  EXPECT_EQ(back[0].journalFraction, 0.3);
  EXPECT_EQ(back[0].origin, Origin::backfill);
}

TEST_F(SchedulerTest, APauseStopsTheJobAndHoldsTheQueueUntilTheResumeTime) {
  const auto id = add();
  enqueue(id);
  ASSERT_TRUE(started(1));
  call(scheduler->setCondition(Pause::thermal, true));
  EXPECT_EQ(jobs.last()->token->reason(), Stop::paused(Pause::thermal));
  EXPECT_TRUE(eventually([&] { return queued().size() == 1; }));
  EXPECT_TRUE(queued()[0].atHead);
  EXPECT_EQ(events.count(Event::Kind::pauseChanged), 1u);
  events.clear();
  call(scheduler->setCondition(Pause::thermal, true));  // already active: nothing
  EXPECT_TRUE(events.events().empty());
  const auto cleared = clock.now();
  call(scheduler->setCondition(Pause::thermal, false));
  EXPECT_EQ(lines("Indexing pause over: thermal, resuming after 30 s"), 1u);
  clock.advance(2);
  call(scheduler->setCondition(Pause::lowPowerMode, true));
  call(scheduler->setCondition(Pause::lowPowerMode, false));
  // The resume time never moves back: still 30 s after the thermal pause cleared.
  EXPECT_EQ(snapshot().resumeNotBefore, cleared + std::chrono::seconds(30));
  clock.advance(20);
  // The drain's nap looked at the clock and slept on: no job before the resume time.
  ASSERT_TRUE(eventually([&] { return clock.sleepersSleptOn(); }));
  EXPECT_EQ(jobs.count(), 1u);
  clock.advance(10);
  EXPECT_TRUE(started(2));
}

TEST_F(SchedulerTest, PauseReportsShowTheFirstReasonAndRefreshWaitingEntries) {
  call(scheduler->setCondition(Pause::lowPowerMode, true));
  const auto id = add();
  enqueue(id);
  events.clear();
  call(scheduler->setCondition(Pause::recording, true));
  EXPECT_EQ(events.events().back(), Event::statusChanged(id, Status::queued(Pause::recording)));
  events.clear();
  call(scheduler->setCondition(Pause::thermal, true));  // recording still shown: nothing
  EXPECT_TRUE(events.events().empty());
  call(scheduler->setCondition(Pause::recording, false));
  EXPECT_EQ(events.events()[0], Event::pauseChanged(Pause::lowPowerMode));
  EXPECT_EQ(events.lastStatus(id), Status::queued(Pause::lowPowerMode));
  call(scheduler->setCondition(Pause::lowPowerMode, false));
  call(scheduler->setCondition(Pause::thermal, false));
  EXPECT_EQ(events.events().back(), Event::statusChanged(id, Status::queued(std::nullopt)));
}

TEST_F(SchedulerTest, FailuresAreRetriedAfterTheirDelaysThenGivenUp) {
  const auto id = add();
  storeRow(id, Phase::pending);
  enqueue(id, Origin::userRequested);
  const FrameIndexFailure failure{FrameIndexFailure::Kind::textReaderBusy, true};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(started(attempt));
    const auto before = clock.now();
    settleJob(jobs.last(), Outcome::failed(failure));
    if (attempt < 3) {
      const auto retry = queued();
      ASSERT_EQ(retry.size(), 1u) << attempt;
      const double delay = attempt == 1 ? 120 : 600;
      EXPECT_EQ(retry[0].notBefore, before + std::chrono::seconds(static_cast<int>(delay)));
      EXPECT_EQ(retry[0].failedAttempts, attempt);
      EXPECT_EQ(database->frameIndexState(id)->phase, Phase::pending);
      EXPECT_EQ(lines("Recording " + std::to_string(id) + ": tried again in " + std::to_string(static_cast<int>(delay)) +
                      " s (attempt " + std::to_string(attempt + 1) + ")"),
                1u);
      eventually([&] { return snapshot().napping; });
      clock.advance(delay);
    }
  }
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(database->frameIndexState(id)->phase, Phase::failed);
  EXPECT_EQ(database->frameIndexState(id)->failureCount, 3);
  EXPECT_EQ(lines("Recording " + std::to_string(id) + ": indexing failed (textReaderBusy) after 3 attempts"), 1u);
  EXPECT_EQ(events.lastStatus(id), Status::failed({FrameIndexFailure::Kind::textReaderBusy, true}));
  // Without a stored row the failure is remembered in memory, exactly as reported.
  const auto other = add();
  enqueue(other, Origin::userRequested);
  ASSERT_TRUE(started(4));
  settleJob(jobs.last(), Outcome::failed({FrameIndexFailure::Kind::unreadableVideo, false}));
  EXPECT_EQ(snapshot().failures.at(other), (FrameIndexFailure{FrameIndexFailure::Kind::unreadableVideo, false}));
  EXPECT_EQ(call(scheduler->status(other)), Status::failed({FrameIndexFailure::Kind::unreadableVideo, false}));
}

TEST_F(SchedulerTest, AHugeRetryDelayIsSleptADayAtATime) {
  configuration.retryDelays = {1e300};
  make();
  const auto id = add();
  enqueue(id, Origin::userRequested);
  ASSERT_TRUE(started(1));
  settleJob(jobs.last(), Outcome::failed({FrameIndexFailure::Kind::unknown, true}));
  ASSERT_TRUE(eventually([&] { return snapshot().napping; }));
  for (double asked : clock.asked()) EXPECT_LE(asked, 86400.0);
  clock.advance(86400);
  ASSERT_TRUE(eventually([&] { return clock.asked().size() >= 2; }));
  EXPECT_EQ(jobs.count(), 1u);
}

TEST_F(SchedulerTest, ARestartIsQueuedOnceThenLeftToTheNextSweep) {
  const auto id = add();
  enqueue(id, Origin::userRequested);
  ASSERT_TRUE(started(1));
  settleJob(jobs.last(), Outcome::restartNeeded());
  ASSERT_TRUE(started(2));  // once, as a fresh full pass
  EXPECT_EQ(jobs.last()->request.kind, Kind::full);
  settleJob(jobs.last(), Outcome::restartNeeded());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(jobs.count(), 2u);
  EXPECT_EQ(lines("Recording " + std::to_string(id) + ": its video keeps changing; left to the next sweep"), 1u);
}

TEST_F(SchedulerTest, ACompletedTextOnlyIndexGetsAVisualPassWhileAModelIsInstalled) {
  provider->setModel("eg2:t70");
  call(scheduler->setCondition(Pause::recording, true));
  const auto id = add();
  enqueue(id, Origin::userRequested);
  call(scheduler->setCondition(Pause::recording, false));
  clock.advance(5);
  ASSERT_TRUE(started(1));
  storeRow(id, Phase::ready);
  jobs.finish(jobs.last(), Outcome::completed(2, std::nullopt));
  ASSERT_TRUE(started(2));
  EXPECT_EQ(jobs.last()->request.kind, Kind::visualOnly);
  EXPECT_EQ(jobs.last()->request.origin, Origin::backfill);
}

TEST_F(SchedulerTest, CancellingAWaitingOrRunningRecording) {
  call(scheduler->setCondition(Pause::recording, true));
  const auto waiting = add();
  storeRow(waiting, Phase::indexing);
  enqueue(waiting, Origin::userRequested);
  call(scheduler->cancel(waiting, Stop::cancelledByUser()));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(database->frameIndexState(waiting)->phase, Phase::cancelled);
  EXPECT_EQ(events.lastStatus(waiting), Status::cancelled());
  EXPECT_EQ(lines("Recording " + std::to_string(waiting) + ": indexing called off (cancelled by the user)"), 1u);
  // Nothing to call off: no line, a ready row stays ready.
  const auto ready = add();
  storeRow(ready, Phase::ready);
  call(scheduler->cancel(ready, Stop::cancelledByUser()));
  EXPECT_EQ(lines("Recording " + std::to_string(ready) + ": indexing called off"), 0u);
  EXPECT_EQ(database->frameIndexState(ready)->phase, Phase::ready);
  // A running job is stopped and not put back; its end reports it.
  call(scheduler->setCondition(Pause::recording, false));
  clock.advance(5);
  const auto running = add();
  storeRow(running, Phase::indexing);
  enqueue(running, Origin::userRequested);
  ASSERT_TRUE(started(1));
  call(scheduler->cancel(running, Stop::cancelledByUser()));
  ASSERT_TRUE(eventually([&] { return !snapshot().runningRecording; }));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(database->frameIndexState(running)->phase, Phase::cancelled);
}

TEST_F(SchedulerTest, ADeletedRecordingIsForgotten) {
  const auto id = add();
  enqueue(id, Origin::userRequested);
  ASSERT_TRUE(started(1));
  database->deleteRecording(id);
  events.clear();
  call(scheduler->cancel(id, Stop::recordingDeleted()));
  ASSERT_TRUE(eventually([&] { return !snapshot().runningRecording; }));
  EXPECT_TRUE(events.statuses(id).empty());
  EXPECT_FALSE(snapshot().reportedRecordings.count(id));
}

TEST_F(SchedulerTest, ADeletedVideoCancelsAndReportsTheRecording) {
  const auto id = add();
  storeRow(id, Phase::ready);
  enqueue(id, Origin::userRequested);
  ASSERT_TRUE(started(1));
  setVideo(id, ScriptedInspector::missing());
  call(scheduler->videoDeleted(id));
  EXPECT_EQ(jobs.last()->token->reason(), Stop::recordingDeleted());
  ASSERT_TRUE(eventually([&] { return !snapshot().runningRecording; }));
  EXPECT_EQ(events.lastStatus(id)->kind, Status::Kind::ready);
  EXPECT_TRUE(snapshot().reportedRecordings.count(id));
}

TEST_F(SchedulerTest, StatusJoinsTheStoredRowTheVideoAndTheSchedulersState) {
  provider->setModel("eg2:t70");
  struct Case {
    const char* what;
    std::optional<Phase> phase;
    std::optional<std::string> lastError;
    VideoFileState video;
    Status expected;
  };
  using V = FrameVideoAvailability;
  const Case cases[] = {
      {"never indexed", std::nullopt, std::nullopt, ScriptedInspector::local(), Status::notIndexed({V::Kind::local, 0})},
      {"interrupted, video in the cloud", Phase::indexing, std::nullopt, ScriptedInspector::inCloud(2000000),
       Status::notIndexed({V::Kind::inICloud, 2000000})},
      {"interrupted", Phase::pending, std::nullopt, ScriptedInspector::local(), Status::queued(std::nullopt)},
      {"failed", Phase::failed, std::string("storageFailed"), ScriptedInspector::local(),
       Status::failed({FrameIndexFailure::Kind::storageFailed, true})},
      {"failed, no kind", Phase::failed, std::string("visual:nope"), ScriptedInspector::local(),
       Status::failed({FrameIndexFailure::Kind::unknown, true})},
      {"cancelled", Phase::cancelled, std::nullopt, ScriptedInspector::local(), Status::cancelled()},
      {"ready, lacking vectors", Phase::ready, std::nullopt, ScriptedInspector::local(),
       Status::ready({FrameVisualCoverage::Kind::addingVisual, {}, std::nullopt})},
      {"ready, video in the cloud", Phase::ready, std::nullopt, ScriptedInspector::inCloud(5),
       Status::ready({FrameVisualCoverage::Kind::textOnly, FrameTextOnlyReason::videoNotLocal, std::nullopt})},
      {"ready, visual failed", Phase::ready, std::string("visual:modelFailed"), ScriptedInspector::local(),
       Status::ready({FrameVisualCoverage::Kind::textOnly, FrameTextOnlyReason::visualFailed, std::nullopt})},
  };
  for (const auto& c : cases) {
    const auto id = add(3600, c.video);
    if (c.phase) storeRow(id, *c.phase, c.lastError);
    EXPECT_EQ(call(scheduler->status(id)), c.expected) << c.what;
  }
  EXPECT_EQ(call(scheduler->status(424242)), Status::notIndexed({V::Kind::missing, 0}));
  provider->setModel(std::nullopt);
  const auto textOnly = add();
  storeRow(textOnly, Phase::ready);
  EXPECT_EQ(call(scheduler->status(textOnly)),
            Status::ready({FrameVisualCoverage::Kind::textOnly, FrameTextOnlyReason::modelNotInstalled, std::nullopt}));
  // Automatic indexing off: an interrupted index shows as cancelled.
  const auto pending = add();
  storeRow(pending, Phase::pending);
  call(scheduler->setAutoIndexing(false));
  EXPECT_EQ(call(scheduler->status(pending)), Status::cancelled());
  call(scheduler->shutdown());
  EXPECT_EQ(call(scheduler->status(pending)), Status::unavailable(FrameSearchUnavailableReason::starting));
}

TEST_F(SchedulerTest, AQueuedEntryWithAJournalShowsItsShareWhilePaused) {
  const auto id = add();
  ASSERT_EQ(database->beginFrameIndex(id, 1, 1000, 1700000000.0, 61000, false), db::FrameWriteResult::written);
  ASSERT_EQ(database->checkpointFrameIndex(id, 25000, 6), db::FrameWriteResult::written);
  call(scheduler->setCondition(Pause::searching, true));
  enqueue(id, Origin::userRequested);
  EXPECT_EQ(queued()[0].journalFraction, 0.46);  // 6 of 13 samples
  EXPECT_EQ(call(scheduler->status(id)), Status::indexing(0.46, Pause::searching));
  call(scheduler->setCondition(Pause::searching, false));
  EXPECT_EQ(call(scheduler->status(id)), Status::queued(std::nullopt));
}

TEST_F(SchedulerTest, WaitingForTheRunningJobToLetGo) {
  EXPECT_TRUE(eventually([&] { return true; }));
  call(scheduler->waitForEmbedderRelease(0));  // nothing runs: at once, no line
  EXPECT_EQ(lines("The indexing job didn't let go"), 0u);
  const auto id = add();
  enqueue(id, Origin::userRequested);
  ASSERT_TRUE(started(1));
  jobs.endOnStop = false;
  std::atomic<bool> released{false};
  asio::co_spawn(platform::mainContext(), [&]() -> asio::awaitable<void> {
    co_await scheduler->waitForEmbedderRelease(5);
    released = true;
  }, asio::detached);
  ASSERT_TRUE(eventually([&] {
    ::murmory::testing::runMainUntil([] { return true; });
    return snapshot().jobEndWaiters == 1;
  }));
  clock.advance(5);
  ASSERT_TRUE(::murmory::testing::runMainUntil([&] { return released.load(); }));
  EXPECT_EQ(lines("The indexing job didn't let go of its model within 5.0 s"), 1u);
  released = false;
  asio::co_spawn(platform::mainContext(), [&]() -> asio::awaitable<void> {
    co_await scheduler->waitForEmbedderRelease(5);
    released = true;
  }, asio::detached);
  ASSERT_TRUE(eventually([&] {
    ::murmory::testing::runMainUntil([] { return true; });
    return snapshot().jobEndWaiters == 1;
  }));
  jobs.finish(jobs.last(), Outcome::completed(0, std::nullopt));
  ASSERT_TRUE(::murmory::testing::runMainUntil([&] { return released.load(); }));
  EXPECT_EQ(lines("The indexing job didn't let go of its model within 5.0 s"), 1u);
}

TEST_F(SchedulerTest, ARemoteVideoIsWaitedForAndQueuedWhenItArrives) {
  const auto id = add(3600, ScriptedInspector::inCloud(5000));
  enqueue(id, Origin::newRecording, false, true);
  EXPECT_EQ(inspector->downloads.size(), 1u);
  EXPECT_EQ(events.lastStatus(id), Status::downloadingVideo());
  EXPECT_EQ(call(scheduler->status(id)), Status::downloadingVideo());
  enqueue(id, Origin::newRecording, true, true);  // merged into the wait: no second download
  EXPECT_EQ(inspector->downloads.size(), 1u);
  clock.advance(2);
  setVideo(id, ScriptedInspector::local());
  clock.advance(2);
  ASSERT_TRUE(started(1));
  EXPECT_EQ(jobs.last()->request.origin, Origin::userRequested);
  EXPECT_TRUE(jobs.last()->request.reset);
  EXPECT_EQ(lines("Recording " + std::to_string(id) + ": downloading its video from iCloud"), 1u);
}

TEST_F(SchedulerTest, ARemoteVideoThatNeverComesIsAFailure) {
  configuration.iCloudDownloadTimeout = 6;
  make();
  const auto id = add(3600, ScriptedInspector::inCloud(5000));
  enqueue(id, Origin::userRequested, false, true);
  for (int i = 0; i < 3; ++i) {
    eventually([&] { return clock.asked().size() >= static_cast<std::size_t>(i + 1); });
    clock.advance(2);
  }
  ASSERT_TRUE(eventually([&] { return snapshot().downloads.empty(); }));
  EXPECT_EQ(events.lastStatus(id), Status::failed({FrameIndexFailure::Kind::videoDownloadFailed, true}));
  EXPECT_EQ(lines("Recording " + std::to_string(id) + ": its video didn't arrive from iCloud within 6 s"), 1u);
  // A download that can't even start.
  inspector->refuseDownload = true;
  const auto refused = add(3600, ScriptedInspector::inCloud(5000));
  enqueue(refused, Origin::userRequested, false, true);
  EXPECT_EQ(events.lastStatus(refused), Status::failed({FrameIndexFailure::Kind::videoDownloadFailed, true}));
  // Without permission to download: not queued.
  const auto remote = add(3600, ScriptedInspector::inCloud(1));
  enqueue(remote, Origin::userRequested);
  EXPECT_EQ(events.lastStatus(remote), Status::notIndexed({FrameVideoAvailability::Kind::inICloud, 1}));
}

TEST_F(SchedulerTest, SwitchingAutomaticIndexingOffStopsAutomaticWorkOnly) {
  call(scheduler->setCondition(Pause::recording, true));
  const auto mine = add(), automatic = add();
  enqueue(mine, Origin::userRequested);
  enqueue(automatic, Origin::newRecording);
  call(scheduler->setAutoIndexing(false));
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].recordingId, mine);
  EXPECT_EQ(lines("Automatic video indexing turned off"), 1u);
  call(scheduler->setAutoIndexing(false));
  EXPECT_EQ(lines("Automatic video indexing turned off"), 1u);
  // A running automatic job is stopped as disabled and not put back.
  call(scheduler->setCondition(Pause::recording, false));
  clock.advance(5);
  ASSERT_TRUE(started(1));
  settleJob(jobs.last(), Outcome::completed(1, std::nullopt));
  call(scheduler->setAutoIndexing(true));
  enqueue(automatic, Origin::newRecording);
  ASSERT_TRUE(started(2));
  call(scheduler->setAutoIndexing(false));
  EXPECT_EQ(jobs.last()->token->reason(), Stop::disabled());
  ASSERT_TRUE(eventually([&] { return !snapshot().runningRecording; }));
  EXPECT_TRUE(queued().empty());
}

TEST_F(SchedulerTest, ShutdownStopsEverythingAndRefusesLaterWork) {
  const auto id = add();
  enqueue(id, Origin::userRequested);
  ASSERT_TRUE(started(1));
  call(scheduler->shutdown());
  EXPECT_EQ(jobs.last()->token->reason(), Stop::shuttingDown());
  EXPECT_EQ(lines("Video indexing shut down"), 1u);
  EXPECT_TRUE(snapshot().isShutDown);
  call(scheduler->shutdown());
  EXPECT_EQ(lines("Video indexing shut down"), 1u);
  call(scheduler->setCondition(Pause::recording, true));
  EXPECT_TRUE(snapshot().conditions.empty());
}

TEST_F(SchedulerTest, TheLaunchSweepQueuesRecentRecordingsAndReportsThem) {
  const auto recent = add(3600), old = add(40 * 86400.0), remote = add(60, ScriptedInspector::inCloud(1));
  call(scheduler->setCondition(Pause::recording, true));
  call(scheduler->runSweep(FrameIndexSweep::launch));
  const auto entries = queued();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].recordingId, recent);
  EXPECT_EQ(entries[0].origin, Origin::backfill);
  EXPECT_EQ(lines("The launch sweep queued 1 jobs over 3 recordings"), 1u);
  EXPECT_EQ(logs.countStartingWith("FrameSearch", "The launch sweep left out: videoNotLocal 1, outsideWindow 1"), 1u);
  EXPECT_EQ(events.lastStatus(recent), Status::queued(Pause::recording));
  EXPECT_TRUE(events.statuses(old).empty());
  (void)remote;
  // With automatic indexing off the launch sweep does nothing.
  call(scheduler->setAutoIndexing(false));
  call(scheduler->runSweep(FrameIndexSweep::launch));
  EXPECT_EQ(lines("The launch sweep didn't run: automatic indexing is off"), 1u);
}

TEST_F(SchedulerTest, RebuildingEverythingDeletesEveryIndexAndQueuesEveryLocalRecording) {
  const auto a = add(), b = add(), gone = add(3600, ScriptedInspector::missing());
  storeRow(a, Phase::ready);
  storeRow(gone, Phase::ready);
  call(scheduler->setCondition(Pause::recording, true));
  call(scheduler->runSweep(FrameIndexSweep::rebuildAll));
  EXPECT_FALSE(database->frameIndexState(a));
  EXPECT_FALSE(database->frameIndexState(gone));
  const auto entries = queued();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_TRUE(e.reset);
  EXPECT_TRUE(events.lastStatus(gone));  // had a stored row: reported afresh
  (void)b;
}

TEST_F(SchedulerTest, SweepsRunOneAfterAnotherInRequestOrder) {
  for (int i = 0; i < 3; ++i) add();
  std::atomic<int> done{0};
  auto sweep = [&](FrameIndexSweep s) -> asio::awaitable<void> {
    co_await scheduler->runSweep(s);
    ++done;
  };
  asio::co_spawn(platform::mainContext(), sweep(FrameIndexSweep::allLocal), asio::detached);
  asio::co_spawn(platform::mainContext(), sweep(FrameIndexSweep::visualCatchUp), asio::detached);
  ASSERT_TRUE(::murmory::testing::runMainUntil([&] { return done == 2; }));
  const auto first = logs.countStartingWith("FrameSearch", "The index-all sweep queued");
  const auto second = logs.countStartingWith("FrameSearch", "The visual catch-up sweep queued");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 1u);
  std::vector<std::string> order;
  for (const auto& m : logs.messages("FrameSearch"))
    if (m.find(" sweep queued ") != std::string::npos) order.push_back(m.substr(0, m.find(" sweep")));
  EXPECT_EQ(order, (std::vector<std::string>{"The index-all", "The visual catch-up"}));
}

TEST_F(SchedulerTest, RemovingTheVisualModelDropsVisualPasses) {
  provider->setModel("m");
  call(scheduler->setCondition(Pause::recording, true));
  const auto a = add(), b = add();
  enqueue(a, Origin::userRequested, false, false, Kind::visualOnly);
  enqueue(b, Origin::userRequested);
  call(scheduler->cancelVisualPasses());
  const auto entries = queued();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].recordingId, b);
  EXPECT_TRUE(events.lastStatus(a));
}

}  // namespace
}  // namespace murmory::ai::testing
