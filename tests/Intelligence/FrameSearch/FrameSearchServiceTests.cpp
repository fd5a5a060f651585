// The video-search service: its setting, starting once, library changes, pause reasons from the
// monitor, the launch sweep, the automatic switch and termination, over the scheduler with scripted
// jobs; and the live composition started and stopped.
#include <gtest/gtest.h>

#include "Intelligence/FrameSearch/FrameSearchEnvironment.h"
#include "Intelligence/FrameSearch/FrameSearchService.h"
#include "FrameIndexSchedulerTestSupport.h"

namespace murmory::ai::testing {
namespace {

using Event = FrameSearchEvent;
using Pause = FrameIndexPauseReason;
using ::murmory::testing::eventually;

TEST(FrameSearchSettings, AStoredBooleanOrNumberDecidesAndAnythingElseIsOn) {
  ::murmory::testing::TempFolder folder;
  platform::UserDefaults defaults(folder.path() / "settings.json");
  EXPECT_TRUE(FrameSearchSettings::isEnabled(defaults));
  struct Row {
    nlohmann::json stored;
    bool enabled;
  };
  for (const auto& row : {Row{false, false}, Row{true, true}, Row{0, false}, Row{1, true}, Row{0.0, false}, Row{2.5, true},
                          Row{"NO", true}, Row{"false", true}, Row{nlohmann::json::array(), true}}) {
    defaults.setValue(FrameSearchSettings::enabledKey, row.stored);
    EXPECT_EQ(FrameSearchSettings::isEnabled(defaults), row.enabled) << row.stored.dump();
  }
  defaults.remove(FrameSearchSettings::enabledKey);
  EXPECT_TRUE(FrameSearchSettings::isEnabled(defaults));
}

TEST(FrameSearchService, TheModelIdNamesTheCatalogAndTheImageBudget) {
  EXPECT_EQ(FrameSearchService::modelID("light8-v1", 280), "eg2-mlx:light8-v1:t280");
}

// Pause readers the test sets and fires.
struct FakeReaders {
  std::atomic<bool> lowPower{false};
  std::mutex mutex;
  std::function<void()> power;
  FrameIndexPauseMonitor::Readers readers() {
    FrameIndexPauseMonitor::Readers r;
    r.isLowPowerModeEnabled = [this] { return lowPower.load(); };
    r.thermalState = [] { return platform::ThermalState::nominal; };
    r.watchPowerState = [this](std::function<void()> h) {
      std::lock_guard lock(mutex);
      power = std::move(h);
      return [] {};
    };
    r.makeMemoryPressureSource = [](std::function<void(FrameIndexPauseMonitor::MemoryPressure)>) { return [] {}; };
    return r;
  }
  void fire() {
    std::function<void()> h;
    {
      std::lock_guard lock(mutex);
      h = power;
    }
    if (h) h();
  }
};

class ServiceTest : public FrameIndexSchedulerTest {
 public:
  ~ServiceTest() override {
    if (service) {
      call(service->prepareForTermination());
      service->events()->close();
      ::murmory::testing::eventually([&] { return following_ == 0; });
    }
    // A started service stays installed for the process; the next test starts from the stand-in.
    FrameSearchEnvironment::setService(std::make_shared<UnavailableFrameSearchService>());
    service.reset();
  }

  std::shared_ptr<FrameSearchService> makeService(bool autoIndexing = true) {
    FrameSearchService::Dependencies d;
    d.database = database;
    d.configuration = configuration;
    d.embedders = provider;
    d.inspector = inspector;
    d.isAutoIndexingSetting = [autoIndexing] { return autoIndexing; };
    d.now = [this] { return clock.now(); };
    d.sleep = [this](double s) { return clock.sleep(s); };
    d.pauseMonitor = FrameIndexPauseMonitor::make(readers.readers());
    d.recordingsFolder = recordings();
    d.runJob = [this](FrameIndexJobRequest r, std::shared_ptr<FrameIndexStopToken> t, std::function<void(double)> p) {
      return jobs.run(std::move(r), std::move(t), std::move(p));
    };
    service = FrameSearchService::make(std::move(d));
    scheduler = service->scheduler();
    // The service's one follower copies its events to the recorder.
    ++following_;
    auto follow = [this, channel = service->events()]() -> asio::awaitable<void> {
      while (auto e = co_await channel->receive()) events.add(*e);
      --following_;
    };
    asio::co_spawn(platform::workerPool(), std::move(follow), asio::detached);
    return service;
  }

  // The events' count once a pause change sent after them has been copied (they come in order).
  std::size_t countBeforeAPauseChange(Event::Kind kind) {
    const auto before = events.count(Event::Kind::pauseChanged);
    call(scheduler->setCondition(Pause::searching, true));
    call(scheduler->setCondition(Pause::searching, false));
    ::murmory::testing::eventually([&] { return events.count(Event::Kind::pauseChanged) >= before + 2; });
    return events.count(kind);
  }

  FakeReaders readers;
  std::shared_ptr<FrameSearchService> service;

 private:
  std::atomic<int> following_{0};
};

TEST_F(ServiceTest, StartingTwiceStartsOnceAndSaysSoOnce) {
  makeService();
  EXPECT_FALSE(service->isRunning());
  EXPECT_EQ(call(service->indexStatus(1)), FrameIndexStatus::unavailable(FrameSearchUnavailableReason::starting));
  call(service->start());
  call(service->start());
  EXPECT_TRUE(service->isRunning());
  EXPECT_EQ(countBeforeAPauseChange(Event::Kind::serviceStarted), 1u);
  EXPECT_EQ(logs.countStartingWith("FrameSearch", "Video search started"), 1u);
}

TEST_F(ServiceTest, ASavedRecordingIsIndexedOnlyOnceStartedAndWhileAutomatic) {
  makeService();
  const auto early = add();
  call(service->recordingSaved(early));
  call(service->start());
  const auto id = add();
  call(service->recordingSaved(id));
  ASSERT_TRUE(started(1));
  EXPECT_EQ(jobs.last()->request.recordingId, id);
  EXPECT_EQ(jobs.last()->request.origin, FrameIndexOrigin::newRecording);
  settleJob(jobs.last(), FrameIndexJobOutcome::completed(2, std::nullopt));
  call(service->setAutoIndexing(false));
  EXPECT_FALSE(service->isAutoIndexing());
  EXPECT_FALSE(snapshot().autoIndexing);
  call(service->recordingSaved(add()));
  EXPECT_EQ(snapshot().queued, 0u);
  EXPECT_EQ(jobs.count(), 1u);
  // A user's request still runs with automatic indexing off.
  call(service->indexNow(early, false));
  ASSERT_TRUE(started(2));
  EXPECT_EQ(jobs.last()->request.recordingId, early);
  EXPECT_EQ(jobs.last()->request.origin, FrameIndexOrigin::userRequested);
}

TEST_F(ServiceTest, TheSettingOffStartsTheSchedulerWithAutomaticIndexingOff) {
  makeService(false);
  call(service->start());
  EXPECT_FALSE(snapshot().autoIndexing);
  call(service->recordingSaved(add()));
  EXPECT_EQ(snapshot().queued, 0u);
}

TEST_F(ServiceTest, TheMonitorsPauseReasonsReachTheScheduler) {
  readers.lowPower = true;
  makeService();
  call(service->start());
  ASSERT_TRUE(eventually([&] { return snapshot().conditions.count(Pause::lowPowerMode) == 1; }));
  readers.lowPower = false;
  readers.fire();
  ASSERT_TRUE(eventually([&] { return snapshot().conditions.empty(); }));
  call(service->setPauseCondition(Pause::recording, true));
  EXPECT_EQ(snapshot().conditions, (std::set<Pause>{Pause::recording}));
}

TEST_F(ServiceTest, TheLaunchSweepQueuesTheLibraryAfterItsDelay) {
  const auto id = add(7200);
  makeService();
  call(service->start());
  EXPECT_FALSE(eventually([&] { return jobs.count() > 0; }, std::chrono::milliseconds(100)));
  ASSERT_TRUE(eventually([&] {
    for (double asked : clock.asked())
      if (asked == configuration.launchSweepDelay) return true;
    return false;
  }));
  clock.advance(configuration.launchSweepDelay + 1);
  ASSERT_TRUE(started(1));
  EXPECT_EQ(jobs.last()->request.recordingId, id);
  EXPECT_EQ(jobs.last()->request.origin, FrameIndexOrigin::backfill);
}

TEST_F(ServiceTest, TerminationStopsTheRunningJobAndLaterCallsDoNothing) {
  makeService();
  call(service->start());
  const auto id = add();
  call(service->recordingSaved(id));
  ASSERT_TRUE(started(1));
  call(service->prepareForTermination());
  EXPECT_FALSE(service->isRunning());
  EXPECT_TRUE(snapshot().isShutDown);
  EXPECT_TRUE(jobs.last()->token->isStopped());
  EXPECT_EQ(*jobs.last()->token->reason(), FrameIndexStopReason::shuttingDown());
  call(service->prepareForTermination());
  call(service->start());
  EXPECT_FALSE(service->isRunning());
  call(service->indexNow(id, false));
  EXPECT_EQ(jobs.count(), 1u);
  EXPECT_EQ(logs.countStartingWith("FrameSearch", "Video search shut down"), 1u);
}

TEST_F(ServiceTest, TerminationBeforeStartIsQuickAndFinal) {
  makeService();
  call(service->prepareForTermination());
  call(service->start());
  EXPECT_FALSE(service->isRunning());
  EXPECT_EQ(events.count(Event::Kind::serviceStarted), 0u);
}

TEST_F(ServiceTest, ADeletedRecordingsWorkIsCalledOff) {
  makeService();
  call(service->start());
  const auto id = add();
  call(service->recordingSaved(id));
  ASSERT_TRUE(started(1));
  call(service->recordingDeleted(id));
  EXPECT_TRUE(jobs.last()->token->isStopped());
  EXPECT_EQ(*jobs.last()->token->reason(), FrameIndexStopReason::recordingDeleted());
}

TEST(FrameSearchServiceLive, StartsAndStopsOverAnEmptyLibrary) {
  ::murmory::testing::TempFolder folder;
  auto database = std::make_shared<db::DatabaseManager>(folder.path() / "murmory.db");
  FrameSearchService::LiveOptions options;
  options.recordingsFolder = folder.path() / "Recordings";
  options.catalogVersion = "test";
  auto service = FrameSearchService::live(database, options);
  EXPECT_EQ(service->embedders()->currentModelID(), std::nullopt);
  ::murmory::testing::runOnMain([&]() -> asio::awaitable<void> {
    co_await service->start();
    EXPECT_TRUE(service->isRunning());
    const auto status = co_await service->indexStatus(12345);
    EXPECT_EQ(status.kind, FrameIndexStatus::Kind::notIndexed);
    co_await service->prepareForTermination();
  });
  EXPECT_FALSE(service->isRunning());
}

}  // namespace
}  // namespace murmory::ai::testing
