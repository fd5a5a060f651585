// The calendar reminders: the intent store's answers, and the reminder notices with their Record
// Now, Join and Skip against a notification server of the test's own on a private session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/DesktopNotifications.h"
#include "UI/CalendarReminderCoordinator.h"
#include "UI/CalendarReminderSettings.h"
#include "UI/JoinIntentStore.h"
#include "support/FakeNotificationServer.h"
#include "support/Eventually.h"
#include "support/Installed.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace std::chrono_literals;
using namespace murmory;
using ui::CalendarMeeting;
using ui::Clock;
using Kind = ui::JoinDirective::Kind;
namespace support = murmory::testing;

namespace {

CalendarMeeting meeting(const std::string& id, Clock::time_point start, std::optional<ai::MeetingPlatform> platform) {
  return {id, "Meeting " + id, start, start + 30min, platform};
}

TEST(JoinIntentStore, DirectivesNameTheNewestPendingIntentOfTheSourcesApp) {
  ui::JoinIntentStore store;
  const auto now = Clock::now();
  auto zoomSkip = store.add(meeting("z", now, ai::MeetingPlatform::zoom), Kind::joinOnly, now);
  auto zoomJoin = store.add(meeting("z2", now, ai::MeetingPlatform::zoom), Kind::record, now);
  auto meet = store.add(meeting("m", now, ai::MeetingPlatform::meet), Kind::record, now);
  struct Case {
    const char* bundleID;
    bool isBrowser;
    std::optional<ui::JoinDirective> expected;
  };
  const std::vector<Case> cases = {
      {"us.zoom.xos", false, ui::JoinDirective{Kind::record, zoomJoin.id}},
      {"US.ZOOM.xos", false, ui::JoinDirective{Kind::record, zoomJoin.id}},
      {"us.zoom.xos", true, std::nullopt},  // a browser is not the app
      {"org.mozilla.firefox", true, ui::JoinDirective{Kind::record, meet.id}},
      {"com.google.Chrome", true, ui::JoinDirective{Kind::record, meet.id}},
      {"org.mozilla.firefox", false, std::nullopt},
      {"com.microsoft.teams2", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(store.directive(c.bundleID, c.isBrowser, now), c.expected) << c.bundleID;

  // Consumed, the join intent gives way to the older skip; matched, that one goes too.
  EXPECT_TRUE(store.consume(zoomJoin.id, now));
  EXPECT_FALSE(store.consume(zoomJoin.id, now));  // once
  EXPECT_EQ(store.directive("us.zoom.xos", false, now), (ui::JoinDirective{Kind::joinOnly, zoomSkip.id}));
  EXPECT_TRUE(store.skipMatched(zoomSkip.id, now));
  EXPECT_EQ(store.directive("us.zoom.xos", false, now), std::nullopt);
  // Past its expiry, a quarter of an hour after the meeting, nothing is pending.
  EXPECT_TRUE(store.hasLiveRecordIntent(now));
  const auto later = now + 30min + ui::JoinIntentStore::keptAfterMeeting;
  EXPECT_FALSE(store.hasLiveRecordIntent(later));
  EXPECT_EQ(store.directive("org.mozilla.firefox", true, later), std::nullopt);
  EXPECT_EQ(store.expire(later).size(), 3u);
  EXPECT_TRUE(store.entries().empty());
}

TEST(JoinIntentStore, ARecordingIsLinkedByItsJoinIntentElseByTime) {
  ui::JoinIntentStore store;
  const auto now = Clock::now();
  auto planned = meeting("teams", now + 2min, ai::MeetingPlatform::teams);
  auto going = meeting("going", now - 10min, ai::MeetingPlatform::zoom);
  auto fresh = planned;
  fresh.title = "Moved";
  auto intent = store.add(planned, Kind::record, now);
  auto joined = store.linkCandidate("teams", "com.microsoft.teams2", false, std::nullopt, now, {fresh, going});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->linkKind, db::CalendarEventLinkKind::join);
  EXPECT_EQ(joined->intentID, intent.id);
  EXPECT_EQ(joined->meeting.title, "Moved");
  auto byTime = store.linkCandidate("zoom", "us.zoom.xos", false, std::nullopt, now, {fresh, going});
  ASSERT_TRUE(byTime);
  EXPECT_EQ(byTime->linkKind, db::CalendarEventLinkKind::time);
  EXPECT_EQ(byTime->meeting.id, "going");
  EXPECT_FALSE(byTime->intentID);
  // A join-only intent links nothing by join.
  store.add(going, Kind::joinOnly, now);
  EXPECT_EQ(store.linkCandidate("zoom", "us.zoom.xos", false, std::nullopt, now, {going})->linkKind,
            db::CalendarEventLinkKind::time);
}

TEST(JoinIntentStore, AMatchedIntentIsDroppedOnceItsAppLeftTheMicrophoneAndTheListIsPublished) {
  ui::JoinIntentStore store;
  const auto now = Clock::now();
  std::vector<bool> flags;
  std::size_t lists = 0;
  auto flagToken = store.liveRecordIntent.subscribe([&](const bool& live) { flags.push_back(live); });
  auto listToken = store.intents.subscribe([&](const auto&) { ++lists; });
  auto skip = store.add(meeting("z", now, ai::MeetingPlatform::zoom), Kind::joinOnly, now);
  auto join = store.add(meeting("t", now, ai::MeetingPlatform::teams), Kind::record, now);
  store.skipMatched(skip.id, now);
  store.microphoneHoldersChanged({"us.zoom.xos"});  // still on it
  EXPECT_TRUE(store.entry(skip.id));
  store.microphoneHoldersChanged({});
  EXPECT_FALSE(store.entry(skip.id));
  EXPECT_TRUE(store.entry(join.id));
  store.consume(join.id, now);
  EXPECT_EQ(flags, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(lists, 1u + 5u);
}

class CalendarRemindersTest : public ::testing::Test {
 protected:
  class Source : public ui::CalendarEventSource {
   public:
    asio::awaitable<bool> hasAccess() override {
      ++asked;
      co_return access;
    }
    asio::awaitable<std::vector<CalendarMeeting>> meetings(Clock::time_point, Clock::time_point) override { co_return list; }
    bool access = true;
    int asked = 0;
    std::vector<CalendarMeeting> list;
  };

  void SetUp() override {
    MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
    ASSERT_TRUE(bus_.ready());
    notifications_ = platform::makeSessionBusNotifications(io_.get_executor(), bus_.address());
    ui::CalendarReminderCoordinator::Dependencies d;
    d.executor = io_.get_executor();
    d.source = source_;
    d.notifications = notifications_;
    d.defaults = &defaults_;
    d.now = [this] { return now_; };
    reminders_ = ui::CalendarReminderCoordinator::create(std::move(d));
    reminders_->configure([this]() -> asio::awaitable<ui::CallActivity> { co_return activity_; },
                          [this](const CalendarMeeting& m, std::optional<ui::JoinIntent> intent) {
                            recordNows_.push_back({m.id, intent ? intent->id : ""});
                          },
                          [] { return std::set<std::string>{}; });
  }
  void TearDown() override {
    reminders_.reset();
    notifications_.reset();
  }
  void remind() {
    auto done = asio::co_spawn(io_, reminders_->remind(), asio::use_future);
    runUntil([&] { return done.wait_for(0s) == std::future_status::ready; });
    done.get();
  }
  bool runUntil(const std::function<bool()>& condition) { return support::runUntil(io_, condition); }
  std::vector<support::FakeNotificationServer::Shown> waitForNotices(std::size_t count) {
    runUntil([&] { return bus_.server().shown().size() >= count; });
    return bus_.server().shown();
  }

  support::NotificationBus bus_;
  support::TempFolder folder_{std::filesystem::temp_directory_path(), "murmory-reminders-"};
  platform::UserDefaults defaults_{folder_ / "settings.json"};
  asio::io_context io_;
  std::shared_ptr<platform::DesktopNotifications> notifications_;
  std::shared_ptr<Source> source_ = std::make_shared<Source>();
  std::shared_ptr<ui::CalendarReminderCoordinator> reminders_;
  Clock::time_point now_ = Clock::now();
  ui::CallActivity activity_;
  std::vector<std::pair<std::string, std::string>> recordNows_;
};

TEST_F(CalendarRemindersTest, AMeetingAboutToStartIsRemindedOnceWithRecordNowJoinAndSkip) {
  defaults_.setInteger(ui::CalendarReminderSettings::minutesBeforeKey, 2);
  source_->list = {meeting("soon", now_ + 90s, ai::MeetingPlatform::zoom), meeting("later", now_ + 10min, std::nullopt)};
  remind();
  auto shown = waitForNotices(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Meeting soon");
  EXPECT_NE(shown[0].body.find("on Zoom"), std::string::npos) << shown[0].body;
  ASSERT_EQ(shown[0].actions.size(), 3u);
  EXPECT_EQ(shown[0].actions[0].second, "Record Now");
  EXPECT_EQ(shown[0].actions[1].second, "Join");
  EXPECT_EQ(shown[0].actions[2].second, "Skip");
  EXPECT_EQ(reminders_->upcoming().size(), 2u);
  remind();  // the same meeting is not reminded again
  now_ += 9min;
  remind();  // the later one now is
  shown = waitForNotices(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].summary, "Meeting later");
}

TEST_F(CalendarRemindersTest, EachChoiceLeavesItsIntentAndAReminderTakesOneAnswer) {
  source_->list = {meeting("a", now_ + 30s, ai::MeetingPlatform::zoom), meeting("b", now_ + 40s, ai::MeetingPlatform::teams),
                   meeting("c", now_ + 50s, ai::MeetingPlatform::meet)};
  remind();
  auto shown = waitForNotices(3);
  ASSERT_EQ(shown.size(), 3u);
  auto& store = reminders_->intents();
  bus_.server().pressAction(shown[0].id, shown[0].actions[0].first);  // Record Now
  ASSERT_TRUE(runUntil([&] { return recordNows_.size() == 1; }));
  EXPECT_EQ(recordNows_[0].first, "a");
  auto recordNow = store.entry(recordNows_[0].second);
  ASSERT_TRUE(recordNow);
  EXPECT_EQ(recordNow->kind, Kind::record);

  bus_.server().pressAction(shown[1].id, shown[1].actions[1].first);  // Join
  bus_.server().pressAction(shown[2].id, shown[2].actions[2].first);  // Skip
  ASSERT_TRUE(runUntil([&] { return store.entries().size() == 3; }));
  EXPECT_EQ(store.directive("com.microsoft.teams2", false, now_), (ui::JoinDirective{Kind::record, store.entries()[1].intent.id}));
  EXPECT_EQ(store.directive("org.mozilla.firefox", true, now_)->kind, Kind::joinOnly);
  EXPECT_TRUE(reminders_->openReminders().empty());

  // A second press, and a press forged by another program, change nothing.
  bus_.server().pressAction(shown[1].id, shown[1].actions[0].first);
  bus_.server().forgeAction(shown[1].id, shown[1].actions[0].first);
  reminders_->choose(1, ui::CalendarReminderCoordinator::Choice::join);
  io_.restart();
  io_.run_for(100ms);
  EXPECT_EQ(store.entries().size(), 3u);
  EXPECT_EQ(recordNows_.size(), 1u);
}

TEST_F(CalendarRemindersTest, DuringARecordingThereIsNoRecordNowAndSwitchedOffNothingIsRead) {
  activity_ = {true, true};
  source_->list = {meeting("a", now_ + 30s, ai::MeetingPlatform::zoom)};
  remind();
  auto shown = waitForNotices(1);
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].actions.size(), 2u);
  EXPECT_EQ(shown[0].actions[0].second, "Join");

  defaults_.setBoolean(ui::CalendarReminderSettings::enabledKey, false);
  const int asked = source_->asked;
  source_->list = {meeting("b", now_ + 30s, ai::MeetingPlatform::zoom)};
  remind();
  EXPECT_EQ(source_->asked, asked);
  EXPECT_TRUE(reminders_->upcoming().empty());
  // Without access to the calendar there is nothing to remind of.
  defaults_.remove(ui::CalendarReminderSettings::enabledKey);
  source_->access = false;
  remind();
  EXPECT_TRUE(reminders_->upcoming().empty());
  io_.restart();
  io_.run_for(50ms);
  EXPECT_EQ(bus_.server().shown().size(), 1u);
}

// Without a notification server each reminder is a log line: the meeting's title is not in it, but
// the line says which notice it is (it once read "Notice: <private>: <private>").
TEST_F(CalendarRemindersTest, AReminderLoggedForWantOfAServerShowsNoTitle) {
  struct Row {
    const char* name;
    std::function<std::shared_ptr<platform::DesktopNotifications>()> make;
  };
  const Row rows[] = {
      {"logged notices", [] { return platform::makeLoggedNotifications(); }},
      {"no session bus",
       [this] { return platform::makeSessionBusNotifications(io_.get_executor(), std::string("unix:path=/nonexistent/bus")); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    support::LogCapture logs;
    ui::CalendarReminderCoordinator::Dependencies d;
    d.executor = io_.get_executor();
    d.source = source_;
    d.notifications = row.make();
    d.defaults = &defaults_;
    d.now = [this] { return now_; };
    auto reminders = ui::CalendarReminderCoordinator::create(std::move(d));
    source_->list = {{"marked", "Layoffs with Jane", now_ + 30s, now_ + 30min, ai::MeetingPlatform::zoom}};
    auto done = asio::co_spawn(io_, reminders->remind(), asio::use_future);
    runUntil([&] { return done.wait_for(0s) == std::future_status::ready; });
    done.get();
    ASSERT_TRUE(support::eventually([&] { return logs.countStartingWith("Notifications", "Notice: ") == 1; }));
    EXPECT_EQ(logs.countStartingWith("Notifications", "Notice: <private>: Starts at "), 1u);
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("Jane"), std::string::npos) << record.message;
  }
}

}  // namespace
