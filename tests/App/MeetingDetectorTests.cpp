// The meeting detector's rules on fakes: a microphone monitor and a workspace of the test's making,
// short delays, and the application's callbacks recording what they were asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "App/MeetingDetector.h"
#include "support/FakeMicrophoneMonitor.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "UI/MeetingAppSettings.h"

using namespace murmory;
using namespace murmory::app;
using namespace std::chrono_literals;
using State = MeetingDetector::State;
using murmory::testsupport::FakeMicrophoneMonitor;

namespace {

const std::set<std::string> browsers{"org.mozilla.firefox", "com.google.Chrome"};

MicrophoneUsage usage(std::int32_t pid, const std::string& bundleID, const std::string& name) {
  return MicrophoneUsage{pid, bundleID, name, true};
}

platform::RunningApplication app(std::int32_t pid, const std::string& bundleID, const std::string& name) {
  platform::RunningApplication a;
  a.pid = pid;
  a.bundleID = bundleID;
  a.name = name;
  a.isRegular = true;
  return a;
}

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::mainContext().restart();
    workspace_ = std::make_shared<platform::FakeWorkspace>();
    monitor_ = std::make_shared<FakeMicrophoneMonitor>();
  }
  void TearDown() override {
    if (detector_) {
      run([&]() -> asio::awaitable<void> { co_await detector_->stop(); });
      detector_.reset();
    }
    // Let abandoned tasks end.
    platform::mainContext().restart();
    platform::mainContext().run_for(50ms);
  }

  void make(MeetingDetector::Configuration configuration = {}) {
    configuration.micDeactivationGracePeriod = grace_;
    configuration.browserConfirmationDelay = browserDelay_;
    MeetingDetector::Dependencies d;
    d.workspace = workspace_;
    auto monitor = monitor_;
    d.makeMonitor = [monitor](double) { return monitor; };
    d.liveSources = [](const std::vector<MicrophoneUsage>& usages) {
      std::vector<MicrophoneSource> out;
      for (const auto& u : usages) {
        if (!u.bundleID) continue;
        out.push_back({*u.bundleID, u.appName.value_or(*u.bundleID), u.pid, browsers.count(*u.bundleID) > 0});
      }
      return out;
    };
    d.isCustomMeetingApp = [](const std::string& id) { return id == "org.example.Meeter"; };
    d.isCustomMeetingAppEnabled = [](const std::string&) { return true; };
    d.now = [this] { return now_; };
    d.timing = {30ms, 30ms};
    detector_ = MeetingDetector::create(configuration, d);
    detector_->setDelegate(
        [this](MeetingDetector&, const State& s) {
          std::lock_guard lock(mutex_);
          states_.push_back(s);
        },
        [this](MeetingDetector&, const MicrophoneSource& source) -> asio::awaitable<std::filesystem::path> {
          std::shared_ptr<StartGate> gate;
          {
            std::lock_guard lock(mutex_);
            starts_.push_back(source);
            if (auto held = heldStarts_.find(starts_.size()); held != heldStarts_.end()) gate = held->second;
          }
          if (gate) {
            auto outcome = co_await gate->receive();
            if (outcome && *outcome == StartOutcome::fails) throw std::runtime_error("capture failed");
          }
          if (refuseStarts_) throw MeetingRecordingError(MeetingRecordingErrorCode::recordingInProgress, "busy");
          if (failStarts_) throw std::runtime_error("capture failed");
          co_return std::filesystem::path("/tmp/recordings/meeting.m4a");
        },
        [this](MeetingDetector&) -> asio::awaitable<void> {
          std::lock_guard lock(mutex_);
          ++stops_;
          co_return;
        },
        [this](MeetingDetector&, std::exception_ptr) {
          std::lock_guard lock(mutex_);
          ++errors_;
        });
  }

  template <class F>
  void run(F work) {
    murmory::testing::runOnMain(std::move(work));
  }
  template <class P>
  bool runUntil(P predicate, std::chrono::milliseconds limit = 30000ms) {
    return murmory::testing::runMainUntil(std::move(predicate), limit);
  }
  void settle(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    runUntil([&] { return std::chrono::steady_clock::now() >= until; }, d + 1000ms);
  }
  State state() {
    State s;
    run([&]() -> asio::awaitable<void> { s = co_await detector_->getState(); });
    return s;
  }
  size_t startCount() {
    std::lock_guard lock(mutex_);
    return starts_.size();
  }
  int stopCount() {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  bool stateIs(const State& s) { return state() == s; }
  ui::JoinRecordingDecider decider() {
    ui::JoinRecordingDecider d;
    run([&]() -> asio::awaitable<void> { d = co_await detector_->decider(); });
    return d;
  }

  // The n-th start asked of the application (from 1) waits in the application until the test
  // sends it how it ends.
  enum class StartOutcome { starts, fails };
  using StartGate = platform::EventChannel<StartOutcome>;
  std::shared_ptr<StartGate> holdStart(std::size_t n) {
    std::lock_guard lock(mutex_);
    return heldStarts_[n] = std::make_shared<StartGate>();
  }

  // Record Now for the Zoom meeting of `intent()`, run on the main loop beside the test.
  ui::JoinIntent zoomIntent() {
    ui::JoinIntent intent;
    intent.id = "INTENT-2";
    intent.meeting.platform = ai::MeetingPlatform::zoom;
    intent.meeting.end = now_ + 10min;
    intent.bundleIDPrefixes = {"us.zoom"};
    return intent;
  }
  void recordNowInBackground() {
    asio::co_spawn(platform::mainContext(), detector_->startRecording(zoomIntent()), [this](std::exception_ptr, bool started) {
      recordNowResult_ = started;
    });
  }

  std::shared_ptr<platform::FakeWorkspace> workspace_;
  std::shared_ptr<FakeMicrophoneMonitor> monitor_;
  std::shared_ptr<MeetingDetector> detector_;
  // Long enough that a step of the test never outlasts them on a loaded machine.
  double grace_ = 0.8;
  double browserDelay_ = 0.8;
  ui::Clock::time_point now_ = ui::Clock::now();
  std::mutex mutex_;
  std::vector<State> states_;
  std::vector<MicrophoneSource> starts_;
  int stops_ = 0;
  int errors_ = 0;
  bool refuseStarts_ = false;
  bool failStarts_ = false;
  std::map<std::size_t, std::shared_ptr<StartGate>> heldStarts_;
  std::optional<bool> recordNowResult_;
};

TEST(MeetingDetectorRules, MeetingAppLookupByIdentifier) {
  struct Case {
    std::string id;
    std::optional<std::string> app;
  } cases[] = {
      {"us.zoom.xos", "zoom"},
      {"US.ZOOM.XOS", "zoom"},
      {"us.zoomer", "zoom"},  // a plain prefix, not a component
      {"com.microsoft.teams2", "teams"},
      {"com.microsoft.teams", std::nullopt},
      {"com.apple.FaceTime", "facetime"},
      {"", std::nullopt},
      {"org.example.unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = MeetingDetector::meetingApp(c.id);
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.app) << c.id;
  }
}

TEST(MeetingDetectorRules, MatchingAndMonitoredAppsFollowTheEnabledSet) {
  const std::set<std::string> defaults = MeetingDetector::Configuration{}.enabledApps;
  struct Case {
    std::set<std::string> enabled;
    std::string name;
    std::optional<std::string> bundle;
    std::optional<std::string> matching;
    bool monitored;
  } cases[] = {
      {defaults, "Zoom Workplace", std::string("us.zoom.xos"), "zoom", true},
      // Zoom is matched by its identifier only; any name still counts as monitored.
      {defaults, "Zoom", std::string("org.other"), std::nullopt, true},
      {defaults, "Microsoft Teams (work or school)", std::string("org.other"), "teams", true},
      {defaults, "Slack", std::string("com.tinyspeck.slackmacgap"), "slack", true},
      {{"zoom"}, "Slack", std::string("com.tinyspeck.slackmacgap"), std::nullopt, false},
      {{"org.example.Meeter"}, "Meeter", std::string("org.example.Meeter"), "org.example.Meeter", true},
      {defaults, "Editor", std::nullopt, std::nullopt, false},
      {{"webex"}, "webex", std::nullopt, "webex", true},  // letter case never prevents a match
  };
  for (const auto& c : cases) {
    auto found = MeetingDetector::matchingMeetingApp(c.enabled, c.name, c.bundle);
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.matching) << c.name;
    EXPECT_EQ(MeetingDetector::isMonitoredApp(c.enabled, c.name, c.bundle), c.monitored) << c.name;
  }
  auto custom = MeetingDetector::matchingMeetingApp({"org.example.Meeter"}, "Meeter", std::string("org.example.Meeter"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->icon, "app.fill");
  EXPECT_EQ(custom->displayName, "Meeter");
}

TEST(MeetingDetectorRules, EnabledMeetingAppsSetting) {
  EXPECT_EQ(ui::parseEnabledMeetingApps("zoom, teams,,meet"), (std::vector<std::string>{"zoom", "teams", "meet"}));
  EXPECT_TRUE(ui::parseEnabledMeetingApps("").empty());
  EXPECT_EQ(ui::parseEnabledMeetingApps("Zoom,\tslack ,  "), (std::vector<std::string>{"Zoom", "slack", ""}));
}

TEST(MeetingDetectorRules, JoinedAppSourcePrefersTheFirstListedAppAndTheLongestPrefix) {
  ui::JoinIntent intent;
  intent.meeting.platform = ai::MeetingPlatform::teams;
  intent.bundleIDPrefixes = {"com.microsoft.teams", "com.microsoft.teams2"};
  auto none = MeetingDetector::joinedAppSource(intent, {app(5, "org.other", "Other")});
  EXPECT_EQ(none.bundleID, "com.microsoft.teams2");
  EXPECT_EQ(none.name, "Teams");
  EXPECT_FALSE(none.pid);

  auto first = MeetingDetector::joinedAppSource(
      intent, {app(7, "COM.MICROSOFT.TEAMS.helper", "Teams Classic"), app(8, "com.microsoft.teams2", "Teams")});
  EXPECT_EQ(first.bundleID, "COM.MICROSOFT.TEAMS.helper");
  EXPECT_EQ(first.pid, 7);
}

TEST_F(DetectorTest, ACallAlreadyOnTheMicrophoneAtStartIsRecordedOnce) {
  workspace_->setRunning({app(100, "us.zoom.xos", "Zoom")});
  monitor_->hold(usage(100, "us.zoom.xos", "Zoom"), false);
  make();
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  ASSERT_TRUE(runUntil([&] { return stateIs(State::recording("Zoom")); }));
  settle(150ms);  // the first poll's activation arrives and must not start a second recording
  EXPECT_EQ(startCount(), 1u);
}

TEST_F(DetectorTest, AShortReleaseKeepsTheRecordingAndAFinalOneEndsItOnce) {
  workspace_->setRunning({app(100, "us.zoom.xos", "Zoom")});
  make();
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  ASSERT_TRUE(runUntil([&] { return stateIs(State::monitoring("Zoom")); }));
  monitor_->hold(usage(100, "us.zoom.xos", "Zoom"));
  ASSERT_TRUE(runUntil([&] { return stateIs(State::recording("Zoom")); }));

  monitor_->release(100);
  settle(50ms);
  monitor_->hold(usage(100, "us.zoom.xos", "Zoom"));
  settle(1000ms);  // past the grace period counted from the first release
  EXPECT_EQ(stopCount(), 0);
  EXPECT_TRUE(stateIs(State::recording("Zoom")));

  monitor_->release(100);
  ASSERT_TRUE(runUntil([&] { return stopCount() == 1; }));
  ASSERT_TRUE(runUntil([&] { return stateIs(State::monitoring("Zoom")); }));
  settle(200ms);
  EXPECT_EQ(stopCount(), 1);
  std::lock_guard lock(mutex_);
  EXPECT_NE(std::find(states_.begin(), states_.end(), State::endingMeeting("Zoom")), states_.end());
}

TEST_F(DetectorTest, TheRecordedAppQuittingEndsTheRecordingAtOnce) {
  workspace_->setRunning({app(100, "us.zoom.xos", "Zoom")});
  grace_ = 30;  // only the quit can end it within the test
  make();
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  monitor_->hold(usage(100, "us.zoom.xos", "Zoom"));
  ASSERT_TRUE(runUntil([&] { return stateIs(State::recording("Zoom")); }));
  // The process ends; its microphone stream goes with it.
  workspace_->terminate(100);
  monitor_->release(100);
  ASSERT_TRUE(runUntil([&] { return stopCount() == 1; }, 2000ms));
  EXPECT_TRUE(runUntil([&] { return stateIs(State::idle()); }));
  EXPECT_EQ(startCount(), 1u);
}

TEST_F(DetectorTest, ABrowserCallIsRecordedOnlyWhenItHoldsTheMicrophonePastTheDelay) {
  workspace_->setRunning({app(200, "org.mozilla.firefox", "Firefox"), app(300, "com.google.Chrome", "Chrome")});
  make();
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  // Released inside the delay: nothing starts.
  monitor_->hold(usage(200, "org.mozilla.firefox", "Firefox"));
  settle(50ms);
  monitor_->release(200);
  settle(1000ms);
  EXPECT_EQ(startCount(), 0u);

  // Another browser replaces a pending one; the one still holding is recorded.
  monitor_->hold(usage(200, "org.mozilla.firefox", "Firefox"));
  settle(50ms);
  monitor_->hold(usage(300, "com.google.Chrome", "Chrome"));
  ASSERT_TRUE(runUntil([&] { return stateIs(State::recording("Chrome")); }));
  settle(200ms);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].bundleID, "com.google.Chrome");
}

TEST_F(DetectorTest, JoinOnlySuppressesTheCallUntilTheAppLeavesTheMicrophone) {
  make();
  std::atomic<int> skips{0};
  detector_->setJoinDirectiveProvider(
      [](const MicrophoneSource&) -> asio::awaitable<std::optional<ui::JoinDirective>> {
        co_return ui::JoinDirective{ui::JoinDirective::Kind::joinOnly, "INTENT-1"};
      },
      [&](const std::string& id) -> asio::awaitable<void> {
        if (id == "INTENT-1") ++skips;
        co_return;
      },
      {});
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  monitor_->hold(usage(100, "us.zoom.xos", "Zoom"));
  ASSERT_TRUE(runUntil([&] { return skips.load() == 1; }));
  monitor_->hold(usage(101, "us.zoom.xos", "Zoom"));  // another Zoom process: still suppressed
  settle(150ms);
  EXPECT_EQ(startCount(), 0u);
  EXPECT_EQ(skips.load(), 1);
}

TEST_F(DetectorTest, ARefusedStartRestoresTheStateWithoutAnErrorReport) {
  workspace_->setRunning({app(100, "us.zoom.xos", "Zoom")});
  refuseStarts_ = true;
  make();
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  monitor_->hold(usage(100, "us.zoom.xos", "Zoom"));
  ASSERT_TRUE(runUntil([&] { return startCount() == 1; }));
  ASSERT_TRUE(runUntil([&] { return stateIs(State::monitoring("Zoom")); }));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(errors_, 0);
}

TEST_F(DetectorTest, AFailedStartIsReportedToTheApplication) {
  failStarts_ = true;
  make();
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  monitor_->hold(usage(100, "us.zoom.xos", "Zoom"));
  ASSERT_TRUE(runUntil([&] {
    std::lock_guard lock(mutex_);
    return errors_ == 1;
  }));
  EXPECT_TRUE(stateIs(State::idle()));
}

TEST_F(DetectorTest, AHeldRecordNowEndsAtItsDeadlineAndNotByTheFreeMicrophone) {
  workspace_->setRunning({app(100, "us.zoom.xos", "Zoom")});
  make();
  const ui::JoinIntent intent = zoomIntent();
  bool recording = false;
  run([&]() -> asio::awaitable<void> { recording = co_await detector_->startRecording(intent); });
  EXPECT_TRUE(recording);
  const ui::JoinRecordingDecider decider = this->decider();
  ASSERT_TRUE(decider.isHeld);
  ASSERT_TRUE(decider.holdDeadline);
  EXPECT_GE(*decider.holdDeadline, intent.meeting.end + 5min);
  EXPECT_EQ(decider.recordNowCount, 0);

  settle(500ms);  // grace periods never end a held recording
  EXPECT_EQ(stopCount(), 0);
  now_ = *decider.holdDeadline;  // the next app check is at the deadline
  ASSERT_TRUE(runUntil([&] { return stopCount() == 1; }));
}

// A Record Now still waiting in the application when the detector is stopped and started again
// is stale once the call has been started anew: its failure must not undo the newer recording.
TEST_F(DetectorTest, AStaleStartsFailureLeavesTheNewerRecordingAlone) {
  workspace_->setRunning({app(100, "us.zoom.xos", "Zoom")});
  auto first = holdStart(1);
  make();
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  recordNowInBackground();
  ASSERT_TRUE(runUntil([&] { return startCount() == 1; }));
  EXPECT_TRUE(stateIs(State::meetingDetected("Zoom")));

  run([&]() -> asio::awaitable<void> { co_await detector_->stop(); });
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  monitor_->hold(usage(100, "us.zoom.xos", "Zoom"));
  ASSERT_TRUE(runUntil([&] { return startCount() == 2 && stateIs(State::recording("Zoom")); }));

  first->send(StartOutcome::fails);
  ASSERT_TRUE(runUntil([&] { return recordNowResult_.has_value(); }));
  EXPECT_FALSE(*recordNowResult_);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(errors_, 1);  // the failure is still the application's to hear
  }
  EXPECT_TRUE(stateIs(State::recording("Zoom")));
  EXPECT_FALSE(decider().isHeld);
  // The newer recording keeps its call: it ends when that call leaves the microphone.
  monitor_->release(100);
  ASSERT_TRUE(runUntil([&] { return stopCount() == 1; }));
  EXPECT_TRUE(runUntil([&] { return stateIs(State::monitoring("Zoom")); }));
}

// Record Now for a Zoom meeting racing Teams' call for the one recording, at each point where
// one start waits while the other arrives: one recording, of whichever asked first.
struct RecordNowRace {
  const char* name;
  enum class Waits { recordNowsStart, callsStart, recordNowsMicrophoneRead } waits;
  bool recordNowStarts;
  const char* recorded;
  friend void PrintTo(const RecordNowRace& c, std::ostream* os) { *os << c.name; }
};

class RecordNowRaceTest : public DetectorTest, public ::testing::WithParamInterface<RecordNowRace> {};

TEST_P(RecordNowRaceTest, OneStartWins) {
  const auto& c = GetParam();
  using Waits = RecordNowRace::Waits;
  murmory::testing::LogCapture logs;
  auto teamsArrived = [&] { return logs.countStartingWith("MeetingDetector", "Meeting app using microphone: ") > 0; };
  workspace_->setRunning({app(100, "us.zoom.xos", "Zoom"), app(200, "com.microsoft.teams2", "Teams")});
  std::shared_ptr<StartGate> waiting;
  if (c.waits != Waits::recordNowsMicrophoneRead) waiting = holdStart(1);
  make();
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  ASSERT_TRUE(runUntil([&] { return state().kind == State::Kind::monitoring; }));

  switch (c.waits) {
    case Waits::recordNowsStart:
      recordNowInBackground();
      ASSERT_TRUE(runUntil([&] { return startCount() == 1; }));
      monitor_->hold(usage(200, "com.microsoft.teams2", "Teams"));
      ASSERT_TRUE(runUntil(teamsArrived));
      break;
    case Waits::callsStart:
      monitor_->hold(usage(200, "com.microsoft.teams2", "Teams"));
      ASSERT_TRUE(runUntil([&] { return startCount() == 1; }));
      recordNowInBackground();
      ASSERT_TRUE(runUntil([&] { return recordNowResult_.has_value(); }));
      break;
    case Waits::recordNowsMicrophoneRead:
      monitor_->holdNextQuery();
      recordNowInBackground();
      ASSERT_TRUE(runUntil([&] { return monitor_->queryIsHeld(); }));
      monitor_->hold(usage(200, "com.microsoft.teams2", "Teams"));
      ASSERT_TRUE(runUntil([&] { return stateIs(State::recording("Teams")); }));
      monitor_->letQueryGo();
      break;
  }
  if (waiting) waiting->send(StartOutcome::starts);
  ASSERT_TRUE(runUntil([&] { return recordNowResult_.has_value() && stateIs(State::recording(c.recorded)); }));
  EXPECT_EQ(*recordNowResult_, c.recordNowStarts);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].name, c.recorded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordNowRaceTest,
    ::testing::Values(RecordNowRace{"CallWhileRecordNowStarts", RecordNowRace::Waits::recordNowsStart, true, "Zoom"},
                      RecordNowRace{"RecordNowWhileACallStarts", RecordNowRace::Waits::callsStart, false, "Teams"},
                      RecordNowRace{"CallWhileRecordNowReadsTheMicrophone", RecordNowRace::Waits::recordNowsMicrophoneRead,
                                    false, "Teams"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DetectorTest, StopIfIdleLeavesARecordingDetectorRunning) {
  workspace_->setRunning({app(100, "us.zoom.xos", "Zoom")});
  make();
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  monitor_->hold(usage(100, "us.zoom.xos", "Zoom"));
  ASSERT_TRUE(runUntil([&] { return stateIs(State::recording("Zoom")); }));
  bool stopped = true;
  run([&]() -> asio::awaitable<void> { stopped = co_await detector_->stopIfIdle(); });
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(stateIs(State::recording("Zoom")));
}

TEST_F(DetectorTest, AnInvalidGracePeriodFallsBackToItsDefault) {
  workspace_->setRunning({app(100, "us.zoom.xos", "Zoom")});
  grace_ = -1;
  make();
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  monitor_->hold(usage(100, "us.zoom.xos", "Zoom"));
  ASSERT_TRUE(runUntil([&] { return stateIs(State::recording("Zoom")); }));
  monitor_->release(100);
  settle(1000ms);
  EXPECT_EQ(stopCount(), 0);  // a negative period would have ended it at once
}

TEST_F(DetectorTest, AWakeAfterTheDetectorStoppedDoesNotResumeWatching) {
  workspace_->setRunning({app(100, "us.zoom.xos", "Zoom")});
  make();
  run([&]() -> asio::awaitable<void> { co_await detector_->start(); });
  ASSERT_TRUE(runUntil([&] { return stateIs(State::monitoring("Zoom")); }));
  std::atomic<bool> woke{false};
  asio::co_spawn(platform::mainContext(), detector_->handleSystemWake(), [&](std::exception_ptr) { woke = true; });
  run([&]() -> asio::awaitable<void> { co_await detector_->stop(); });
  ASSERT_TRUE(runUntil([&] { return woke.load(); }));
  EXPECT_TRUE(stateIs(State::idle()));
}

}  // namespace
