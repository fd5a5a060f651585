// What a recording shows on the desktop, against a notification server of the test's own on a
// private session bus: the recording notice and its Stop, and the question which window to film
// with its verbs, buttons, cancel and time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/DesktopNotifications.h"
#include "UI/DesktopAutoRecordNotifier.h"
#include "UI/WindowQuestions.h"
#include "support/Eventually.h"
#include "support/FakeNotificationServer.h"
#include "support/Installed.h"
#include "support/MainLoop.h"

using namespace std::chrono_literals;
using namespace murmory;
namespace support = murmory::testing;
using Window = ui::WindowPicker::Window;

namespace {

class DesktopPresenters : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
    ASSERT_TRUE(bus_.ready());
    notifications_ = platform::makeSessionBusNotifications(io_.get_executor(), bus_.address());
  }
  void TearDown() override {
    notifications_.reset();
    settle();
  }
  // Runs the loop until `done` holds (or a generous limit passes).
  bool runUntil(const std::function<bool()>& condition) { return support::runUntil(io_, condition); }
  void settle() {
    io_.restart();
    io_.run_for(100ms);
  }
  std::optional<support::FakeNotificationServer::Shown> shown(const std::string& summary) {
    std::optional<support::FakeNotificationServer::Shown> found;
    runUntil([&] { return (found = bus_.server().latest(summary)).has_value(); });
    return found;
  }
  bool closedAtServer(std::uint32_t id) {
    return runUntil([&] {
      for (const auto& notice : bus_.server().shown())
        if (notice.id == id) return notice.closed;
      return false;
    });
  }

  support::NotificationBus bus_;
  asio::io_context io_;
  std::shared_ptr<platform::DesktopNotifications> notifications_;
};

TEST_F(DesktopPresenters, StopOnTheRecordingNoticeStopsThatRecordingOnly) {
  ui::Published<bool> recording{false};
  int stops = 0;
  auto notifier = ui::DesktopAutoRecordNotifier::create(notifications_, io_.get_executor(), [&] { ++stops; }, recording);
  recording.set(true);
  notifier->announceRecordingStarted("Zoom");
  auto first = shown("Recording Zoom");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->actions.size(), 1u);
  EXPECT_EQ(first->actions[0].first, "stop");
  EXPECT_TRUE(first->resident);  // stays while the call is recorded

  // That recording ends by itself: its notice goes, and its Stop can stop nothing later.
  recording.set(false);
  EXPECT_TRUE(closedAtServer(first->id));
  recording.set(true);
  notifier->announceRecordingStarted("Teams");
  auto second = shown("Recording Teams");
  ASSERT_TRUE(second);
  bus_.server().pressAction(first->id, "stop");
  settle();
  EXPECT_EQ(stops, 0);
  bus_.server().pressAction(second->id, "stop");
  ASSERT_TRUE(runUntil([&] { return stops == 1; }));
  EXPECT_TRUE(closedAtServer(second->id));
  bus_.server().pressAction(second->id, "stop");
  settle();
  EXPECT_EQ(stops, 1);
}

std::vector<Window> windows(int count) {
  std::vector<Window> list(count);
  for (int i = 0; i < count; ++i) {
    list[i].id = 100 + i;
    list[i].title = "Window " + std::to_string(i + 1);
    list[i].width = 800 + i;
    list[i].height = 600;
  }
  return list;
}

class WindowQuestionsTest : public DesktopPresenters {
 protected:
  void SetUp() override {
    DesktopPresenters::SetUp();
    if (IsSkipped()) return;
    questions_ = ui::WindowQuestions::create({io_.get_executor(), notifications_, [this] { return timeout_; }});
  }
  // Asks through a fresh picker, as the coordinator does; every answer is counted.
  std::shared_ptr<ui::WindowPicker> ask(int count) {
    auto picker = questions_->makePicker();
    picker->show(windows(count), "Zoom", [this](std::optional<Window> window) { answers_.push_back(window); });
    return picker;
  }

  std::chrono::steady_clock::duration timeout_ = 60s;
  std::shared_ptr<ui::WindowQuestions> questions_;
  std::vector<std::optional<Window>> answers_;
};

TEST_F(WindowQuestionsTest, APickAnswersTheQuestionOnceAndLaterPicksAreStale) {
  auto picker = ask(3);
  auto notice = shown(ui::WindowQuestions::title);
  ASSERT_TRUE(notice);
  ASSERT_EQ(notice->actions.size(), 4u);
  EXPECT_EQ(notice->actions[1], (std::pair<std::string, std::string>{"pick:1-2", "Record Window 2"}));
  EXPECT_EQ(notice->actions[3].first, "cancel:1");
  EXPECT_NE(notice->body.find("1-3  Window 3 (802 x 600)"), std::string::npos) << notice->body;
  auto listed = questions_->list();
  EXPECT_NE(listed.text.find("1-1  Window 1 (800 x 600)  (preselected)"), std::string::npos) << listed.text;

  for (const char* bad : {"2", "one-two", "1-0", "1-4", "-1", "1-"}) {
    auto refused = questions_->pick(bad);
    EXPECT_FALSE(refused.accepted) << bad;
  }
  auto picked = questions_->pick("1-2");
  EXPECT_TRUE(picked.accepted);
  EXPECT_EQ(picked.text, "filming Window 2 (801 x 600)");
  ASSERT_TRUE(runUntil([&] { return answers_.size() == 1; }));
  ASSERT_TRUE(answers_[0]);
  EXPECT_EQ(answers_[0]->id, 101u);
  EXPECT_TRUE(closedAtServer(notice->id));

  // The same pick, the notice's button and a cancel now find the question closed.
  auto again = questions_->pick("1-2");
  EXPECT_FALSE(again.accepted);
  EXPECT_EQ(again.text, "question 1 is no longer open");
  // A number no question ever had is not taken for one that was answered.
  EXPECT_EQ(questions_->pick("9-1").text, "there is no question 9");
  EXPECT_EQ(questions_->cancel(9).text, "there is no question 9");
  EXPECT_EQ(questions_->cancel(0).text, "there is no question 0");
  bus_.server().pressAction(notice->id, "pick:1-1");
  EXPECT_FALSE(questions_->cancel(1).accepted);
  settle();
  EXPECT_EQ(answers_.size(), 1u);
  EXPECT_EQ(questions_->list().text, "No window question is open.");

  // A pick naming the earlier question does not answer the next one.
  auto next = ask(2);
  ASSERT_TRUE(shown(ui::WindowQuestions::title));
  EXPECT_FALSE(questions_->pick("1-1").accepted);
  EXPECT_EQ(questions_->openCount(), 1u);
}

TEST_F(WindowQuestionsTest, TheNoticesButtonsPickAndCancel) {
  auto picker = ask(3);
  auto notice = shown(ui::WindowQuestions::title);
  ASSERT_TRUE(notice);
  bus_.server().forgeAction(notice->id, "pick:1-1");  // not from the server: nothing
  bus_.server().pressAction(notice->id, "pick:1-3");
  ASSERT_TRUE(runUntil([&] { return answers_.size() == 1; }));
  ASSERT_TRUE(answers_[0]);
  EXPECT_EQ(answers_[0]->id, 102u);

  auto second = ask(2);
  std::optional<support::FakeNotificationServer::Shown> notice2;
  ASSERT_TRUE(runUntil([&] {
    auto all = bus_.server().shown();
    if (all.size() < 2) return false;
    notice2 = all.back();
    return true;
  }));
  bus_.server().pressAction(notice2->id, "cancel:2");
  ASSERT_TRUE(runUntil([&] { return answers_.size() == 2; }));
  EXPECT_FALSE(answers_[1]);
  settle();
  EXPECT_EQ(answers_.size(), 2u);
}

TEST_F(WindowQuestionsTest, NoAnswerInTimeFilmsThePreselectedWindow) {
  timeout_ = 50ms;
  auto picker = ask(3);
  ASSERT_TRUE(runUntil([&] { return answers_.size() == 1; }));
  ASSERT_TRUE(answers_[0]);
  EXPECT_EQ(answers_[0]->id, 100u);
  EXPECT_FALSE(questions_->pick("1-2").accepted);
  // A question without windows times out with no window.
  auto empty = ask(0);
  ASSERT_TRUE(runUntil([&] { return answers_.size() == 2; }));
  EXPECT_FALSE(answers_[1]);
  settle();
  EXPECT_EQ(answers_.size(), 2u);
}

TEST_F(WindowQuestionsTest, CancelFilmsNothingAndADismissedQuestionAnswersNothing) {
  auto first = ask(2);
  auto second = ask(2);
  EXPECT_FALSE(questions_->cancel(std::nullopt).accepted);  // two open: which?
  EXPECT_TRUE(questions_->cancel(2).accepted);
  ASSERT_TRUE(runUntil([&] { return answers_.size() == 1; }));
  EXPECT_FALSE(answers_[0]);
  // The asker stopped (the recording ended before anyone chose): no answer at all.
  first->dismiss();
  settle();
  EXPECT_EQ(answers_.size(), 1u);
  EXPECT_EQ(questions_->openCount(), 0u);
  EXPECT_FALSE(questions_->pick("1-1").accepted);
  EXPECT_FALSE(questions_->cancel(std::nullopt).accepted);
}

}  // namespace
