// The video-search service: its setting, starting once, library changes, pause reasons from the
// monitor, the launch sweep, the automatic switch and termination, the model's download, cancel and
// removal behind the removal gate, search by phase, over the scheduler with scripted jobs and a
// scripted model store; the process-wide holder; and the live composition started and stopped.
#include <gtest/gtest.h>

#include <thread>

#include "Intelligence/FrameSearch/FrameSearchEnvironment.h"
#include "Intelligence/FrameSearch/FrameSearchModelDownloadError.h"
#include "Intelligence/FrameSearch/FrameSearchService.h"
#include "Platform/FileUtil.h"
#include "FrameIndexSchedulerTestSupport.h"

namespace murmory::ai::testing {
namespace {

using Event = FrameSearchEvent;
using Pause = FrameIndexPauseReason;
using State = FrameSearchModelState;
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
    d.model = modelStore;
    d.embedders = provider;
    d.inspector = inspector;
    d.isAutoIndexingSetting = [autoIndexing] { return autoIndexing; };
    d.now = [clock = clock] { return clock.now(); };
    d.sleep = [clock = clock](double s) { return clock.sleep(s); };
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

  // Forgets the events so far, the ones start sent included: they are copied after it returns.
  void forgetEventsSoFar() {
    countBeforeAPauseChange(Event::Kind::serviceStarted);
    events.clear();
  }

  FakeReaders readers;
  FrameSearchService::ModelStore modelStore = FrameSearchService::ModelStore::none();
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


TEST(FrameSearchEnvironment, TheStandInAnswersStartingUntilAServiceIsSet) {
  auto standIn = FrameSearchEnvironment::service();
  ASSERT_TRUE(standIn);
  ::murmory::testing::runOnMain([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await standIn->indexStatus(42), FrameIndexStatus::unavailable(FrameSearchUnavailableReason::starting));
    bool threw = false;
    try {
      co_await standIn->search("budget", 42, 5);
    } catch (const FrameSearchError& e) {
      threw = e.code() == FrameSearchErrorCode::starting;
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE((co_await standIn->moments("budget", 42)).empty());
    EXPECT_EQ(co_await standIn->modelState(), State::unavailable());
    co_await standIn->removeModel();  // no error
    co_await standIn->indexNow(42, true);
    co_await standIn->downloadModel(true);
  });
  auto other = std::make_shared<UnavailableFrameSearchService>();
  FrameSearchEnvironment::setService(other);
  std::shared_ptr<FrameSearchServing> seen;
  std::thread([&] { seen = FrameSearchEnvironment::service(); }).join();
  EXPECT_EQ(seen, other);
  FrameSearchEnvironment::setService(std::make_shared<UnavailableFrameSearchService>());
}

TEST(RunningJobWatch, FollowsTheJobThatStartedLast) {
  RunningJobWatch watch;
  watch.apply(Event::jobStarted(4, FrameIndexJobKind::full));
  watch.apply(Event::jobStarted(5, FrameIndexJobKind::visualOnly));
  EXPECT_EQ(watch.recordingId(), 5);
  EXPECT_EQ(watch.current(), FrameIndexJobKind::visualOnly);
  watch.apply(Event::jobEnded(4));  // not the one running
  watch.apply(Event::queueChanged(2));
  EXPECT_EQ(watch.current(), FrameIndexJobKind::visualOnly);
  watch.apply(Event::jobEnded(5));
  EXPECT_EQ(watch.recordingId(), std::nullopt);
  EXPECT_EQ(watch.current(), std::nullopt);
}

TEST(RemovableModelEmbedders, NoEmbedderDuringARemovalAndNoneMadeBeforeItLoads) {
  auto base = std::make_shared<FixedProvider>();
  base->setModel("eg2-mlx:test:t70");
  auto gate = RemovableModelEmbedders::make(base);
  auto before = gate->make(FrameEmbedderRole::indexing);
  auto loadedBefore = gate->make(FrameEmbedderRole::query);
  ASSERT_TRUE(before && loadedBefore);
  loadedBefore->load();
  EXPECT_EQ(before->modelID(), "eg2-mlx:test:t70");

  gate->beginRemoval();
  gate->beginRemoval();  // two at once nest
  EXPECT_EQ(gate->make(FrameEmbedderRole::indexing), nullptr);
  EXPECT_EQ(gate->currentModelID(), std::nullopt);
  gate->endRemoval();
  EXPECT_EQ(gate->make(FrameEmbedderRole::indexing), nullptr);  // the other still runs
  gate->endRemoval();
  gate->endRemoval();  // never below 0
  EXPECT_EQ(gate->removals(), 0);
  EXPECT_EQ(gate->removalsBegun(), 2);

  try {
    before->load();
    ADD_FAILURE() << "an embedder made before the removal loaded";
  } catch (const std::exception& e) {
    EXPECT_TRUE(platform::isCancellation(e));
  }
  // One loaded before keeps working; a new one loads normally.
  EXPECT_EQ(loadedBefore->embed(cv::Mat(2, 2, CV_8UC3, cv::Scalar(9, 9, 9))).size(), 4u);
  auto after = gate->make(FrameEmbedderRole::indexing);
  ASSERT_TRUE(after);
  after->load();
  EXPECT_EQ(gate->currentModelID(), "eg2-mlx:test:t70");
}

// A visual model store the test scripts: its state, the states a download passes through, and
// failures.
struct ScriptedModel : std::enable_shared_from_this<ScriptedModel> {
  std::mutex mutex;
  State state = State::notInstalled(1000);
  std::vector<State> passes;          // reported by a download, in order
  std::optional<State> afterDownload;  // the state once a download returned or threw
  bool downloadFails = false;
  bool removeFails = false;
  std::function<void()> whileRemoving;
  std::atomic<bool> holdState{false};  // state() waits while set
  std::atomic<int> downloads{0}, cancels{0}, removes{0}, stateReads{0};

  State now() {
    std::lock_guard lock(mutex);
    return state;
  }
  FrameSearchService::ModelStore store() {
    auto self = shared_from_this();
    FrameSearchService::ModelStore s;
    s.state = [self]() -> asio::awaitable<State> {
      ++self->stateReads;
      while (self->holdState) co_await platform::sleepFor(std::chrono::milliseconds(1));
      co_return self->now();
    };
    s.download = [self](bool, std::function<void(State)> progress) -> asio::awaitable<void> {
      ++self->downloads;
      for (const auto& pass : self->passes) progress(pass);
      {
        std::lock_guard lock(self->mutex);
        if (self->afterDownload) self->state = *self->afterDownload;
      }
      if (self->downloadFails) throw FrameSearchModelDownloadError::offline();
      co_return;
    };
    s.cancel = [self]() -> asio::awaitable<void> {
      ++self->cancels;
      co_return;
    };
    s.remove = [self]() -> asio::awaitable<void> {
      ++self->removes;
      if (self->whileRemoving) self->whileRemoving();
      if (self->removeFails) throw platform::FileError(platform::FileErrorCode::io, "the disk refused");
      std::lock_guard lock(self->mutex);
      self->state = State::notInstalled(1000);
      co_return;
    };
    return s;
  }
};

class ServiceModelTest : public ServiceTest {
 public:
  ServiceModelTest() { modelStore = model->store(); }
  std::vector<State> modelStates() {
    std::vector<State> out;
    for (const auto& e : events.events())
      if (e.kind == Event::Kind::modelStateChanged) out.push_back(e.modelState);
    return out;
  }
  // The model states once every event sent so far has been copied.
  std::vector<State> settledModelStates() {
    countBeforeAPauseChange(Event::Kind::modelStateChanged);
    return modelStates();
  }
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
};

TEST_F(ServiceModelTest, StartReportsTheModelStateBeforeSayingItStarted) {
  model->state = State::paused(400, 1000, FrameModelDownloadPause::interrupted);
  makeService();
  call(service->start());
  EXPECT_EQ(FrameSearchEnvironment::service(), service);
  countBeforeAPauseChange(Event::Kind::serviceStarted);
  const auto kinds = events.kinds();
  const auto state = std::find(kinds.begin(), kinds.end(), Event::Kind::modelStateChanged);
  const auto started = std::find(kinds.begin(), kinds.end(), Event::Kind::serviceStarted);
  ASSERT_NE(state, kinds.end());
  EXPECT_LT(state, started);
  EXPECT_EQ(modelStates(), (std::vector<State>{State::paused(400, 1000, FrameModelDownloadPause::interrupted)}));
}

TEST_F(ServiceModelTest, TerminationWhileStartAsksTheModelLeavesItUnstarted) {
  model->holdState = true;
  makeService();
  std::atomic<bool> startReturned{false};
  asio::co_spawn(platform::workerPool(), service->start(), [&](std::exception_ptr) { startReturned = true; });
  ASSERT_TRUE(eventually([&] { return model->stateReads == 1; }));
  call(service->prepareForTermination());
  model->holdState = false;
  ASSERT_TRUE(eventually([&] { return startReturned.load(); }));
  countBeforeAPauseChange(Event::Kind::modelStateChanged);
  EXPECT_EQ(events.count(Event::Kind::serviceStarted), 0u);
  EXPECT_EQ(lines("Video search started"), 0u);
  clock.advance(configuration.launchSweepDelay + 1);
  EXPECT_FALSE(eventually([&] { return jobs.count() > 0 || !clock.asked().empty(); }, std::chrono::milliseconds(100)));
}

TEST_F(ServiceModelTest, ADownloadReportsEveryStateThenTheFinalOneAndCatchesUpVisually) {
  makeService();
  call(service->downloadModel(false));  // not started: nothing
  EXPECT_EQ(model->downloads, 0);
  call(service->start());
  forgetEventsSoFar();
  model->passes = {State::downloading(0, 1000), State::downloading(500, 1000), State::installed(1000)};
  model->afterDownload = State::installed(1000);
  call(service->downloadModel(true));
  EXPECT_EQ(settledModelStates(), (std::vector<State>{State::downloading(0, 1000), State::downloading(500, 1000),
                                                      State::installed(1000), State::installed(1000)}));
  EXPECT_EQ(lines("Visual search model installed: adding visual search to finished indexes"), 1u);
}

TEST_F(ServiceModelTest, AFailedDownloadEndsWithOneStateAndNoCatchUp) {
  makeService();
  call(service->start());
  forgetEventsSoFar();
  model->passes = {State::downloading(10, 1000)};
  model->afterDownload = State::paused(10, 1000, FrameModelDownloadPause::offline);
  model->downloadFails = true;
  call(service->downloadModel(false));  // does not throw
  EXPECT_EQ(settledModelStates(),
            (std::vector<State>{State::downloading(10, 1000), State::paused(10, 1000, FrameModelDownloadPause::offline)}));
  EXPECT_EQ(lines("Visual search model installed"), 0u);
}

TEST_F(ServiceModelTest, ACancelSendsTheStateInAnyPhase) {
  makeService();
  call(service->cancelModelDownload());
  EXPECT_EQ(model->cancels, 1);
  EXPECT_EQ(settledModelStates(), (std::vector<State>{State::notInstalled(1000)}));
}

TEST_F(ServiceModelTest, ARemovalClosesTheGateUntilItEndsAndDoesNotWaitForAFullPass) {
  provider->setModel("eg2-mlx:test:t70");
  model->state = State::installed(1000);
  makeService();
  call(service->start());
  const auto id = add();
  call(service->recordingSaved(id));
  ASSERT_TRUE(started(1));
  auto gate = service->embedders();
  std::optional<std::string> modelDuring = "unset";
  std::int64_t removalsDuring = -1;
  model->whileRemoving = [&] {
    modelDuring = gate->currentModelID();
    removalsDuring = gate->removals();
  };
  events.clear();
  const auto began = std::chrono::steady_clock::now();
  call(service->removeModel());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));  // the full pass is not waited for
  EXPECT_FALSE(jobs.last()->token->isStopped());
  EXPECT_EQ(modelDuring, std::nullopt);
  EXPECT_EQ(removalsDuring, 1);
  EXPECT_EQ(gate->removals(), 0);
  EXPECT_EQ(gate->currentModelID(), "eg2-mlx:test:t70");
  EXPECT_EQ(lines("Visual search model removed"), 1u);
  EXPECT_EQ(settledModelStates(), (std::vector<State>{State::notInstalled(1000)}));
}

TEST_F(ServiceModelTest, ARemovalStopsARunningVisualPassAndDeletesOnlyOnceItLetGo) {
  provider->setModel("eg2-mlx:test:t70");
  model->state = State::installed(1000);
  jobs.endOnStop = false;  // the pass winds down only when the test says
  makeService();
  call(service->start());
  const auto id = add();
  call(scheduler->enqueue(id, FrameIndexOrigin::userRequested, FrameIndexJobKind::visualOnly, false, false));
  ASSERT_TRUE(started(1));
  auto run = jobs.last();
  ASSERT_EQ(run->request.kind, FrameIndexJobKind::visualOnly);
  std::atomic<bool> endedBeforeDeletion{false};
  model->whileRemoving = [&] { endedBeforeDeletion = jobs.ended(run); };
  std::thread windDown([&] {
    eventually([&] { return run->token->isStopped(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    jobs.finish(run, FrameIndexJobOutcome::stopped(*run->token->reason()));
  });
  call(service->removeModel());
  windDown.join();
  EXPECT_TRUE(endedBeforeDeletion);
  EXPECT_EQ(model->removes, 1);
}

TEST_F(ServiceModelTest, AFailedRemovalReachesTheCallerAfterRestoringTheGateAndSayingTheState) {
  model->state = State::installed(1000);
  model->removeFails = true;
  makeService();
  call(service->start());
  forgetEventsSoFar();
  bool threw = false;
  try {
    call(service->removeModel());
  } catch (const platform::FileError&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(service->embedders()->removals(), 0);
  EXPECT_EQ(settledModelStates(), (std::vector<State>{State::installed(1000)}));
  const auto messages = logs.messages("FrameSearch");
  const auto line = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("The visual search model couldn't be removed: ");
  });
  ASSERT_NE(line, messages.end());
  EXPECT_EQ(line->find("the disk refused"), std::string::npos) << *line;  // domain and code, no message
}

TEST_F(ServiceModelTest, TheSwitchIsKeptBeforeStartAndSaidWhileRunning) {
  makeService(true);
  call(service->setAutoIndexing(false));
  EXPECT_FALSE(service->isAutoIndexing());
  EXPECT_EQ(lines("Automatic video indexing turned"), 0u);
  call(service->start());
  EXPECT_FALSE(snapshot().autoIndexing);
  call(service->setAutoIndexing(true));
  EXPECT_TRUE(snapshot().autoIndexing);
  const auto messages = logs.messages("FrameSearch");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Automatic video indexing turned on"), messages.end());
}

TEST_F(ServiceModelTest, SearchAndMomentsAnswerByPhaseAndPassTheEnginesErrors) {
  makeService();
  const auto id = add();
  auto searchError = [&]() -> std::optional<FrameSearchErrorCode> {
    try {
      call(service->search("quarterly budget", id, 5));
    } catch (const FrameSearchError& e) {
      return e.code();
    }
    return std::nullopt;
  };
  EXPECT_EQ(searchError(), FrameSearchErrorCode::starting);
  EXPECT_TRUE(call(service->moments("quarterly budget", id)).empty());
  call(service->start());
  EXPECT_NE(searchError(), FrameSearchErrorCode::starting);  // the engine answers now
  EXPECT_TRUE(call(service->moments("quarterly budget", id)).empty());
  call(service->prepareForTermination());
  EXPECT_EQ(searchError(), FrameSearchErrorCode::starting);
  EXPECT_EQ(call(service->indexStatus(id)), FrameIndexStatus::unavailable(FrameSearchUnavailableReason::starting));
}

}  // namespace
}  // namespace murmory::ai::testing
