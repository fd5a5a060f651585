// The desktop-search indexer's triggers, debounce and single rebuild at a time.
#include <atomic>
#include <condition_variable>

#include "App/Intents/CoreSpotlightRecordingIndex.h"
#include "App/Intents/SpotlightIndexer.h"
#include "ProcessingTestSupport.h"
#include "UI/ProcessingNotifications.h"

namespace murmory::app::testing {
namespace {

namespace names = ui::notifications;

class SpotlightIndexerTest : public ProcessingFixture {
 protected:
  std::shared_ptr<SpotlightIndexer> makeIndexer() {
    return SpotlightIndexer::create({context_.get_executor(), &center_, defaults_.get(),
                                     [](const platform::UserDefaults& d) { return d.boolean("connect.mcpEnabled", false); },
                                     [this](bool enabled) {
                                       ++calls_;
                                       if (block_) {
                                         std::unique_lock lock(mutex_);
                                         entered_ = true;
                                         changed_.notify_all();
                                         changed_.wait(lock, [&] { return !block_; });
                                       }
                                       if (fail_) throw std::runtime_error("index unavailable");
                                       if (enabled) ++filled_;
                                       return enabled;
                                     },
                                     100ms, std::chrono::hours(1)});
  }
  // Runs the loop long enough for any scheduled rebuild to have happened.
  void settle() {
    context_.restart();
    context_.run_for(300ms);
  }
  void save(std::int64_t id) { center_.post(std::string(names::recordingDidSave), {{"recordingId", id}}); }
  void unblock() {
    std::lock_guard lock(mutex_);
    block_ = false;
    changed_.notify_all();
  }

  std::atomic<int> calls_{0};
  std::atomic<int> filled_{0};
  std::atomic<bool> fail_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> block_{false};
  bool entered_ = false;
};

TEST_F(SpotlightIndexerTest, SwitchOffEmptiesTheIndexAndOnlyTheSwitchBringsItBack) {
  auto indexer = makeIndexer();
  indexer->start();
  indexer->start();
  runUntil([&] { return indexer->rebuildCount() == 1; });
  EXPECT_EQ(indexer->indexed(), std::optional<bool>(false));
  save(1);
  center_.post(std::string(names::recordingDidDelete), {{"recordingId", std::int64_t{1}}});
  defaults_->setBoolean("unrelated", true);
  settle();
  EXPECT_EQ(calls_, 1) << "library changes and other settings do nothing while the switch is off";
  defaults_->setBoolean("connect.mcpEnabled", true);
  runUntil([&] { return indexer->rebuildCount() == 2; });
  EXPECT_EQ(indexer->indexed(), std::optional<bool>(true));
  EXPECT_EQ(filled_, 1);
}

TEST_F(SpotlightIndexerTest, ABurstOfTriggersGivesOneRebuildAndOnlyTitleChangesCount) {
  defaults_->setBoolean("connect.mcpEnabled", true);
  auto indexer = makeIndexer();
  indexer->start();
  runUntil([&] { return indexer->rebuildCount() == 1; });
  for (int i = 0; i < 10; ++i) save(i);
  runUntil([&] { return indexer->rebuildCount() == 2; });
  settle();
  EXPECT_EQ(calls_, 2);
  center_.post(std::string(names::recordingContentDidUpdate), {{"recordingId", std::int64_t{1}}, {"type", std::string("summary")}});
  center_.post(std::string(names::recordingContentDidUpdate), {{"recordingId", std::int64_t{1}}});
  defaults_->setBoolean("connect.mcpEnabled", true);  // the switch as it was
  settle();
  EXPECT_EQ(calls_, 2);
  center_.post(std::string(names::recordingContentDidUpdate), {{"recordingId", std::int64_t{1}}, {"type", std::string("title")}});
  runUntil([&] { return calls_ == 3; });
}

TEST_F(SpotlightIndexerTest, ATriggerDuringARebuildRunsExactlyOneMoreAfterIt) {
  defaults_->setBoolean("connect.mcpEnabled", true);
  auto indexer = makeIndexer();
  indexer->start();
  runUntil([&] { return indexer->rebuildCount() == 1; });
  block_ = true;
  save(1);
  runUntil([&] {
    std::lock_guard lock(mutex_);
    return entered_;
  });
  save(2);
  settle();
  save(3);
  settle();
  EXPECT_EQ(calls_, 2) << "no second rebuild while one runs";
  unblock();
  runUntil([&] { return indexer->rebuildCount() == 3; });
  settle();
  EXPECT_EQ(calls_, 3);
}

TEST_F(SpotlightIndexerTest, AFailedRebuildIsLoggedAndLeavesTheStateUnknown) {
  LogCapture logs;
  fail_ = true;
  auto indexer = makeIndexer();
  indexer->start();
  runUntil([&] { return indexer->rebuildCount() == 1; });
  EXPECT_EQ(indexer->indexed(), std::nullopt);
  EXPECT_TRUE(logs.contains("Connect", "Spotlight indexing failed: runtime_error"));
  fail_ = false;
  save(1);  // state unknown: library changes still rebuild
  runUntil([&] { return indexer->rebuildCount() == 2; });
  EXPECT_EQ(indexer->indexed(), std::optional<bool>(false));
}

TEST_F(SpotlightIndexerTest, TheLiveRebuildFillsTheItemStoreWhileTheSwitchIsOn) {
  auto store = std::make_shared<CoreSpotlightRecordingIndex>(temp_ / "items.json");
  ai::ConnectRecordingSummary summary;
  summary.id = 7;
  summary.title = "Roadmap review";
  summary.date = "2025-01-15T10:30:00Z";
  summary.durationSeconds = 1800;
  summary.platform = "zoom";
  auto dependencies = SpotlightIndexer::live(context_.get_executor(), center_, *defaults_, store,
                                             [summary] { return std::vector<ai::ConnectRecordingSummary>{summary}; });
  dependencies.debounce = 10ms;
  auto indexer = SpotlightIndexer::create(dependencies);
  indexer->start();
  runUntil([&] { return indexer->rebuildCount() == 1; });
  EXPECT_TRUE(store->items().empty());
  defaults_->setBoolean("connect.mcpEnabled", true);
  runUntil([&] { return indexer->rebuildCount() == 2; });
  ASSERT_EQ(store->items().size(), 1u);
  EXPECT_EQ(store->search({"roadmap"}), std::vector<std::string>{"7"});
}

}  // namespace
}  // namespace murmory::app::testing
