// Desktop notifications with buttons against a notification server of the test's own on a private
// session bus: what reaches the server, which actions come back, and the log when nobody shows them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "Platform/DesktopNotifications.h"
#include "support/Eventually.h"
#include "support/FakeNotificationServer.h"
#include "support/Installed.h"
#include "support/LogCapture.h"

using namespace std::chrono_literals;
using murmory::platform::DesktopNotifications;
namespace support = murmory::testing;

namespace {

// Actions delivered on a loop of the test's own.
class Pressed {
 public:
  Pressed() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Pressed() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  DesktopNotifications::ActionHandler handler(int notice) {
    return [this, notice](const std::string& key) {
      std::lock_guard lock(mutex_);
      keys_.push_back(std::to_string(notice) + ":" + key);
    };
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  // Runs `f` on the loop and waits for it: everything posted there before it has run.
  void drain() {
    std::atomic<bool> done{false};
    asio::post(io_, [&] { done = true; });
    support::eventually([&] { return done.load(); });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> keys_;
};

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
    ASSERT_TRUE(bus_.ready());
    notifications_ = murmory::platform::makeSessionBusNotifications(pressed_.executor(), bus_.address());
  }
  std::optional<support::FakeNotificationServer::Shown> waitShown(const std::string& summary) {
    std::optional<support::FakeNotificationServer::Shown> shown;
    support::eventually([&] { return (shown = bus_.server().latest(summary)).has_value(); });
    return shown;
  }

  support::NotificationBus bus_;
  Pressed pressed_;
  std::shared_ptr<DesktopNotifications> notifications_;
};

TEST_F(DesktopNotificationsTest, APressedButtonRunsItsNoticesHandlerOnceWithItsKey) {
  notifications_->post({"Recording", "Zoom is being recorded", {{"stop", "Stop"}}, false, false, std::nullopt},
                       pressed_.handler(1));
  notifications_->post({"Other", "", {{"stop", "Stop"}, {"keep", "Keep"}}, false, false, std::nullopt}, pressed_.handler(2));
  auto first = waitShown("Recording");
  auto second = waitShown("Other");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "Zoom is being recorded");
  ASSERT_EQ(first->actions.size(), 1u);
  EXPECT_EQ(first->actions[0], (std::pair<std::string, std::string>{"stop", "Stop"}));

  bus_.server().pressAction(second->id, "keep");
  ASSERT_TRUE(support::eventually([&] { return pressed_.keys().size() == 1; }));
  EXPECT_EQ(pressed_.keys()[0], "2:keep");
  // Pressed once, the notice is gone: the same signal again does nothing.
  bus_.server().pressAction(second->id, "stop");
  bus_.server().pressAction(first->id, "stop");
  // The server's signals come in the order sent: the first notice's key follows the stale one.
  ASSERT_TRUE(support::eventually([&] { return pressed_.keys().size() >= 2; }));
  pressed_.drain();
  EXPECT_EQ(pressed_.keys(), (std::vector<std::string>{"2:keep", "1:stop"}));
}

TEST_F(DesktopNotificationsTest, ForgedUnofferedAndStaleActionsDoNothing) {
  auto id = notifications_->post({"Recording", "", {{"stop", "Stop"}}, false, false, std::nullopt}, pressed_.handler(1));
  auto shown = waitShown("Recording");
  ASSERT_TRUE(shown);
  bus_.server().forgeAction(shown->id, "stop");     // another program, in the server's name
  bus_.server().pressAction(shown->id + 99, "stop");  // a notice we never posted
  auto other = notifications_->post({"Second", "", {{"stop", "Stop"}}, true, false, std::nullopt}, pressed_.handler(2));
  auto resident = waitShown("Second");
  ASSERT_TRUE(resident);
  EXPECT_TRUE(resident->resident);
  bus_.server().pressAction(resident->id, "delete-everything");  // a key it did not offer
  bus_.server().pressAction(resident->id, "stop");
  bus_.server().pressAction(resident->id, "stop");  // resident: still live
  ASSERT_TRUE(support::eventually([&] { return pressed_.keys().size() == 2; }));
  notifications_->withdraw(other);
  notifications_->withdraw(id);
  ASSERT_TRUE(support::eventually([&] {
    auto all = bus_.server().shown();
    return all.size() == 2 && all[0].closed && all[1].closed;
  }));
  bus_.server().pressAction(shown->id, "stop");
  bus_.server().pressAction(resident->id, "stop");
  // A notice posted and pressed after the stale presses: its key comes after theirs.
  notifications_->post({"Marker", "", {{"go", "Go"}}, false, false, std::nullopt}, pressed_.handler(3));
  auto marker = waitShown("Marker");
  ASSERT_TRUE(marker);
  bus_.server().pressAction(marker->id, "go");
  ASSERT_TRUE(support::eventually([&] { return pressed_.keys().size() >= 3; }));
  pressed_.drain();
  EXPECT_EQ(pressed_.keys(), (std::vector<std::string>{"2:stop", "2:stop", "3:go"}));
}

TEST_F(DesktopNotificationsTest, ANoticeWithdrawnWhileItWaitsForTheBusIsNeverShown) {
  // The bus thread is held inside the first notice's Notify; the second waits behind it.
  bus_.server().holdNotices();
  notifications_->post({"First", "", {}, false, false, std::nullopt});
  ASSERT_TRUE(support::eventually([&] { return bus_.server().waitingNotices() == 1; }));
  auto waiting = notifications_->post({"Withdrawn", "", {}, false, false, std::nullopt});
  notifications_->withdraw(waiting);
  bus_.server().releaseNotices();
  notifications_->post({"Marker", "", {}, false, false, std::nullopt});
  ASSERT_TRUE(waitShown("Marker"));
  EXPECT_FALSE(bus_.server().latest("Withdrawn").has_value());
}

TEST_F(DesktopNotificationsTest, BodiesShowAsWrittenWhetherOrNotTheServerReadsMarkup) {
  const std::string title = "Q3 <b>Layoffs</b> & plans - Zoom";
  struct Row {
    std::vector<std::string> capabilities;
    std::string arrives;
  };
  const Row rows[] = {{{"actions", "body", "body-markup"}, "Q3 &lt;b&gt;Layoffs&lt;/b&gt; &amp; plans - Zoom"},
                      {{"actions", "body"}, title}};
  int n = 0;
  for (const auto& row : rows) {
    bus_.server().setCapabilities(row.capabilities);
    const std::string summary = "Notice " + std::to_string(++n);
    notifications_->post({summary, title, {}, false, false, std::nullopt});
    auto shown = waitShown(summary);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->body, row.arrives);
    EXPECT_EQ(shown->summary, summary);
  }
}

TEST_F(DesktopNotificationsTest, ANoticeWithdrawnBeforeItWasShownIsNeverShown) {
  // Posted and withdrawn before the bus thread reached it, or just after: either way closed.
  auto id = notifications_->post({"Gone", "", {}, false, false, std::nullopt});
  notifications_->withdraw(id);
  notifications_->post({"Marker", "", {}, false, false, std::nullopt});
  ASSERT_TRUE(waitShown("Marker"));
  auto gone = bus_.server().latest("Gone");
  EXPECT_TRUE(!gone || gone->closed);
}

TEST(DesktopNotificationsWithoutServer, NoticesGoToTheLogPrivateUnlessOurOwnWordsAndTheFallbackIsSaidOnce) {
  MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
  support::LogCapture logs;
  for (bool withBus : {true, false}) {
    SCOPED_TRACE(withBus ? "a bus without a server" : "no bus");
    logs.clear();
    support::NotificationBus bus(false);
    ASSERT_TRUE(bus.ready());
    Pressed pressed;
    auto notifications = murmory::platform::makeSessionBusNotifications(
        pressed.executor(), withBus ? bus.address() : std::string("unix:path=/nonexistent/bus"));
    // Summaries and bodies carry meeting and window titles: private.
    notifications->post({"Recording Layoffs", "Zoom Jane", {{"stop", "Stop"}}, false, false, std::nullopt}, pressed.handler(1));
    notifications->post({"Recording Layoffs", "Teams Jane", {}, false, false, std::nullopt});
    // Words marked as the product's own are what the line says.
    notifications->post({"Set up Murmory", "Run `murmory setup`.", {}, false, false, std::nullopt, true});
    // Our own words around a title: the words show, the title (each time it occurs) does not.
    notifications->post({"Recording stopped", "Murmory stopped Layoffs Jane. Layoffs Jane is kept.", {}, false, false,
                         std::nullopt, true, {"Layoffs Jane"}});
    // A summary of our own over a body that is not: the line names the notice, and only that.
    murmory::platform::DesktopNotifications::Notice named{"Select Window to Record", "Layoffs Jane (800 x 600)", {}, false, false,
                                                          std::nullopt};
    named.ownSummary = true;
    notifications->post(named);
    ASSERT_TRUE(support::eventually([&] { return logs.countStartingWith("Notifications", "Notice: ") == 5; }));
    EXPECT_TRUE(logs.contains("Notifications", "Notice: Select Window to Record: <private>"));
    EXPECT_EQ(logs.countStartingWith("Notifications", "Notice: <private>: <private>"), 2u);
    EXPECT_TRUE(logs.contains("Notifications", "Notice: Set up Murmory: Run `murmory setup`."));
    EXPECT_TRUE(logs.contains("Notifications", "Notice: Recording stopped: Murmory stopped <private>. <private> is kept."));
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find("Layoffs"), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find("Jane"), std::string::npos) << record.message;
    }
    EXPECT_EQ(logs.countStartingWith("Notifications", "Desktop notifications are unavailable"), 1u);
    EXPECT_TRUE(pressed.keys().empty());
  }
}

}  // namespace
