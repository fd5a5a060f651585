// The recording coordinator over fakes: starts and stops and their outcomes, the phase, the stop
// gate, the saving retry, the window video (its modes, the picker, a stuck stop) and quitting.
#include <gtest/gtest.h>

#include "App/Coordinator/RecordingCoordinator.h"
#include "App/RecordingFakes.h"
#include "UI/ProcessingNotifications.h"

#include <cerrno>

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app::testing {
namespace {

using Outcome = RecordingCoordinator::StopOutcome;
using Window = ScreenRecording::CandidateWindow;

Window window(std::uint32_t id, std::string title, std::int64_t width, std::int64_t height) {
  Window w;
  w.id = id;
  w.title = std::move(title);
  w.width = width;
  w.height = height;
  return w;
}

// A picker that keeps its question open until the test answers it.
class HeldPicker : public ui::WindowPicker {
 public:
  void show(const std::vector<Window>& windows, const std::string& appName,
            std::function<void(std::optional<Window>)> onAnswer) override {
    shown = windows.size();
    shownFor = appName;
    answer = std::move(onAnswer);
  }
  void dismiss() override { ++dismissed; }
  std::size_t shown = 0;
  std::string shownFor;
  int dismissed = 0;
  std::function<void(std::optional<Window>)> answer;
};

class FakeRoster : public RosterMonitoring {
 public:
  void start() override { ++starts; }
  std::optional<ai::MeetingRosterTimeline> stop(std::optional<double> origin, double duration) override {
    stops.emplace_back(origin, duration);
    ai::MeetingRosterTimeline t;
    t.platform = platform;
    t.participants = {{.name = "Ann"}};
    return t;
  }
  ai::MeetingPlatform platform{};
  std::int32_t pid = 0;
  int starts = 0;
  std::vector<std::pair<std::optional<double>, double>> stops;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::mainContext().restart();
    defaults = std::make_unique<platform::UserDefaults>(folder / "settings.json");
    audio = std::make_shared<FakeAudio>(folder.path());
  }
  void TearDown() override {
    if (coordinator) runUntil([&] { return !coordinator->needsFinalizationAtQuit(); }, 2000ms);
    coordinator.reset();
    platform::mainContext().restart();
    platform::mainContext().run_for(20ms);
  }

  void make(std::chrono::steady_clock::duration videoStopLimit = std::chrono::seconds(15)) {
    RecordingCoordinator::Dependencies d;
    d.audio = audio;
    d.makeScreenRecorder = [this]() -> std::shared_ptr<ScreenRecording> {
      auto screen = std::make_shared<FakeScreen>();
      screen->candidates = candidates;
      screen->clearWindow = clearWindow;
      screen->title = "Zoom Meeting";
      screens.push_back(screen);
      return screen;
    };
    d.finalizer = rig.finalizer;
    d.outputDirectory = folder.path();
    d.defaults = defaults.get();
    d.makeWindowPicker = [this] { return picker; };
    d.frontmostAppName = [this] { return frontmost; };
    d.storeAlignmentRecord = [this](double lead, const std::filesystem::path& video) { alignment.emplace_back(lead, video); };
    d.videoStopLimit = videoStopLimit;
    d.recordingState = &recordingState;
    d.center = &center;
    d.isAccessibilityTrusted = [this] { return trusted; };
    d.makeRosterMonitor = [this](ai::MeetingPlatform platform, std::int32_t pid) -> std::shared_ptr<RosterMonitoring> {
      auto monitor = std::make_shared<FakeRoster>();
      monitor->platform = platform;
      monitor->pid = pid;
      monitors.push_back(monitor);
      return monitor;
    };
    d.runningApplications = [] {
      platform::RunningApplication first, second;
      first.pid = 11;
      first.bundleID = "com.microsoft.teams2";
      second.pid = 12;
      second.bundleID = "com.microsoft.teams2";
      return std::vector<platform::RunningApplication>{first, second};
    };
    coordinator = RecordingCoordinator::create(std::move(d));
    coordinator->onPhaseChanged = [this](const ui::RecordingPhase& p) {
      phases.push_back(p.description() + (recordingState.isRecording.value() ? " (recording)" : ""));
    };
  }
  static MicrophoneSource zoom() { return {"us.zoom.xos", "Zoom", 4242, false}; }

  std::filesystem::path startMeeting(MicrophoneSource source = zoom()) {
    std::filesystem::path url;
    run([&]() -> asio::awaitable<void> { url = co_await coordinator->startMeetingRecording(source); });
    return url;
  }
  Outcome stop(FinalizeTrigger trigger = FinalizeTrigger::meetingEnded, MuxPolicy policy = MuxPolicy::full()) {
    Outcome outcome;
    run([&]() -> asio::awaitable<void> { outcome = co_await coordinator->stop(trigger, policy); });
    return outcome;
  }

  murmory::testing::TempFolder folder{std::filesystem::temp_directory_path(), "murmory-coordinator-"};
  murmory::testing::LogCapture logs;
  std::unique_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<FakeAudio> audio;
  std::vector<std::shared_ptr<FakeScreen>> screens;
  std::vector<Window> candidates;
  bool clearWindow = true;
  std::shared_ptr<HeldPicker> picker = std::make_shared<HeldPicker>();
  std::optional<std::string> frontmost;
  std::vector<std::pair<double, std::filesystem::path>> alignment;
  bool trusted = false;
  std::vector<std::shared_ptr<FakeRoster>> monitors;
  FinalizerRig rig;
  std::shared_ptr<RecordingCoordinator> coordinator;
  std::vector<std::string> phases;  // each with whether the recording state said it was recording
  ui::RecordingState recordingState;
  platform::NotificationCenter center{platform::mainContext().get_executor()};
};

TEST_F(CoordinatorTest, AMeetingIsNamedAfterItsWindowSavedWithItsPlatformAndPhasesMoveOnce) {
  make();
  auto url = startMeeting();
  EXPECT_EQ(url.filename(), "Zoom Meeting.mov");
  EXPECT_EQ(audio->lastTargetApp, "Zoom");
  EXPECT_TRUE(coordinator->needsFinalizationAtQuit());
  auto outcome = stop();
  ASSERT_EQ(outcome.kind, Outcome::Kind::saved);
  EXPECT_EQ(outcome.recordingId, 1);
  EXPECT_EQ(rig.rows->rows.at(0).appName, "Zoom");
  EXPECT_EQ(rig.rows->rows.at(0).meetingPlatform, "zoom");
  EXPECT_EQ(phases, (std::vector<std::string>{"recording (recording)", "saving", "idle"}));
  EXPECT_FALSE(coordinator->needsFinalizationAtQuit());
}

// A movie that can't be written on (a full disk) ends its recording there: the recording is saved
// as far as it was written and the application is told, whether the failure came mid-call or at
// the stop; the meeting's own end then finds nothing to stop, which is no error.
TEST_F(CoordinatorTest, AWriteFailureEndsTheRecordingSavesWhatWasWrittenAndTellsTheApplication) {
  std::vector<platform::Notification> told;
  auto token = center.addObserver(std::string(ui::notifications::recordingDidStopEarly),
                                  [&](const platform::Notification& n) { told.push_back(n); });
  make();
  const sonvelt::MediaWriteFailure full{ENOSPC, "No space left on device"};
  for (const bool midCall : {true, false}) {
    SCOPED_TRACE(midCall ? "mid-call" : "at the stop");
    told.clear();
    startMeeting();
    audio->writeFailure = full;
    if (midCall) {
      audio->channels.send({AudioCapturing::Event::Kind::writeFailed, {}, {}, 0, full.description, full.errorNumber});
    } else {
      EXPECT_EQ(stop().kind, Outcome::Kind::saved);
    }
    ASSERT_TRUE(runUntil([&] { return told.size() == 1 && coordinator->phase() == ui::RecordingPhase::idle(); }));
    EXPECT_EQ(told[0].text("reason"), "No space left on device");
    EXPECT_EQ(told[0].integer("errorNumber"), ENOSPC);
    EXPECT_EQ(told[0].integer("seconds"), 13);  // the fake's 12.5 s
    EXPECT_EQ(told[0].boolean("saved"), true);
    EXPECT_EQ(told[0].path("folder"), folder.path());
    EXPECT_EQ(rig.rows->rows.back().duration, 12.5);
    if (midCall) {
      EXPECT_TRUE(logs.contains("Recording", "Stop: writeFailed"));
      run([&]() -> asio::awaitable<void> { co_await coordinator->stopMeetingRecording(); });
    }
    audio->writeFailure.reset();
  }
  EXPECT_EQ(rig.rows->rows.size(), 2u);
}

TEST_F(CoordinatorTest, StopOutcomesAndTheMeetingRoadsErrors) {
  make();
  // Nothing recording.
  EXPECT_EQ(stop().kind, Outcome::Kind::nothingToStop);
  bool threw = false;
  run([&]() -> asio::awaitable<void> {
    try {
      co_await coordinator->stopMeetingRecording();
    } catch (const sonvelt::CaptureError& e) {
      threw = e.code() == sonvelt::CaptureErrorCode::noActiveRecording;
    }
  });
  EXPECT_TRUE(threw);
  // The row cannot be saved.
  startMeeting();
  rig.rows->saveFails = true;
  EXPECT_EQ(stop().kind, Outcome::Kind::notSaved);
  rig.rows->saveFails = false;
  // The audio cannot be finalized: the notes are dropped, the state is reset.
  startMeeting();
  coordinator->insertMarker();
  ASSERT_TRUE(runUntil([&] { return logs.contains("Recording", "Marker inserted"); }));
  audio->stopError = std::make_exception_ptr(std::runtime_error("writer gone"));
  auto failed = stop();
  ASSERT_EQ(failed.kind, Outcome::Kind::failed);
  EXPECT_TRUE(logs.contains("Recording", "1 notes dropped: the audio couldn't be finalized"));
  EXPECT_FALSE(coordinator->needsFinalizationAtQuit());
  EXPECT_EQ(coordinator->phase(), ui::RecordingPhase::idle());
}

TEST_F(CoordinatorTest, TwoStopsAtOnceRunOneStopAndShareItsOutcome) {
  make();
  startMeeting();
  rig.muxer->delay = 0ms;
  Outcome first, second;
  auto a = spawn([&]() -> asio::awaitable<void> { first = co_await coordinator->stop(FinalizeTrigger::meetingEnded, MuxPolicy::full()); });
  auto b = spawn([&]() -> asio::awaitable<void> { second = co_await coordinator->stop(FinalizeTrigger::manual, MuxPolicy::full()); });
  ASSERT_TRUE(runUntil([&] { return a->load() && b->load(); }));
  EXPECT_EQ(audio->stops.load(), 1);
  EXPECT_EQ(first.kind, Outcome::Kind::saved);
  EXPECT_EQ(second.kind, Outcome::Kind::saved);
  EXPECT_EQ(first.recordingId, second.recordingId);
  EXPECT_TRUE(logs.contains("Recording", "Stop (manual) joined the stop already under way"));
  // A later stop runs its own.
  EXPECT_EQ(stop().kind, Outcome::Kind::nothingToStop);
}

TEST_F(CoordinatorTest, AMeetingStartRefusedWhileSavingGetsExactlyOneRecheck) {
  make();
  startMeeting();
  int rechecks = 0;
  coordinator->onRecheckMeetingAfterSave = [&]() -> asio::awaitable<void> {
    ++rechecks;
    co_return;
  };
  // Hold the stop in its save: the row store blocks until released.
  std::promise<void> release;
  rig.rows->saveGate = release.get_future().share();
  Outcome outcome;
  auto stopping = spawn([&]() -> asio::awaitable<void> { outcome = co_await coordinator->stop(FinalizeTrigger::meetingEnded, MuxPolicy::full()); });
  ASSERT_TRUE(runUntil([&] { return coordinator->phase().isSaving(); }));
  for (int i = 0; i < 2; ++i) {
    bool refused = false;
    run([&]() -> asio::awaitable<void> {
      try {
        co_await coordinator->startMeetingRecording(zoom());
      } catch (const MeetingRecordingError& e) {
        refused = e.code() == MeetingRecordingErrorCode::recordingInProgress;
      }
    });
    EXPECT_TRUE(refused);
  }
  EXPECT_TRUE(coordinator->isSavingStartRetryPending());
  release.set_value();
  ASSERT_TRUE(runUntil([&] { return stopping->load(); }));
  ASSERT_TRUE(runUntil([&] { return rechecks == 1; }));
  EXPECT_FALSE(coordinator->isSavingStartRetryPending());
  platform::mainContext().run_for(20ms);
  EXPECT_EQ(rechecks, 1);
}

TEST_F(CoordinatorTest, AQuitStopKeepsTheRetryFlagAndAsksForNoRecheck) {
  make();
  startMeeting();
  int rechecks = 0;
  coordinator->onRecheckMeetingAfterSave = [&]() -> asio::awaitable<void> {
    ++rechecks;
    co_return;
  };
  std::promise<void> release;
  rig.rows->saveGate = release.get_future().share();
  auto stopping = spawn([&]() -> asio::awaitable<void> { co_await coordinator->stop(FinalizeTrigger::quit, MuxPolicy::deferToRecovery()); });
  ASSERT_TRUE(runUntil([&] { return coordinator->phase().isSaving(); }));
  run([&]() -> asio::awaitable<void> {
    try {
      co_await coordinator->startMeetingRecording(zoom());
    } catch (const MeetingRecordingError&) {
    }
  });
  release.set_value();
  ASSERT_TRUE(runUntil([&] { return stopping->load(); }));
  platform::mainContext().run_for(20ms);
  EXPECT_TRUE(coordinator->isSavingStartRetryPending());
  EXPECT_EQ(rechecks, 0);
}

TEST_F(CoordinatorTest, ManualStartAndStopMovePhasesAndNameTheFrontApp) {
  make();
  frontmost = "Slack";
  int stopped = 0;
  coordinator->onRecordingStopped = [&]() -> asio::awaitable<void> {
    ++stopped;
    co_return;
  };
  coordinator->startManualRecording();
  ASSERT_TRUE(runUntil([&] { return coordinator->phase().isRecording(); }));
  EXPECT_EQ(audio->lastName, std::nullopt);
  coordinator->stopManualRecording();
  ASSERT_TRUE(runUntil([&] { return stopped == 1; }));
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "recording (recording)", "saving", "idle"}));
  EXPECT_EQ(rig.rows->rows.at(0).appName, "Slack");
  EXPECT_FALSE(rig.rows->rows.at(0).meetingPlatform);
}

TEST_F(CoordinatorTest, AFailedManualStartReportsAndFallsBackToTheEnginesState) {
  make();
  std::vector<std::string> errors;
  int permissionErrors = 0;
  coordinator->onError = [&](const std::string& e) { errors.push_back(e); };
  coordinator->onPermissionError = [&] { ++permissionErrors; };
  audio->startError = std::make_exception_ptr(std::runtime_error("no server"));
  coordinator->startManualRecording();
  ASSERT_TRUE(runUntil([&] { return errors.size() == 1; }));
  EXPECT_EQ(errors[0], "Failed to start recording: no server");
  audio->permissionError = std::make_exception_ptr(sonvelt::CaptureError(sonvelt::CaptureErrorCode::permissionDenied));
  ASSERT_TRUE(runUntil([&] { return !coordinator->requestGate().isBusy(); }));
  coordinator->startManualRecording();
  ASSERT_TRUE(runUntil([&] { return permissionErrors == 1; }));
  ASSERT_TRUE(runUntil([&] { return !coordinator->requestGate().isBusy(); }));
  EXPECT_EQ(coordinator->phase(), ui::RecordingPhase::idle());
}

TEST_F(CoordinatorTest, WindowVideoIsMuxedWithTheLeadFromTheHostClock) {
  defaults->setBoolean("recordVideoEnabled", true);
  audio->audioOrigin = platform::MediaTime::fromSeconds(100.0, 1000000000);
  make();
  screens.front()->videoOrigin = platform::MediaTime::fromSeconds(100.8, 1000000000);
  startMeeting();
  EXPECT_EQ(screens.front()->automaticStarts.load(), 1);
  EXPECT_EQ(screens.front()->listings.load(), 0);
  auto outcome = stop();
  ASSERT_EQ(outcome.kind, Outcome::Kind::saved);
  ASSERT_EQ(rig.muxer->marked.size(), 1u);
  EXPECT_NEAR(rig.muxer->marked[0].second, 0.8, 1e-6);
  EXPECT_EQ(rig.muxer->marked[0].first.filename(), "Zoom Meeting_video.mov");
  ASSERT_TRUE(runUntil([&] { return !rig.finalizer->hasInFlightMuxes(); }));
  EXPECT_EQ(rig.queue->requests().back().kind, RecordedTranscriptionRequests::Request::Kind::queue);
}

TEST_F(CoordinatorTest, WindowChoiceByMode) {
  struct Case {
    const char* mode;
    std::vector<Window> windows;
    std::uint32_t filmed;
    bool listed;
  };
  const Case cases[] = {
      {"auto", {window(1, "small", 1280, 720), window(2, "big", 1920, 1080)}, 2, true},
      {"auto", {window(1, "first", 1920, 1080), window(2, "second", 1920, 1080)}, 1, true},
      {"smart", {window(5, "only", 800, 600)}, 5, true},
      {"bogus", {window(6, "only", 800, 600)}, 6, true},
      {"alwaysAsk", {window(7, "only", 800, 600)}, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    screens.clear();
    candidates = c.windows;
    clearWindow = false;
    defaults->setBoolean("recordVideoEnabled", true);
    defaults->setText("windowSelectionMode", c.mode);
    make();
    startMeeting();
    ASSERT_TRUE(runUntil([&] { return screens.front()->videoStarts.load() == 1; }));
    EXPECT_EQ(screens.front()->filmedWindow.load(), c.filmed);
    stop();
    ASSERT_TRUE(runUntil([&] { return !coordinator->needsFinalizationAtQuit(); }));
  }
  EXPECT_EQ(picker->shown, 0u);
}

TEST_F(CoordinatorTest, SmartModeReturnsOnceThePickerIsShownAndAStopDismissesIt) {
  candidates = {window(1, "a", 800, 600), window(2, "b", 800, 600)};
  clearWindow = false;
  defaults->setBoolean("recordVideoEnabled", true);
  make();
  startMeeting();  // returns with the question still open
  EXPECT_EQ(picker->shown, 2u);
  EXPECT_EQ(picker->shownFor, "Zoom");
  EXPECT_TRUE(coordinator->needsFinalizationAtQuit());
  EXPECT_EQ(stop().kind, Outcome::Kind::saved);
  EXPECT_EQ(picker->dismissed, 1);
  picker->answer(candidates[0]);  // too late: dropped
  platform::mainContext().run_for(10ms);
  EXPECT_EQ(screens.front()->videoStarts.load(), 0);
  EXPECT_TRUE(logs.contains("Recording", "Pending video start cancelled"));
}

TEST_F(CoordinatorTest, AStopDuringAVideoStartStopsTheCaptureItBegan) {
  defaults->setBoolean("recordVideoEnabled", true);
  defaults->setText("windowSelectionMode", "alwaysAsk");
  candidates = {window(3, "only", 800, 600)};
  make();
  auto gate = std::make_shared<std::promise<void>>();
  screens.front()->startGate = gate;
  startMeeting();
  Outcome outcome;
  auto stopping = spawn([&]() -> asio::awaitable<void> { outcome = co_await coordinator->stop(FinalizeTrigger::manual, MuxPolicy::full()); });
  platform::mainContext().run_for(20ms);
  EXPECT_FALSE(stopping->load());
  gate->set_value();
  ASSERT_TRUE(runUntil([&] { return stopping->load(); }));
  EXPECT_EQ(screens.front()->stopCalls.load(), 1);
  EXPECT_EQ(rig.muxer->marked.size(), 1u);
}

TEST_F(CoordinatorTest, AStuckRecorderCostsOnlyTheVideoAndIsReplaced) {
  defaults->setBoolean("recordVideoEnabled", true);
  make(std::chrono::milliseconds(100));
  auto stuck = screens.front();
  stuck->hang = true;
  startMeeting();
  auto outcome = stop();
  ASSERT_EQ(outcome.kind, Outcome::Kind::saved);
  EXPECT_TRUE(rig.muxer->marked.empty());  // saved without its video
  ASSERT_EQ(alignment.size(), 1u);         // which carries the record for launch recovery
  EXPECT_EQ(alignment[0].first >= 0, true);
  EXPECT_EQ(alignment[0].second.filename(), "Zoom Meeting_video.mov");
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_TRUE(logs.contains("Recording", "Video recording didn't stop within 0s; saving the recording without waiting for it"));
  // The next recording films with the fresh recorder.
  startMeeting();
  EXPECT_EQ(screens[1]->videoStarts.load(), 1);
  stuck->releaseStop.set_value();
  stop();
}

TEST_F(CoordinatorTest, QuitPoliciesFollowTheTimeLeft) {
  defaults->setBoolean("recordVideoEnabled", true);
  make();
  rig.muxer->delay = 20ms;
  startMeeting();
  run([&]() -> asio::awaitable<void> {
    co_await coordinator->finalizeActiveRecordings(std::chrono::system_clock::now() + 55s);
  });
  EXPECT_FALSE(rig.finalizer->hasInFlightMuxes());
  EXPECT_EQ(rig.muxer->leads.size(), 1u);  // muxed within the budget
  startMeeting();
  run([&]() -> asio::awaitable<void> {
    co_await coordinator->finalizeActiveRecordings(std::chrono::system_clock::now() + 5s);
  });
  EXPECT_EQ(rig.muxer->leads.size(), 1u);  // left to recovery
  EXPECT_EQ(rig.muxer->marked.size(), 2u);
  EXPECT_TRUE(logs.contains("Recording", "Finalize: mux of recording 2 left to launch recovery"));
  // Idle: only the debug line.
  logs.clear();
  run([&]() -> asio::awaitable<void> { co_await coordinator->finalizeActiveRecordings(std::chrono::system_clock::now() + 55s); });
  EXPECT_FALSE(logs.contains("Recording", "Finalizing active recordings..."));
}

TEST_F(CoordinatorTest, AQuitJoinsAManualStopAndKeepsItsPolicy) {
  defaults->setBoolean("recordVideoEnabled", true);
  make();
  rig.muxer->behaviour = FakeMuxer::Behaviour::hang;
  startMeeting();
  std::promise<void> release;
  rig.rows->saveGate = release.get_future().share();
  coordinator->stopManualRecording();
  ASSERT_TRUE(runUntil([&] { return coordinator->phase().isSaving(); }));
  auto deadline = std::chrono::system_clock::now() + 300ms;
  auto quitting = spawn([&]() -> asio::awaitable<void> { co_await coordinator->finalizeActiveRecordings(deadline); });
  platform::mainContext().run_for(10ms);
  release.set_value();
  ASSERT_TRUE(runUntil([&] { return quitting->load(); }));
  EXPECT_TRUE(logs.contains("Recording", "Stop (quit) joined the stop already under way"));
  EXPECT_FALSE(rig.finalizer->hasInFlightMuxes());  // the manual stop's mux, cut at the deadline
  EXPECT_GE(std::chrono::system_clock::now(), deadline);
}

TEST_F(CoordinatorTest, ABrowserCallIsNamedAfterItsServiceWithoutAWindowVideoPlatformGuess) {
  make();
  screens.front()->titles = {"Inbox - Mail", "Meet - Design review"};
  auto url = startMeeting({"com.google.Chrome", "Google Chrome", 99, true});
  stop();
  EXPECT_EQ(audio->lastTargetApp, std::nullopt);
  EXPECT_EQ(rig.rows->rows.at(0).appName, "Google Meet");
  EXPECT_EQ(rig.rows->rows.at(0).meetingPlatform, "meet");
}

TEST_F(CoordinatorTest, TheRosterIsReadFromTheMeetingAppsProcessAndSavedWithTheRecording) {
  make();
  startMeeting();  // not trusted: no monitor
  EXPECT_TRUE(monitors.empty());
  stop();
  trusted = true;
  startMeeting({"com.microsoft.teams2", "Microsoft Teams", std::nullopt, false});
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]->pid, 11);  // the first running copy
  EXPECT_EQ(monitors[0]->platform, ai::MeetingPlatform::teams);
  stop();
  ASSERT_EQ(monitors[0]->stops.size(), 1u);
  EXPECT_EQ(monitors[0]->stops[0].second, 12.5);
  EXPECT_FALSE(monitors[0]->stops[0].first);  // no audio origin known
  ASSERT_EQ(rig.rows->rosters.size(), 1u);
  EXPECT_EQ(rig.rows->rosters[0].platform, "teams");
  // A manual recording has no monitor.
  coordinator->startManualRecording();
  ASSERT_TRUE(runUntil([&] { return coordinator->phase().isRecording(); }));
  EXPECT_EQ(monitors.size(), 1u);
  stop(FinalizeTrigger::manual);
}

TEST(SingleFlightTest, ConcurrentRunsShareOneOperationAndALaterRunGetsItsOwn) {
  platform::mainContext().restart();
  SingleFlight<int> flight(platform::mainContext().get_executor());
  int runs = 0;
  std::vector<std::pair<int, bool>> answers;
  std::function<asio::awaitable<int>()> operation = [&]() -> asio::awaitable<int> {
    ++runs;
    co_await platform::sleepFor(10ms);
    co_return runs;
  };
  auto a = spawn([&]() -> asio::awaitable<void> {
    auto op = operation;
    auto r = co_await flight.run(std::move(op));
    answers.emplace_back(r.value, r.joined);
  });
  auto b = spawn([&]() -> asio::awaitable<void> {
    auto op = operation;
    auto r = co_await flight.run(std::move(op));
    answers.emplace_back(r.value, r.joined);
  });
  ASSERT_TRUE(runUntil([&] { return a->load() && b->load(); }));
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, 1);
  EXPECT_EQ(answers[1].first, 1);
  EXPECT_EQ(answers[0].second + answers[1].second, 1);
  run([&]() -> asio::awaitable<void> {
    auto op = operation;
    auto r = co_await flight.run(std::move(op));
    EXPECT_FALSE(r.joined);
  });
  EXPECT_EQ(runs, 2);
}

TEST(OnceReplyTest, OnlyTheFirstOfRacingRepliesIsDelivered) {
  std::atomic<int> delivered{0};
  std::atomic<int> value{0};
  OnceReply<int> reply([&](int v) {
    ++delivered;
    value = v;
  });
  std::vector<std::thread> threads;
  std::atomic<int> wins{0};
  for (int i = 1; i <= 8; ++i) threads.emplace_back([&, i] { wins += reply.resume(i) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(wins.load(), 1);
  EXPECT_FALSE(reply.resume(99));
  EXPECT_NE(value.load(), 99);
}

TEST(RecordingPhaseMachineTest, SavingHoldsUntilFinishedAndEventsThatChangeNothingLeaveThePhase) {
  using E = ui::RecordingPhaseEvent;
  using P = ui::RecordingPhase;
  auto t = std::chrono::system_clock::now();
  EXPECT_EQ(ui::RecordingPhaseMachine::reduce(P::idle(), E::startRequested()), P::starting());
  EXPECT_EQ(ui::RecordingPhaseMachine::reduce(P::starting(), E::startAbandoned()), P::idle());
  EXPECT_EQ(ui::RecordingPhaseMachine::reduce(P::starting(), E::recordingStarted(t)), P::recording(t));
  EXPECT_EQ(ui::RecordingPhaseMachine::reduce(P::recording(t), E::savingStarted(t)), P::saving(t));
  EXPECT_EQ(ui::RecordingPhaseMachine::reduce(P::saving(t), E::recordingStarted(t)), P::saving(t));
  EXPECT_EQ(ui::RecordingPhaseMachine::reduce(P::saving(t), E::startAbandoned()), P::saving(t));
  EXPECT_EQ(ui::RecordingPhaseMachine::reduce(P::saving(t), E::savingFinished()), P::idle());
  EXPECT_EQ(ui::RecordingPhaseMachine::reduce(P::idle(), E::savingFinished()), P::idle());
}

}  // namespace
}  // namespace murmory::app::testing
