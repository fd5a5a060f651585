#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>

#include "Intelligence/ActionItems/ActionItemsReconciler.h"
#include "Platform/Concurrency.h"
#include "Platform/NotificationCenter.h"
#include "support/LogCapture.h"
#include "../VoiceDatabaseFixture.h"

namespace murmory::ai {
namespace {

using Status = ActionItem::Status;

// Counts actionItemsDidChange per recording on the real default centre, which delivers on the
// main loop.
class ChangeCounter {
 public:
  ChangeCounter()
      : token_(platform::NotificationCenter::defaultCenter().addObserver(
            ActionItem::didChangeNotification, [this](const platform::Notification& n) {
              std::lock_guard lock(mutex_);
              ++posts_[std::get<std::int64_t>(n.userInfo.at(ActionItem::recordingIdKey))];
            })) {}
  int posts(std::int64_t id) {
    platform::mainContext().restart();
    platform::mainContext().poll();
    std::lock_guard lock(mutex_);
    return posts_[id];
  }

 private:
  std::mutex mutex_;
  std::map<std::int64_t, int> posts_;
  platform::ObserverToken token_;
};

class ActionItemsReconcilerTest : public testing::VoiceDatabaseTest {
 protected:
  std::vector<ActionItem> reconcile(std::int64_t id, const std::string& text) {
    auto items = ActionItemsReconciler::reconcile(id, text, *database);
    EXPECT_TRUE(items.has_value());
    return items.value_or(std::vector<ActionItem>{});
  }
  std::vector<ActionItem> stored(std::int64_t id) {
    std::vector<ActionItem> items;
    for (const auto& row : database->actionItems(id)) items.emplace_back(row);
    return items;
  }
  void tick(std::int64_t itemId, Status status) {
    database->setActionItemStatus(itemId, std::string(rawValue(status)), platform::Date{} + std::chrono::seconds(500));
  }
  ChangeCounter changes;
};

TEST_F(ActionItemsReconcilerTest, ReconcilingTwiceChangesNothing) {
  const auto id = recording();
  const std::string answer = "- Sam: Send the deck (Due: Friday)\n- You: Book the room\n- Priya: Draft the memo";
  const auto first = reconcile(id, answer);
  ASSERT_EQ(first.size(), 3u);
  for (const auto& item : first) EXPECT_GT(item.id, 0);
  tick(first[0].id, Status::done);
  database->setActionItemMineOverride(first[1].id, false);
  const auto before = stored(id);
  const auto second = reconcile(id, answer);
  EXPECT_EQ(second, before);
  EXPECT_EQ(stored(id), before);
  EXPECT_EQ(changes.posts(id), 2);
  EXPECT_EQ(database->actionItemSetInfo(id),
            (db::ActionItemSetInfo{ActionItemsReconciler::sourceHash(answer), ActionItemParser::version}));
}

TEST_F(ActionItemsReconcilerTest, StatesFollowTheLifeTable) {
  const auto id = recording();
  const auto first = reconcile(id, "- Sam: Send the deck\n- Priya: Draft the memo\n- Tom: Book the room\n- Ana: Call the vendor");
  tick(first[1].id, Status::done);
  tick(first[2].id, Status::dismissed);
  // The tick the user makes while the model is still answering: the merge reads the rows inside
  // its own transaction, so it sees it.
  tick(first[3].id, Status::done);
  const auto items = reconcile(id, "- Ana: Call the vendor\n- Lee: Order lunch");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, first[3].id);
  EXPECT_EQ(items[0].status, Status::done);
  EXPECT_FALSE(items[0].fromEarlierExtraction);
  EXPECT_EQ(items[1].text, "Order lunch");
  EXPECT_EQ(items[1].status, Status::open);
  EXPECT_EQ(items[2].id, first[1].id);  // done, no longer listed: carried
  EXPECT_TRUE(items[2].fromEarlierExtraction);
  EXPECT_EQ(items[3].id, first[2].id);  // dismissed: carried
  EXPECT_EQ(items[3].status, Status::dismissed);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(items[i].position, i);

  // Listed again: back in the main list without the mark. An empty answer keeps only what the user
  // acted on.
  const auto again = reconcile(id, "- Priya: Draft the memo");
  EXPECT_EQ(again[0].id, first[1].id);
  EXPECT_FALSE(again[0].fromEarlierExtraction);
  const auto empty = reconcile(id, "");
  ASSERT_EQ(empty.size(), 3u);
  for (const auto& item : empty) {
    EXPECT_NE(item.status, Status::open);
    EXPECT_TRUE(item.fromEarlierExtraction);
  }
  EXPECT_EQ(database->actionItemSetInfo(id)->sourceHash, ActionItemsReconciler::sourceHash(""));
}

TEST_F(ActionItemsReconcilerTest, ADoneItemRewordedAtTheThresholdAndJustBelow) {
  const auto id = recording();
  // {send, quarterly, report, finance} against one more token: 4/5 = 0.8.
  auto first = reconcile(id, "- Send quarterly report finance");
  tick(first[0].id, Status::done);
  auto items = reconcile(id, "- Send the quarterly report to finance team");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, first[0].id);
  EXPECT_EQ(items[0].status, Status::done);
  EXPECT_EQ(items[0].completedAt, platform::Date{} + std::chrono::seconds(500));
  EXPECT_EQ(items[0].text, "Send the quarterly report to finance team");

  // {send, quarterly, report} against one more: 3/4 = 0.75.
  const auto other = recording();
  first = reconcile(other, "- Send quarterly report");
  tick(first[0].id, Status::done);
  items = reconcile(other, "- Send quarterly report finance");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].status, Status::open);
  EXPECT_NE(items[0].id, first[0].id);
  EXPECT_EQ(items[1].id, first[0].id);
  EXPECT_TRUE(items[1].fromEarlierExtraction);
}

TEST_F(ActionItemsReconcilerTest, ADeletedRecordingGivesAbsentAndNoNotification) {
  const auto id = recording();
  database->deleteRecording(id);
  murmory::testing::LogCapture logs;
  EXPECT_EQ(ActionItemsReconciler::reconcile(id, "- Sam: Send the deck", *database), std::nullopt);
  EXPECT_EQ(changes.posts(id), 0);
  EXPECT_TRUE(logs.contains("ActionItems", "Action items not saved: recording " + std::to_string(id) + " is gone"));
}

TEST(ActionItemsMergeTest, KeysThenSimilarityThenCarry) {
  auto stored = [](std::int64_t id, std::string text, std::optional<std::string> owner, Status status) {
    ActionItem item(id, 1, 0, text, owner, std::nullopt, status, true, std::nullopt,
                    ActionItemParser::matchKey(owner, text), false);
    return item;
  };
  // Two parsed items with one key: the first takes the stored item by key, the second is new.
  const std::vector<ActionItem> existing = {stored(10, "Send the deck", "Sam", Status::done)};
  auto merged = ActionItemsReconciler::merge({ParsedActionItem("Send the deck", "Sam"), ParsedActionItem("Send the deck", "Sam")},
                                             existing, 1);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].id, 10);
  EXPECT_EQ(merged[1].id, -2);
  EXPECT_EQ(merged[1].mineOverride, std::nullopt);

  // Another owner, same task: matched by similarity, shows the new owner, keeps the user's state.
  merged = ActionItemsReconciler::merge({ParsedActionItem("Send the deck", "Priya")}, existing, 1);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].id, 10);
  EXPECT_EQ(merged[0].owner, "Priya");
  EXPECT_EQ(merged[0].status, Status::done);
  EXPECT_EQ(merged[0].mineOverride, true);

  // Equally similar free items: the earlier stored one. Tasks without tokens never match.
  merged = ActionItemsReconciler::merge({ParsedActionItem("Book room")},
                                        {stored(20, "Book the room", "A", Status::open), stored(21, "book room", "B", Status::open)}, 1);
  EXPECT_EQ(merged[0].id, 20);
  EXPECT_EQ(ActionItemsReconciler::jaccard({}, {}), 0);
  merged = ActionItemsReconciler::merge({ParsedActionItem("The")}, {stored(30, "to the", "A", Status::done)}, 1);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].id, -1);
}

TEST(ActionItemsReconcilerRulesTest, SourceHashAndRebuildTest) {
  EXPECT_EQ(ActionItemsReconciler::sourceHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string text = "- Sam: Send";
  const auto hash = ActionItemsReconciler::sourceHash(text);
  struct Case {
    std::optional<std::string> text;
    std::optional<db::ActionItemSetInfo> info;
    bool rebuild;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, false},
                                         {std::nullopt, db::ActionItemSetInfo{"x", 0}, false},
                                         {text, std::nullopt, true},
                                         {text, db::ActionItemSetInfo{"other", 1}, true},
                                         {text, db::ActionItemSetInfo{hash, 0}, true},
                                         {text, db::ActionItemSetInfo{hash, 1}, false},
                                         {text, db::ActionItemSetInfo{hash, 2}, false}})
    EXPECT_EQ(ActionItemsReconciler::needsRebuild(c.text, c.info), c.rebuild);
}

class ActionItemsBackfillTest : public ActionItemsReconcilerTest {
 protected:
  int runBackfill(std::function<void(platform::Task&)> whileRunning = {}) {
    asio::io_context context;
    int count = -1;
    auto task = platform::Task::spawn(context.get_executor(), [this, &count]() -> asio::awaitable<void> {
      count = co_await ActionItemsReconciler::backfillAll(database);
    });
    if (whileRunning) whileRunning(task);
    context.run();
    return count;
  }
};

TEST_F(ActionItemsBackfillTest, EmptyLibraryAndStaleLists) {
  {
    murmory::testing::LogCapture logs;
    EXPECT_EQ(runBackfill(), 0);
    EXPECT_TRUE(logs.contains("ActionItems", "Backfill: 0 of 0 recordings rebuilt"));
  }
  const auto fresh = recording("fresh");
  const auto stale = recording("stale");
  const auto none = recording("none");
  (void)none;
  database->saveActionItems(fresh, "- Sam: Send the deck");
  reconcile(fresh, "- Sam: Send the deck");
  database->saveActionItems(stale, "- Priya: Book the room");
  EXPECT_TRUE(ActionItemsReconciler::backfillIfNeeded(stale, *database));
  EXPECT_FALSE(ActionItemsReconciler::backfillIfNeeded(stale, *database));
  database->saveActionItems(stale, "- Priya: Book the big room");
  murmory::testing::LogCapture logs;
  EXPECT_EQ(runBackfill(), 1);
  EXPECT_EQ(stored(stale)[0].text, "Book the big room");
  EXPECT_TRUE(logs.contains("ActionItems", "Backfill: 1 of 3 recordings rebuilt"));
  EXPECT_FALSE(ActionItemsReconciler::backfillIfNeeded(987654, *database));
  bool logged = false;
  for (const auto& message : logs.messages("ActionItems")) logged = logged || message.starts_with("Backfill failed for recording 987654: ");
  EXPECT_TRUE(logged);
}

TEST_F(ActionItemsBackfillTest, CancelledMidwayStopsBetweenRecordings) {
  for (int i = 0; i < 3; ++i) database->saveActionItems(recording(), "- Sam: Task " + std::to_string(i));
  std::mutex mutex;
  std::vector<std::string> messages;
  platform::Task* running = nullptr;
  // The first reconcile's own log line, written on the worker before the coroutine resumes, is the
  // moment the launch is cancelled.
  platform::Logger::setSinkForTesting([&](const platform::LogRecord& record) {
    std::lock_guard lock(mutex);
    messages.push_back(record.message);
    if (running != nullptr && record.message.starts_with("Reconciled recording")) {
      running->cancel();
      running = nullptr;
    }
  });
  const int count = runBackfill([&](platform::Task& task) {
    std::lock_guard lock(mutex);
    running = &task;
  });
  platform::Logger::setSinkForTesting(nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Backfill: 1 of 3 recordings rebuilt"), messages.end());
  // What was left is rebuilt by the next launch.
  EXPECT_EQ(runBackfill(), 2);
}

}  // namespace
}  // namespace murmory::ai
