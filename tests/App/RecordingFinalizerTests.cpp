// The recording finalizer over fakes: what is saved and announced before the mux, the mux outcomes
// and what each leaves behind, recovery order, cancellation of deleted recordings and the drain.
#include <gtest/gtest.h>

#include "App/Coordinator/RecordingFinalizer.h"
#include "Database/PendingVideoMux.h"
#include "App/RecordingFakes.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app::testing {
namespace {

using Request = RecordedTranscriptionRequests::Request;

class FinalizerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::mainContext().restart(); }
  void TearDown() override {
    runUntil([&] { return !rig.finalizer->hasInFlightMuxes(); }, 2000ms);
    platform::mainContext().restart();
    platform::mainContext().run_for(20ms);
  }

  CapturedRecording capture(bool withVideo) {
    CapturedRecording c;
    c.audioURL = folder / "Weekly sync.mov";
    touch(c.audioURL);
    c.date = std::chrono::system_clock::now();
    c.duration = 60;
    c.fileSize = 100;
    c.appName = "Zoom";
    c.meetingPlatform = "zoom";
    if (withVideo) {
      c.videoURL = folder / "Weekly sync_video.mov";
      touch(*c.videoURL);
      c.audioLeadTime = 0.8;
    }
    return c;
  }
  std::optional<std::int64_t> finalize(CapturedRecording c, FinalizeTrigger trigger = FinalizeTrigger::manual,
                                       MuxPolicy policy = MuxPolicy::full()) {
    std::optional<std::int64_t> id;
    run([&]() -> asio::awaitable<void> { id = co_await rig.finalizer->finalize(std::move(c), trigger, policy); });
    return id;
  }

  murmory::testing::TempFolder folder{std::filesystem::temp_directory_path(), "murmory-finalizer-"};
  murmory::testing::LogCapture logs;
  FinalizerRig rig;
};

TEST_F(FinalizerTest, ARecordingWithoutVideoIsSavedAnnouncedAndQueued) {
  auto c = capture(false);
  c.notes = {db::NewRecordingNote{1.0, "idea", {}, std::chrono::system_clock::now()}};
  c.roster = ai::MeetingRosterTimeline{};
  auto id = finalize(c);
  ASSERT_EQ(id, 1);
  EXPECT_EQ(rig.rows->rows.at(0).title, "Weekly sync");
  EXPECT_FALSE(rig.rows->rows.at(0).audioLeadTime);
  EXPECT_EQ(rig.rows->log, (std::vector<std::string>{"row", "roster", "notes"}));
  EXPECT_EQ(rig.notifier->log, (std::vector<std::string>{"saved 1"}));  // no processing notices
  EXPECT_EQ(rig.queue->requests(), (std::vector<Request>{{Request::Kind::queue, 1, c.audioURL}}));
  EXPECT_EQ(logs.countStartingWith("Recording", "Finalize: recording 1 saved before mux (trigger manual, video none,"), 1u);
}

TEST_F(FinalizerTest, AFailedRowSaveAnnouncesNothingAndDropsTheNotesPictures) {
  auto c = capture(false);
  for (int i = 0; i < 3; ++i) {
    auto picture = folder / ("staged-" + std::to_string(i) + ".png");
    touch(picture);
    c.notes.push_back({double(i), "n", {{picture, 1, 1}}, std::chrono::system_clock::now()});
  }
  rig.rows->saveFails = true;
  EXPECT_FALSE(finalize(c));
  EXPECT_TRUE(rig.notifier->log.empty());
  EXPECT_TRUE(rig.queue->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "staged-0.png"));
  EXPECT_TRUE(logs.contains("Recording", "3 notes dropped: the recording wasn't saved"));
}

TEST_F(FinalizerTest, AFailingDetailLeavesTheOthersAndTheAnnouncement) {
  auto c = capture(false);
  c.roster = ai::MeetingRosterTimeline{};
  c.calendarEvent = db::RecordingCalendarEvent{};
  c.notes = {db::NewRecordingNote{}};
  rig.rows->rosterFails = true;
  ASSERT_TRUE(finalize(c));
  EXPECT_EQ(rig.rows->log, (std::vector<std::string>{"row", "roster", "calendar", "notes"}));
  EXPECT_EQ(rig.notifier->log, (std::vector<std::string>{"saved 1"}));
  EXPECT_EQ(logs.countStartingWith("MeetingRoster", "Couldn't save the roster for recording 1"), 1u);
}

TEST_F(FinalizerTest, AVideoThatCannotBeMarkedMakesAnAudioOnlyRecording) {
  rig.muxer->markFails = true;
  auto c = capture(true);
  ASSERT_TRUE(finalize(c));
  EXPECT_FALSE(rig.finalizer->hasInFlightMuxes());
  EXPECT_EQ(rig.queue->requests().size(), 1u);
  EXPECT_EQ(rig.rows->rows.at(0).audioLeadTime, 0.8);  // the row keeps what the capture measured
}

struct MuxCase {
  const char* name;
  FakeMuxer::Behaviour behaviour;
  const char* outcome;
  std::int64_t failed, slow;
  bool queued;
};

TEST_F(FinalizerTest, MuxOutcomesCountNotifyAndReleaseBeforeQueueing) {
  const MuxCase cases[] = {
      {"muxed", FakeMuxer::Behaviour::succeed, "muxed", 0, 0, true},
      {"slow", FakeMuxer::Behaviour::timedOut, "deferred", 0, 1, true},
      {"failed", FakeMuxer::Behaviour::noProgress, "deferred", 1, 0, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FinalizerRig local;
    local.muxer->behaviour = k.behaviour;
    local.muxer->delay = 20ms;
    auto c = capture(true);
    std::optional<std::int64_t> id;
    run([&]() -> asio::awaitable<void> { id = co_await local.finalizer->finalize(c, FinalizeTrigger::meetingEnded, MuxPolicy::full()); });
    ASSERT_EQ(id, 1);
    EXPECT_TRUE(local.activity.isMuxing(1));  // held from before the save notice until the mux ends
    ASSERT_TRUE(runUntil([&] { return !local.finalizer->hasInFlightMuxes(); }));
    EXPECT_FALSE(local.activity.isMuxing(1));
    EXPECT_EQ(local.notifier->log, (std::vector<std::string>{"saved 1", "started 1", "completed 1",
                                                           std::string("video 1 ") + k.outcome}));
    EXPECT_EQ(db::PendingVideoMux::failedAttempts(*c.videoURL), k.failed);
    EXPECT_EQ(db::PendingVideoMux::slowAttempts(*c.videoURL), k.slow);
    EXPECT_EQ(local.queue->requests(),
              (std::vector<Request>{{Request::Kind::release, 1, {}}, {Request::Kind::queue, 1, c.audioURL}}));
    EXPECT_EQ(local.muxer->leads, std::vector<double>{0.8});
    std::filesystem::remove(*c.videoURL);
  }
}

TEST_F(FinalizerTest, ADeletedRecordingsMuxIsCancelledItsVideoRemovedAndNothingQueued) {
  rig.muxer->behaviour = FakeMuxer::Behaviour::hang;
  auto c = capture(true);
  ASSERT_EQ(finalize(c), 1);
  ASSERT_TRUE(runUntil([&] { return rig.muxer->running.load() == 1; }));
  rig.finalizer->cancel(7);  // no mux: nothing remembered
  rig.finalizer->cancel(1);
  ASSERT_TRUE(runUntil([&] { return !rig.finalizer->hasInFlightMuxes(); }));
  EXPECT_FALSE(std::filesystem::exists(*c.videoURL));
  EXPECT_EQ(db::PendingVideoMux::failedAttempts(*c.videoURL), 0);
  EXPECT_EQ(rig.notifier->log, (std::vector<std::string>{"saved 1", "started 1", "completed 1"}));
  EXPECT_TRUE(rig.queue->requests().empty());
  EXPECT_TRUE(logs.contains("Recording", "Finalize: recording 1 was deleted during its mux; its video was removed"));
}

TEST_F(FinalizerTest, AnAudioFileGoneDuringTheMuxKeepsTheVideoPendingAndTheRow) {
  rig.muxer->behaviour = FakeMuxer::Behaviour::noProgress;
  rig.muxer->delay = 50ms;
  auto c = capture(true);
  ASSERT_EQ(finalize(c), 1);
  std::filesystem::rename(c.audioURL, folder / "moved.mov");  // renamed, not deleted
  ASSERT_TRUE(runUntil([&] { return !rig.finalizer->hasInFlightMuxes(); }));
  EXPECT_TRUE(std::filesystem::exists(*c.videoURL));
  EXPECT_EQ(rig.rows->rows.size(), 1u);
  EXPECT_TRUE(rig.queue->requests().empty());
  EXPECT_EQ(rig.notifier->log, (std::vector<std::string>{"saved 1", "started 1", "completed 1"}));
  EXPECT_TRUE(logs.contains("Recording", "Finalize: recording 1 has no audio file now; its video stays pending"));
}

TEST_F(FinalizerTest, DeferringToRecoveryStartsNoMuxAndQueuesNothing) {
  auto c = capture(true);
  ASSERT_EQ(finalize(c, FinalizeTrigger::quit, MuxPolicy::deferToRecovery()), 1);
  EXPECT_FALSE(rig.finalizer->hasInFlightMuxes());
  EXPECT_FALSE(rig.activity.isMuxing(1));
  EXPECT_EQ(rig.muxer->marked.size(), 1u);
  EXPECT_TRUE(rig.queue->requests().empty());
  EXPECT_TRUE(logs.contains("Recording", "Finalize: mux of recording 1 left to launch recovery"));
}

TEST_F(FinalizerTest, WithinBudgetCancelsAMuxAtTheDeadlineAndLeavesItPending) {
  rig.muxer->behaviour = FakeMuxer::Behaviour::hang;
  auto c = capture(true);
  auto deadline = std::chrono::system_clock::now() + 200ms;
  ASSERT_EQ(finalize(c, FinalizeTrigger::quit, MuxPolicy::withinBudget(deadline)), 1);
  EXPECT_GE(std::chrono::system_clock::now(), deadline);
  EXPECT_FALSE(rig.finalizer->hasInFlightMuxes());
  EXPECT_TRUE(std::filesystem::exists(*c.videoURL));
  EXPECT_EQ(db::PendingVideoMux::failedAttempts(*c.videoURL) + db::PendingVideoMux::slowAttempts(*c.videoURL), 0);
  EXPECT_EQ(rig.notifier->log, (std::vector<std::string>{"saved 1", "started 1", "completed 1", "video 1 deferred"}));
  EXPECT_TRUE(rig.queue->requests().empty());
  EXPECT_TRUE(logs.contains("Recording", "Finalize: 1 muxes stopped at the quit deadline; recovery finishes them at the next launch"));
}

TEST_F(FinalizerTest, DrainReturnsAtOnceWithoutMuxesAndWaitsForThoseThatFinishInTime) {
  run([&]() -> asio::awaitable<void> { co_await rig.finalizer->drain(std::chrono::system_clock::now() + 10s); });
  rig.muxer->delay = 30ms;
  auto c = capture(true);
  ASSERT_EQ(finalize(c), 1);
  run([&]() -> asio::awaitable<void> { co_await rig.finalizer->drain(std::chrono::system_clock::now() + 10s); });
  EXPECT_FALSE(rig.finalizer->hasInFlightMuxes());
  EXPECT_EQ(rig.notifier->log.back(), "video 1 muxed");
  EXPECT_EQ(logs.countStartingWith("Recording", "Finalize: 1 muxes stopped"), 0u);
}

TEST_F(FinalizerTest, RecoveryMuxesRunOneAtATimeInTicketOrderAndQueueNoAutomaticTranscription) {
  rig.muxer->delay = 30ms;
  std::vector<std::filesystem::path> videos;
  for (int i = 1; i <= 3; ++i) {
    auto audio = folder / ("r" + std::to_string(i) + ".mov");
    auto video = folder / ("r" + std::to_string(i) + "_video.mov");
    touch(audio);
    touch(video);
    rig.finalizer->finalizePendingVideo(i, video, audio, 0.1 * i);
  }
  rig.finalizer->finalizePendingVideo(2, folder / "r2_video.mov", folder / "r2.mov", 0.2);  // already in flight
  int most = 0;
  ASSERT_TRUE(runUntil([&] {
    most = std::max(most, rig.muxer->running.load());
    return !rig.finalizer->hasInFlightMuxes();
  }));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(rig.muxer->order, (std::vector<std::string>{"r1_video.mov", "r2_video.mov", "r3_video.mov"}));
  EXPECT_EQ(rig.queue->requests(), (std::vector<Request>{{Request::Kind::release, 1, {}},
                                                         {Request::Kind::release, 2, {}},
                                                         {Request::Kind::release, 3, {}}}));
}

TEST_F(FinalizerTest, AutoTranscribeOffLogsAndQueuesNothing) {
  rig.autoTranscribe = false;
  ASSERT_EQ(finalize(capture(false)), 1);
  EXPECT_TRUE(rig.queue->requests().empty());
  EXPECT_TRUE(logs.contains("Recording", "Auto-transcribe is off; recording 1 isn't transcribed"));
}

TEST(AutoTranscribeSettingTest, ReadsTheStoredBooleanAnewAndDefaultsToTrue) {
  murmory::testing::TempFolder folder{std::filesystem::temp_directory_path(), "murmory-autotranscribe-"};
  platform::UserDefaults defaults(folder / "settings.json");
  auto setting = autoTranscribeSetting(defaults);
  EXPECT_TRUE(setting());
  defaults.setText("autoTranscribe", "perhaps");  // no yes or no: the default
  EXPECT_TRUE(setting());
  defaults.setBoolean("autoTranscribe", false);
  EXPECT_FALSE(setting());
}

TEST(MuxFailureKindTest, CancellationFirstThenTheMuxersTimeOutThenEverythingElse) {
  auto timedOut = std::make_exception_ptr(sonvelt::MuxerError::timedOut("export"));
  EXPECT_EQ(classifyMuxFailure(timedOut, true), MuxFailureKind::cancelled);
  EXPECT_EQ(classifyMuxFailure(timedOut, false), MuxFailureKind::slow);
  EXPECT_EQ(classifyMuxFailure(std::make_exception_ptr(sonvelt::MuxerError::noProgress("export")), false),
            MuxFailureKind::failed);
  EXPECT_EQ(classifyMuxFailure(std::make_exception_ptr(platform::ConcurrencyError(
                                   platform::ConcurrencyErrorCode::cancelled, "cancelled")),
                               false),
            MuxFailureKind::cancelled);
  EXPECT_EQ(classifyMuxFailure(std::make_exception_ptr(std::runtime_error("x")), false), MuxFailureKind::failed);
}

}  // namespace
}  // namespace murmory::app::testing
