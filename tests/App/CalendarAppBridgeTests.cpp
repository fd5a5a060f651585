// The calendar bridge: the link-by-time rule, the no-access source, and Record Now through a real
// detector over fakes, which links the recording by join and consumes its intent.
#include <asio/experimental/as_tuple.hpp>
#include <gtest/gtest.h>

#include "App/ApplicationShell.h"
#include "App/Coordinator/CalendarAppBridge.h"
#include "App/Coordinator/ShellRecordingCoordination.h"
#include "App/RecordingFakes.h"
#include "UI/CalendarReminderCoordinator.h"
#include "support/FakeMicrophoneMonitor.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app::testing {
namespace {

using ui::CalendarMeeting;
using ui::Clock;

CalendarMeeting meeting(std::string id, Clock::time_point start, Clock::time_point end,
                        std::optional<ai::MeetingPlatform> platform = std::nullopt) {
  std::string title = "Meeting " + id;
  return {std::move(id), std::move(title), start, end, platform};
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
    detector = MeetingDetector::create({}, detectorDependencies());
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

  // Zoom runs; no app holds the microphone.
  MeetingDetector::Dependencies detectorDependencies() {
    MeetingDetector::Dependencies dd;
    dd.workspace = workspace;
    auto monitor = std::make_shared<testsupport::FakeMicrophoneMonitor>();
    dd.makeMonitor = [monitor](double) { return monitor; };
    dd.liveSources = [](const std::vector<MicrophoneUsage>&) { return std::vector<MicrophoneSource>{}; };
    dd.timing = {std::chrono::seconds(60), 20ms};
    return dd;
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
  // Once for the intent flag as the bridge subscribed to it, once after the Record Now.
  EXPECT_EQ(changes, 2);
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

// A calendar store that answers only once the test lets it: one that comes up over the session
// bus takes seconds.
class SlowCalendar : public ui::CalendarEventSource {
 public:
  asio::awaitable<bool> hasAccess() override {
    ++asked;
    while (!answering) co_await released.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return true;
  }
  asio::awaitable<std::vector<CalendarMeeting>> meetings(Clock::time_point, Clock::time_point) override { co_return list; }
  void answer() {
    answering = true;
    released.cancel();
  }
  asio::steady_timer released{platform::mainContext(), asio::steady_timer::time_point::max()};
  bool answering = false;
  int asked = 0;
  std::vector<CalendarMeeting> list;
};

// The store is read in the background from the bridge's start: a meeting recording starts at once,
// without waiting for a slow store (it once waited seconds for it, losing the call's first words),
// and the recordings after the store answered are linked.
TEST_F(CalendarBridgeTest, ARecordingStartNeverWaitsForASlowCalendarStore) {
  const auto now = Clock::now();
  auto calendar = std::make_shared<SlowCalendar>();
  calendar->list = {meeting("now", now - 5min, now + 30min, ai::MeetingPlatform::zoom)};
  auto bridge = CalendarAppBridge::create(calendar);
  bridge->refreshWaitLimit = 10ms;
  bridge->start(detector, coordinator, [] {});
  const MicrophoneSource zoom{"us.zoom.xos", "Zoom", 100, false};
  std::optional<ui::CalendarLinkCandidate> candidate{ui::CalendarLinkCandidate{}};
  run([&]() -> asio::awaitable<void> { candidate = co_await bridge->calendarContext(zoom); });
  EXPECT_FALSE(candidate);
  EXPECT_EQ(calendar->asked, 1);  // the read under way, not one more per start

  calendar->answer();
  ASSERT_TRUE(runUntil([&] {
    candidate.reset();
    run([&]() -> asio::awaitable<void> { candidate = co_await bridge->calendarContext(zoom); });
    return candidate.has_value();
  }, 10000ms));
  EXPECT_EQ(candidate->meeting.id, "now");
}

// The shell starts the bridge once detection is set up, for the coordinator it composed: a meeting
// recording then finds the meeting going on now. Without a calendar store it finds none.
TEST_F(CalendarBridgeTest, TheShellStartsTheBridgeForItsCoordinatorAndDetector) {
  const auto now = Clock::now();
  auto calendar = std::make_shared<FixedCalendar>();
  calendar->list = {meeting("now", now - 5min, now + 30min, ai::MeetingPlatform::zoom)};
  for (const bool withCalendar : {true, false}) {
    SCOPED_TRACE(withCalendar ? "calendar" : "no calendar");
    coordinator->calendarContextProvider = nullptr;
    const auto sockets = folder / (withCalendar ? "run-calendar" : "run-none");
    std::filesystem::create_directories(sockets);
    std::filesystem::permissions(sockets, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    ApplicationShell::Options o;
    o.documents = folder / "Documents";
    o.socketPath = sockets / "control.sock";
    o.temporaryFolder = folder / "tmp";
    o.mcp = false;
    o.intents = false;
    o.checkPermissions = false;
    o.defaults = defaults.get();
    const auto library = folder / "library.db";
    o.openDatabase = [library] { return std::make_shared<db::DatabaseManager>(library); };
    auto c = coordinator;
    o.composeCoordinator = [c](std::shared_ptr<db::DatabaseManager>, std::shared_ptr<sonvelt::MediaMuxer>,
                               const std::filesystem::path&, std::shared_ptr<TranscriptionQueueing>) {
      return std::make_shared<ShellRecordingCoordination>(c);
    };
    o.makeDetector = [this](MeetingDetector::Configuration configuration) {
      return MeetingDetector::create(std::move(configuration), detectorDependencies());
    };
    if (withCalendar) o.calendarSource = calendar;
    bool terminated = false;
    o.terminate = [&] { terminated = true; };
    auto shell = ApplicationShell::create(platform::mainContext().get_executor(), std::move(o));
    shell->applicationDidFinishLaunching();
    ASSERT_TRUE(runUntil([&] { return shell->launchTaskFinished(); }, 20000ms));

    ASSERT_TRUE(coordinator->calendarContextProvider);
    std::optional<ui::CalendarLinkCandidate> candidate;
    const MicrophoneSource zoom{"us.zoom.xos", "Zoom", 100, false};
    run([&]() -> asio::awaitable<void> { candidate = co_await coordinator->calendarContextProvider(zoom); });
    if (withCalendar) {
      ASSERT_TRUE(candidate);
      EXPECT_EQ(candidate->meeting.id, "now");
      EXPECT_EQ(candidate->linkKind, db::CalendarEventLinkKind::time);
    } else {
      EXPECT_FALSE(candidate);
    }
    shell->termination().applicationShouldTerminate();
    ASSERT_TRUE(runUntil([&] { return terminated; }, 20000ms));
  }
}

// The reminders' choices reach the detector through the intent store: a skipped meeting's call is
// not recorded by itself, and a joined one is recorded with automatic recording off, linked by
// join and its intent consumed.
class CalendarChoicesTest : public CalendarBridgeTest {
 protected:
  // The detector with `configuration`, a Zoom call on the microphone as the test says.
  void makeDetector(MeetingDetector::Configuration configuration) {
    auto dd = detectorDependencies();
    dd.makeMonitor = [m = monitor](double) { return m; };
    dd.liveSources = [](const std::vector<MicrophoneUsage>& usages) {
      std::vector<MicrophoneSource> sources;
      for (const auto& u : usages) sources.push_back({u.bundleID.value_or(""), "Zoom", u.pid, false});
      return sources;
    };
    detector = MeetingDetector::create(configuration, dd);
    auto c = coordinator;
    detector->setDelegate([](MeetingDetector&, const MeetingDetector::State&) {},
                          [c](MeetingDetector&, const MicrophoneSource& s) { return c->startMeetingRecording(s); },
                          [c](MeetingDetector&) { return c->stopMeetingRecording(); },
                          [](MeetingDetector&, std::exception_ptr) {});
  }
  std::shared_ptr<CalendarAppBridge> startBridge(std::shared_ptr<FixedCalendar> calendar) {
    ui::CalendarReminderCoordinator::Dependencies d;
    d.executor = platform::mainContext().get_executor();
    d.source = calendar;
    d.defaults = defaults.get();
    auto bridge = CalendarAppBridge::create(ui::CalendarReminderCoordinator::create(std::move(d)),
                                            [] { return std::vector<MicrophoneSource>{}; });
    bridge->start(detector, coordinator, [] {});
    return bridge;
  }
  void zoomTakesTheMicrophone() { monitor->hold({200, std::string("us.zoom.xos"), std::string("Zoom"), true}); }

  std::shared_ptr<testsupport::FakeMicrophoneMonitor> monitor = std::make_shared<testsupport::FakeMicrophoneMonitor>();
};

TEST_F(CalendarChoicesTest, ASkippedMeetingsCallIsNotRecordedAndItsIntentIsMatched) {
  MeetingDetector::Configuration configuration;
  configuration.enabledApps = {"zoom"};
  makeDetector(configuration);
  auto calendar = std::make_shared<FixedCalendar>();
  const auto now = Clock::now();
  calendar->list = {meeting("m1", now + 1min, now + 30min, ai::MeetingPlatform::zoom)};
  auto bridge = startBridge(calendar);
  auto intent = bridge->reminders().intents().add(calendar->list[0], ui::JoinDirective::Kind::joinOnly, now);
  run([&]() -> asio::awaitable<void> { co_await detector->start(); });
  zoomTakesTheMicrophone();
  ASSERT_TRUE(runUntil([&] {
    auto entry = bridge->reminders().intents().entry(intent.id);
    return entry && entry->matched;
  }));
  EXPECT_FALSE(coordinator->phase().isRecording());
  EXPECT_FALSE(bridge->reminders().intents().hasLiveRecordIntent(Clock::now()));
}

TEST_F(CalendarChoicesTest, AJoinedMeetingsCallIsRecordedWithAutoRecordOffLinkedByJoin) {
  MeetingDetector::Configuration configuration;
  configuration.autoRecordEnabled = false;
  makeDetector(configuration);
  auto calendar = std::make_shared<FixedCalendar>();
  const auto now = Clock::now();
  calendar->list = {meeting("m2", now + 1min, now + 30min, ai::MeetingPlatform::zoom)};
  auto bridge = startBridge(calendar);
  auto intent = bridge->reminders().intents().add(calendar->list[0], ui::JoinDirective::Kind::record, now);
  EXPECT_TRUE(bridge->reminders().intents().hasLiveRecordIntent(now));
  run([&]() -> asio::awaitable<void> { co_await detector->start(); });
  zoomTakesTheMicrophone();
  ASSERT_TRUE(runUntil([&] { return coordinator->phase().isRecording(); }));
  ASSERT_TRUE(runUntil([&] {
    auto entry = bridge->reminders().intents().entry(intent.id);
    return entry && entry->consumed;
  }));
  EXPECT_EQ(audio->lastName, "Meeting m2");
  RecordingCoordinator::StopOutcome outcome;
  run([&]() -> asio::awaitable<void> { outcome = co_await coordinator->stop(FinalizeTrigger::manual, MuxPolicy::full()); });
  ASSERT_EQ(rig.rows->events.size(), 1u);
  EXPECT_EQ(rig.rows->events[0].linkedBy, db::CalendarEventLinkKind::join);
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
