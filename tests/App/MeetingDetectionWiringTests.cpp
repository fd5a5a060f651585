// The application's detection wiring on a real detector over fakes: settings kept in step, the
// auto-record switch, and which system events reach the detector.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "App/MeetingDetectionWiring.h"
#include "support/FakeMicrophoneMonitor.h"
#include "support/MainLoop.h"
#include "support/CaptureServices.h"

using namespace murmory;
using namespace murmory::app;
using namespace std::chrono_literals;
using murmory::testsupport::FakeMicrophoneMonitor;
using State = MeetingDetector::State;

namespace {

class Coordinator : public MeetingRecordingStarter {
 public:
  asio::awaitable<std::filesystem::path> startMeetingRecording(const MicrophoneSource&) override {
    ++starts;
    co_return std::filesystem::path("/tmp/recordings/call.m4a");
  }
  asio::awaitable<void> stopMeetingRecording() override {
    ++stops;
    co_return;
  }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::mainContext().restart();
    folder_ = testsupport::makeTempDir("murmory-wiring-");
    defaults_ = std::make_unique<platform::UserDefaults>(folder_ / "settings.json");
    workspace_ = std::make_shared<platform::FakeWorkspace>();
    workspace_->setRunning({zoomApp()});
    monitor_ = std::make_shared<FakeMicrophoneMonitor>();
    coordinator_ = std::make_shared<Coordinator>();
  }
  void TearDown() override {
    if (wiring_ && wiring_->meetingDetector()) {
      auto detector = wiring_->meetingDetector();
      run([&]() -> asio::awaitable<void> { co_await detector->stop(); });
    }
    wiring_.reset();
    platform::mainContext().restart();
    platform::mainContext().run_for(50ms);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  static platform::RunningApplication zoomApp() {
    platform::RunningApplication a;
    a.pid = 100;
    a.bundleID = "us.zoom.xos";
    a.name = "Zoom";
    a.isRegular = true;
    return a;
  }

  void make() {
    MeetingDetectionWiring::Dependencies d;
    d.defaults = defaults_.get();
    d.coordinator = coordinator_;
    d.liveRecordIntentNow = [this] { return liveIntent_.load(); };
    d.makeDetector = [this](MeetingDetector::Configuration c) {
      MeetingDetector::Dependencies dd;
      dd.workspace = workspace_;
      auto monitor = monitor_;
      dd.makeMonitor = [monitor](double) { return monitor; };
      dd.liveSources = [](const std::vector<MicrophoneUsage>& usages) {
        std::vector<MicrophoneSource> out;
        for (const auto& u : usages) out.push_back({*u.bundleID, u.appName.value_or(""), u.pid, false});
        return out;
      };
      // The app check loop reads the apps once at start: later reads come from what a test does.
      dd.timing = {std::chrono::seconds(60), 20ms};
      c.micDeactivationGracePeriod = 0.5;
      return MeetingDetector::create(c, dd);
    };
    d.makeSystemEvents = [] { return std::make_unique<SystemEventHandler>(platform::mainContext().get_executor(), false); };
    wiring_ = MeetingDetectionWiring::create(d);
    wiring_->setupMeetingDetection();
    settle();
  }
  void settle() {
    run([&]() -> asio::awaitable<void> { co_await wiring_->configurationSettled(); });
  }

  template <class F>
  void run(F work) {
    murmory::testing::runOnMain(std::move(work));
  }
  template <class P>
  bool runUntil(P predicate, std::chrono::milliseconds limit = 30000ms) {
    return murmory::testing::runMainUntil(std::move(predicate), limit);
  }
  State state() {
    State s;
    auto detector = wiring_->meetingDetector();
    run([&]() -> asio::awaitable<void> { s = co_await detector->getState(); });
    return s;
  }

  std::filesystem::path folder_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<platform::FakeWorkspace> workspace_;
  std::shared_ptr<FakeMicrophoneMonitor> monitor_;
  std::shared_ptr<Coordinator> coordinator_;
  std::shared_ptr<MeetingDetectionWiring> wiring_;
  std::atomic<bool> liveIntent_{false};
};

TEST_F(WiringTest, SettingsAreReadWithTheirDefaults) {
  make();
  auto s = wiring_->currentMeetingDetectionSettings();
  EXPECT_TRUE(s.autoRecord);
  EXPECT_EQ(s.enabledApps, (std::set<std::string>{"zoom", "teams", "meet", "slack", "discord"}));
  EXPECT_TRUE(s.checkOnWake);
  defaults_->setText("enabledMeetingApps", "");
  EXPECT_TRUE(wiring_->currentMeetingDetectionSettings().enabledApps.empty());
}

TEST_F(WiringTest, AutoRecordOffAtLaunchLeavesTheDetectorStoppedUntilItIsSwitchedOn) {
  defaults_->setBoolean("autoRecordEnabled", false);
  make();
  EXPECT_EQ(state(), State::idle());
  auto detector = wiring_->meetingDetector();
  wiring_->setupMeetingDetection();  // a second setup changes nothing
  EXPECT_EQ(wiring_->meetingDetector(), detector);

  defaults_->setBoolean("autoRecordEnabled", true);
  ASSERT_TRUE(runUntil([&] { return state() == State::monitoring("Zoom"); }));
}

TEST_F(WiringTest, SwitchingAutoRecordOffDuringACallLetsTheCallEndByItself) {
  make();
  ASSERT_TRUE(runUntil([&] { return state() == State::monitoring("Zoom"); }));
  monitor_->hold({100, std::string("us.zoom.xos"), std::string("Zoom"), true});
  ASSERT_TRUE(runUntil([&] { return state() == State::recording("Zoom"); }));

  defaults_->setBoolean("autoRecordEnabled", false);
  settle();
  EXPECT_EQ(state(), State::recording("Zoom"));

  // The call ends; its grace period (8 s from the settings) is the detector's: end it by the app
  // quitting instead, which ends the recording at once.
  workspace_->terminate(100);
  monitor_->release(100);
  ASSERT_TRUE(runUntil([&] { return coordinator_->stops.load() == 1; }));
  // Back to idle with auto-record off: the detector stops.
  ASSERT_TRUE(runUntil([&] {
    bool stopped = false;
    auto detector = wiring_->meetingDetector();
    run([&]() -> asio::awaitable<void> { stopped = !(co_await detector->stopIfIdle()); });
    return stopped;
  }));
}

// Settings changes reach the wiring one after another, in the order made. Changes that leave what
// detection reads as it was make no configuration task; the change after them makes exactly one
// (every task updates the detector, which reads the running apps once).
TEST_F(WiringTest, AChangeThatLeavesDetectionsSettingsAsTheyWereMakesNoTask) {
  make();
  ASSERT_TRUE(runUntil([&] { return state() == State::monitoring("Zoom"); }));
  const int before = workspace_->runningApplicationsCalls();

  defaults_->setBoolean("recordVideoEnabled", false);                     // another feature's setting
  defaults_->setBoolean("autoRecordEnabled", true);                       // set to what it was
  defaults_->setText("enabledMeetingApps", "zoom, teams,,meet,slack,discord");  // the same apps, written differently
  defaults_->setText("enabledMeetingApps", "teams");                      // Zoom no longer watched
  ASSERT_TRUE(runUntil([&] { return state() == State::idle(); }));
  settle();
  EXPECT_EQ(workspace_->runningApplicationsCalls(), before + 1);
}

TEST_F(WiringTest, UnlockNeedsAutoRecordWhileWakeAlsoServesALiveRecordIntent) {
  defaults_->setBoolean("autoRecordEnabled", false);
  liveIntent_ = true;
  make();
  ASSERT_TRUE(runUntil([&] { return state() == State::monitoring("Zoom"); }));

  // A wake check reads the running apps once more after its pause.
  int before = workspace_->runningApplicationsCalls();
  run([&]() -> asio::awaitable<void> { co_await wiring_->handleSystemEvent(SystemEvent::screenUnlocked); });
  EXPECT_EQ(workspace_->runningApplicationsCalls(), before);
  run([&]() -> asio::awaitable<void> { co_await wiring_->handleSystemEvent(SystemEvent::didWake); });
  EXPECT_EQ(workspace_->runningApplicationsCalls(), before + 1);
}

TEST(SystemEventHandlerTest, ASecondStreamEndsTheFirstAndSimulatedWakesGoToTheNewOne) {
  platform::mainContext().restart();
  SystemEventHandler handler(platform::mainContext().get_executor(), false);
  handler.simulateWake();  // no stream yet: dropped
  auto first = handler.eventStream();
  EXPECT_FALSE(first->tryReceive());
  handler.simulateWake();
  EXPECT_EQ(first->tryReceive(), SystemEvent::didWake);
  auto second = handler.eventStream();
  EXPECT_TRUE(first->isClosed());
  handler.simulateWake();
  EXPECT_EQ(second->tryReceive(), SystemEvent::didWake);
  EXPECT_FALSE(first->tryReceive());
}

}  // namespace
