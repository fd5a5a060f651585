// The calendar bridge: the link-by-time rule, the no-access source, and Record Now through a real
// detector over fakes, which links the recording by join and consumes its intent.
#include <gtest/gtest.h>

#include "App/Coordinator/CalendarAppBridge.h"
#include "App/RecordingFakes.h"
#include "support/FakeMicrophoneMonitor.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app::testing {
namespace {

using ui::CalendarMeeting;
using ui::Clock;

CalendarMeeting meeting(std::string id, Clock::time_point start, Clock::time_point end,
                        std::optional<ai::MeetingPlatform> platform = std::nullopt) {
  return {std::move(id), "Meeting " + id, start, end, platform};
}

TEST(CalendarLinkingTest, AMeetingGoingOnNowOrAboutToStartLinksTheAppsPlatformBreakingTies) {
  const auto now = Clock::now();
  using namespace std::chrono;
  auto soon = meeting("soon", now + minutes(4), now + minutes(30), ai::MeetingPlatform::zoom);
  auto later = meeting("later", now + minutes(6), now + minutes(30));
  auto over = meeting("over", now - minutes(60), now - minutes(1));
  auto teams = meeting("teams", now - minutes(10), now + minutes(20), ai::MeetingPlatform::teams);
  auto other = meeting("other", now - minutes(10), now + minutes(20));
  EXPECT_EQ(ui::CalendarLinking::byTime({soon, later, over}, std::nullopt, now), soon);
  EXPECT_EQ(ui::CalendarLinking::byTime({later, over}, std::nullopt, now), std::nullopt);
  EXPECT_EQ(ui::CalendarLinking::byTime({soon, teams}, ai::MeetingPlatform::teams, now), teams);
  EXPECT_EQ(ui::CalendarLinking::byTime({soon, teams}, std::nullopt, now), std::nullopt);
  EXPECT_EQ(ui::CalendarLinking::byTime({teams, other}, ai::MeetingPlatform::meet, now), std::nullopt);
}

class FixedCalendar : public ui::CalendarEventSource {
 public:
  asio::awaitable<bool> hasAccess() override { co_return true; }
  asio::awaitable<std::vector<CalendarMeeting>> meetings(Clock::time_point, Clock::time_point) override {
    co_return list;
  }
  std::vector<CalendarMeeting> list;
};

class CalendarBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::mainContext().restart();
    defaults = std::make_unique<platform::UserDefaults>(folder / "settings.json");
    audio = std::make_shared<FakeAudio>(folder.path());
    RecordingCoordinator::Dependencies d;
    d.audio = audio;
    d.makeScreenRecorder = [] { return std::make_shared<FakeScreen>(); };
    d.finalizer = rig.finalizer;
    d.outputDirectory = folder.path();
    d.defaults = defaults.get();
    coordinator = RecordingCoordinator::create(std::move(d));

    workspace = std::make_shared<platform::FakeWorkspace>();
    platform::RunningApplication zoom;
    zoom.pid = 100;
    zoom.bundleID = "us.zoom.xos";
    zoom.name = "Zoom";
    zoom.isRegular = true;
    workspace->setRunning({zoom});
    MeetingDetector::Dependencies dd;
    dd.workspace = workspace;
    auto monitor = std::make_shared<testsupport::FakeMicrophoneMonitor>();
    dd.makeMonitor = [monitor](double) { return monitor; };
    dd.liveSources = [](const std::vector<MicrophoneUsage>&) { return std::vector<MicrophoneSource>{}; };
    dd.timing = {std::chrono::seconds(60), 20ms};
    detector = MeetingDetector::create({}, dd);
    auto c = coordinator;
    detector->setDelegate([](MeetingDetector&, const MeetingDetector::State&) {},
                          [c](MeetingDetector&, const MicrophoneSource& s) { return c->startMeetingRecording(s); },
                          [c](MeetingDetector&) { return c->stopMeetingRecording(); },
                          [](MeetingDetector&, std::exception_ptr) {});
  }
  void TearDown() override {
    run([&]() -> asio::awaitable<void> { co_await detector->stop(); });
    platform::mainContext().restart();
    platform::mainContext().run_for(20ms);
  }

  murmory::testing::TempFolder folder{std::filesystem::temp_directory_path(), "murmory-calendar-"};
  std::unique_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<FakeAudio> audio;
  FinalizerRig rig;
  std::shared_ptr<RecordingCoordinator> coordinator;
  std::shared_ptr<platform::FakeWorkspace> workspace;
  std::shared_ptr<MeetingDetector> detector;
};

TEST_F(CalendarBridgeTest, RecordNowRecordsTheJoinedAppLinkedByJoinToTheFreshMeetingAndConsumesTheIntent) {
  auto calendar = std::make_shared<FixedCalendar>();
  const auto now = Clock::now();
  ui::JoinIntent intent;
  intent.id = "intent-1";
  intent.meeting = meeting("m1", now - 1min, now + 30min, ai::MeetingPlatform::zoom);
  intent.bundleIDPrefixes = {"us.zoom"};
  auto fresh = intent.meeting;
  fresh.title = "Design review (moved)";
  calendar->list = {fresh};
  auto bridge = CalendarAppBridge::create(calendar);
  int changes = 0;
  bridge->start(detector, coordinator, [&] { ++changes; });
  bridge->start(nullptr, coordinator, [] {});  // a second start changes nothing

  run([&]() -> asio::awaitable<void> { co_await bridge->recordNow(intent); });
  EXPECT_TRUE(coordinator->phase().isRecording());
  EXPECT_EQ(audio->lastName, "Design review (moved)");
  EXPECT_EQ(bridge->consumedIntents(), (std::set<std::string>{"intent-1"}));
  EXPECT_EQ(changes, 1);
  RecordingCoordinator::StopOutcome outcome;
  run([&]() -> asio::awaitable<void> { outcome = co_await coordinator->stop(FinalizeTrigger::manual, MuxPolicy::full()); });
  ASSERT_EQ(rig.rows->events.size(), 1u);
  EXPECT_EQ(rig.rows->events[0].linkedBy, db::CalendarEventLinkKind::join);
  EXPECT_EQ(rig.rows->events[0].title, "Design review (moved)");
}

TEST_F(CalendarBridgeTest, WithoutACalendarStoreRecordingsStartUnlinked) {
  auto bridge = CalendarAppBridge::create(nullptr);
  bridge->start(detector, coordinator, [] {});
  std::optional<ui::CalendarLinkCandidate> candidate{ui::CalendarLinkCandidate{}};
  const MicrophoneSource zoom{"us.zoom.xos", "Zoom", 100, false};
  run([&]() -> asio::awaitable<void> { candidate = co_await bridge->calendarContext(zoom); });
  EXPECT_FALSE(candidate);
}

TEST(CalendarExpiryTest, PastExpiriesArmNothingAndTheEarliestFiresASecondAfterItNeverSooner) {
  platform::mainContext().restart();
  auto bridge = CalendarAppBridge::create(nullptr);
  int fired = 0;
  bridge->scheduleExpiry({Clock::now() - 1s}, [&](Clock::time_point) { ++fired; });
  EXPECT_FALSE(bridge->isExpiryArmed());
  const auto armed = std::chrono::steady_clock::now();
  bridge->scheduleExpiry({Clock::now() + 10s, Clock::now() + 200ms}, [&](Clock::time_point) { ++fired; });
  EXPECT_TRUE(bridge->isExpiryArmed());
  ASSERT_TRUE(runUntil([&] { return fired == 1; }, 5000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - armed, 1150ms);
  EXPECT_FALSE(bridge->isExpiryArmed());
  // Replacing cancels the armed one: the replaced timer, due first, never fires.
  bridge->scheduleExpiry({Clock::now() + 10ms}, [&](Clock::time_point) { fired += 10; });
  bridge->scheduleExpiry({Clock::now() + 50ms}, [&](Clock::time_point) { fired += 100; });
  ASSERT_TRUE(runUntil([&] { return fired >= 101; }, 5000ms));
  EXPECT_EQ(fired, 101);
}

}  // namespace
}  // namespace murmory::app::testing
