#include "Intelligence/FrameSearch/FrameSearchService.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "Intelligence/FrameSearch/FrameSearchEngine.h"
#include "Intelligence/FrameSearch/FrameSearchEnvironment.h"
#include "Intelligence/FrameSearch/FrameSearchLog.h"
#include "Intelligence/FrameSearch/FrameSearchModelInstaller.h"
#include "Intelligence/FrameSearch/MLXFrameEmbedder.h"
#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"
#include "Platform/Concurrency.h"
#include "Platform/Threads.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;

bool FrameSearchSettings::isEnabled(const platform::UserDefaults& defaults) {
  const auto value = defaults.value(enabledKey);
  if (value && value->is_boolean()) return value->get<bool>();
  if (value && value->is_number()) return value->get<double>() != 0;
  return enabledByDefault;
}

std::string FrameSearchService::modelID(const std::string& catalogVersion, std::int64_t softTokens) {
  return "eg2-mlx:" + catalogVersion + ":t" + std::to_string(softTokens);
}

FrameSearchService::ModelStore FrameSearchService::ModelStore::installer(std::shared_ptr<FrameSearchModelInstaller> installer) {
  ModelStore store;
  store.state = [installer]() { return installer->state(); };
  store.download = [installer](bool allowsExpensiveNetwork, std::function<void(FrameSearchModelState)> progress) {
    return installer->download(allowsExpensiveNetwork, std::move(progress));
  };
  store.cancel = [installer]() -> asio::awaitable<void> {
    installer->cancel();
    co_return;
  };
  store.remove = [installer]() { return installer->remove(); };
  return store;
}

FrameSearchService::ModelStore FrameSearchService::ModelStore::none() {
  ModelStore store;
  store.state = []() -> asio::awaitable<FrameSearchModelState> { co_return FrameSearchModelState::unavailable(); };
  store.download = [](bool, std::function<void(FrameSearchModelState)>) -> asio::awaitable<void> { co_return; };
  store.cancel = []() -> asio::awaitable<void> { co_return; };
  store.remove = []() -> asio::awaitable<void> { co_return; };
  return store;
}

std::shared_ptr<FrameSearchService> FrameSearchService::make(Dependencies dependencies) {
  auto service = std::shared_ptr<FrameSearchService>(new FrameSearchService(std::move(dependencies)));
  // The scheduler, the engine and the jobs get the gate, never the bare provider.
  service->gate_ = RemovableModelEmbedders::make(service->d_.embedders);
  // The scheduler's events pass through the service; it holds the service weakly.
  std::weak_ptr<FrameSearchService> weak = service;
  FrameIndexSchedulerDependencies s;
  s.database = service->d_.database;
  s.configuration = service->d_.configuration;
  s.inspector = service->d_.inspector;
  s.embedders = service->gate_;
  s.now = service->d_.now;
  s.sleep = service->d_.sleep;
  s.recordingsFolder = service->d_.recordingsFolder;
  s.emit = [weak](const FrameSearchEvent& event) {
    if (auto self = weak.lock()) self->send(event);
  };
  if (service->d_.runJob) {
    s.runJob = service->d_.runJob;
  } else {
    auto d = service->d_;
    d.embedders = service->gate_;
    s.runJob = [d](FrameIndexJobRequest request, std::shared_ptr<FrameIndexStopToken> token,
                   std::function<void(double)> progress) -> asio::awaitable<FrameIndexJobOutcome> {
      FrameIndexJob job;
      job.request = std::move(request);
      job.database = d.database;
      job.configuration = d.configuration;
      job.sampler = d.sampler;
      job.recognizer = d.recognizer;
      job.embedder = d.embedders ? d.embedders->make(FrameEmbedderRole::indexing) : nullptr;
      job.embedderThread = d.indexThread;
      job.inspector = d.inspector;
      job.stopToken = std::move(token);
      job.progress = std::move(progress);
      job.pool = d.indexingPool.get();
      co_return co_await job.run();
    };
  }
  service->scheduler_ = FrameIndexScheduler::make(std::move(s));
  // Indexing pauses while the query model is resident, and the query model loads only once the
  // running job has let go of its embedder (or 5 s have passed).
  auto residency = [scheduler = service->scheduler_](bool active) -> asio::awaitable<void> {
    co_await scheduler->setCondition(FrameIndexPauseReason::searching, active);
    if (active) co_await scheduler->waitForEmbedderRelease(embedderReleaseTimeout);
  };
  service->engine_ = FrameSearchEngine::make(service->d_.database, service->d_.configuration, service->gate_,
                                             service->d_.queryThread, service->d_.sleep, std::move(residency));
  return service;
}

FrameSearchService::FrameSearchService(Dependencies dependencies) : d_(std::move(dependencies)) {
  autoIndexing_ = d_.isAutoIndexingSetting ? d_.isAutoIndexingSetting() : FrameSearchSettings::enabledByDefault;
}

FrameSearchService::~FrameSearchService() {
  if (d_.pauseMonitor) d_.pauseMonitor->stop();
}

std::shared_ptr<FrameSearchService> FrameSearchService::live(std::shared_ptr<db::DatabaseManager> database, LiveOptions options) {
  const auto& configuration = FrameIndexingConfiguration::standard;
  Dependencies d;
  d.database = std::move(database);
  d.configuration = configuration;
  if (options.installer) d.model = ModelStore::installer(options.installer);
  auto installed = options.installedDirectory;
  if (!installed && options.installer) {
    installed = [installer = options.installer] { return installer->verifiedDirectory(); };
  }
  if (!installed) installed = [] { return std::optional<std::filesystem::path>(); };
  d.embedders = std::make_shared<MLXFrameEmbedderProvider>(modelID(options.catalogVersion, configuration.softTokens),
                                                           configuration, installed);
  d.inspector = std::make_shared<LiveVideoFileInspector>();
  d.sampler = std::make_shared<KeyframeSampler>(configuration.keyframeTolerance, configuration.decodeMaxDimension);
  FrameTextRecognizerSettings ocr;
  ocr.languages = configuration.ocrLanguages;
  ocr.usesLanguageCorrection = configuration.ocrUsesLanguageCorrection;
  ocr.timeout = configuration.ocrTimeout;
  d.recognizer = std::make_shared<TesseractFrameTextRecognizer>(ocr);
  auto* defaults = options.defaults ? options.defaults : &platform::UserDefaults::standard();
  d.isAutoIndexingSetting = [defaults] { return FrameSearchSettings::isEnabled(*defaults); };
  d.now = [] { return std::chrono::system_clock::now(); };
  d.sleep = [](double seconds) -> asio::awaitable<void> {
    const double s = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 86400.0) : 0.0;
    co_await platform::sleepFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)));
  };
  d.pauseMonitor = FrameIndexPauseMonitor::make(FrameIndexPauseMonitor::systemReaders());
  // Kernel names are 15 bytes at most: the threads are named for what they run.
  d.indexThread = std::make_shared<FrameEmbedderThread>("fs-index", configuration.indexingQoS);
  d.queryThread = std::make_shared<FrameEmbedderThread>("fs-query", platform::QualityOfService::userInitiated);
  d.indexingPool = platform::makeConfiguredPool(
      "fs-job", static_cast<std::size_t>(std::clamp<std::int64_t>(configuration.maxFramesInFlight, 1, 16)) + 1,
      configuration.indexingQoS);
  d.recordingsFolder = std::move(options.recordingsFolder);
  return make(std::move(d));
}

void FrameSearchService::send(const FrameSearchEvent& event) {
  // The watch first: whoever sees the event finds the watch already up to date.
  runningJob_.apply(event);
  events_->send(event);
}

bool FrameSearchService::isAutoIndexing() const {
  std::lock_guard lock(mutex_);
  return autoIndexing_;
}

bool FrameSearchService::isRunning() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::running;
}

asio::awaitable<void> FrameSearchService::start() {
  bool autoIndexing;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::idle) co_return;
    phase_ = Phase::running;
    autoIndexing = autoIndexing_;
  }
  if (!autoIndexing) co_await scheduler_->setAutoIndexing(false);
  FrameSearchEnvironment::setService(shared_from_this());
  send(FrameSearchEvent::modelStateChanged(co_await d_.model.state()));
  // Termination may have begun during the awaits.
  if (!isRunning()) co_return;
  startPauseRelay();
  send(FrameSearchEvent::serviceStarted());
  scheduleLaunchSweep();
  FrameSearchLog::logger().info("Video search started (automatic indexing: {})", pub(autoIndexing));
}

void FrameSearchService::startPauseRelay() {
  if (!d_.pauseMonitor) return;
  auto changes = d_.pauseMonitor->changes();
  auto scheduler = scheduler_;
  auto relay = [changes, scheduler]() -> asio::awaitable<void> {
    for (;;) {
      auto change = co_await changes->receive();
      if (!change) co_return;
      co_await scheduler->setCondition(change->reason, change->active);
    }
  };
  platform::spawn(asio::make_strand(platform::workerPool()), std::move(relay), asio::detached);
  d_.pauseMonitor->start();
}

void FrameSearchService::scheduleLaunchSweep() {
  std::weak_ptr<FrameSearchService> weak = shared_from_this();
  auto signal = std::make_shared<asio::cancellation_signal>();
  {
    std::lock_guard lock(mutex_);
    launchSweep_ = signal;
  }
  auto sleep = d_.sleep;
  const double delay = d_.configuration.launchSweepDelay;
  auto sweep = [weak, sleep, delay, signal]() -> asio::awaitable<void> {
    try {
      co_await sleep(delay);
    } catch (...) {
      co_return;
    }
    auto self = weak.lock();
    if (!self || !self->isRunning() || !self->isAutoIndexing()) co_return;
    co_await self->scheduler_->runSweep(FrameIndexSweep::launch);
  };
  platform::spawn(asio::make_strand(platform::workerPool()), std::move(sweep),
                  asio::bind_cancellation_slot(signal->slot(), asio::detached));
}

asio::awaitable<void> FrameSearchService::recordingSaved(std::int64_t recordingId) {
  if (!isRunning() || !isAutoIndexing()) co_return;
  co_await scheduler_->enqueue(recordingId, FrameIndexOrigin::newRecording, FrameIndexJobKind::full, false, false);
}

asio::awaitable<void> FrameSearchService::recordingDeleted(std::int64_t recordingId) {
  co_await scheduler_->cancel(recordingId, FrameIndexStopReason::recordingDeleted());
}

asio::awaitable<void> FrameSearchService::videoDeleted(std::int64_t recordingId) { co_await scheduler_->videoDeleted(recordingId); }

asio::awaitable<void> FrameSearchService::setPauseCondition(FrameIndexPauseReason reason, bool active) {
  co_await scheduler_->setCondition(reason, active);
}

asio::awaitable<void> FrameSearchService::prepareForTermination() {
  std::shared_ptr<asio::cancellation_signal> launch;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::stopped) co_return;
    phase_ = Phase::stopped;
    launch = std::exchange(launchSweep_, nullptr);
  }
  // The launch sweep's wait runs on its own strand; its cancellation goes there.
  if (launch) asio::post(platform::workerPool(), [launch] { launch->emit(asio::cancellation_type::terminal); });
  if (d_.pauseMonitor) d_.pauseMonitor->stop();
  engine_->close();
  // The scheduler's stop and the query model's unload run side by side.
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (scheduler_->shutdown() && engine_->unloadQueryModel());
  }
  if (d_.queryThread) d_.queryThread->stop();
  // A job still winding down keeps its thread.
  if (!runningJob_.current() && d_.indexThread) d_.indexThread->stop();
  FrameSearchLog::logger().info("Video search shut down");
}

asio::awaitable<FrameIndexStatus> FrameSearchService::indexStatus(std::int64_t recordingId) {
  if (!isRunning()) co_return FrameIndexStatus::unavailable(FrameSearchUnavailableReason::starting);
  co_return co_await scheduler_->status(recordingId);
}

asio::awaitable<void> FrameSearchService::indexNow(std::int64_t recordingId, bool allowICloudDownload) {
  if (!isRunning()) co_return;
  co_await scheduler_->enqueue(recordingId, FrameIndexOrigin::userRequested, FrameIndexJobKind::full, false, allowICloudDownload);
}

asio::awaitable<void> FrameSearchService::cancelIndexing(std::int64_t recordingId) {
  if (!isRunning()) co_return;
  co_await scheduler_->cancel(recordingId, FrameIndexStopReason::cancelledByUser());
}

asio::awaitable<void> FrameSearchService::reindex(std::int64_t recordingId) {
  if (!isRunning()) co_return;
  co_await scheduler_->enqueue(recordingId, FrameIndexOrigin::userRequested, FrameIndexJobKind::full, true, false);
}

asio::awaitable<void> FrameSearchService::indexAllLocalRecordings() {
  if (!isRunning()) co_return;
  co_await scheduler_->runSweep(FrameIndexSweep::allLocal);
}

asio::awaitable<void> FrameSearchService::reindexAll() {
  if (!isRunning()) co_return;
  co_await scheduler_->runSweep(FrameIndexSweep::rebuildAll);
}

asio::awaitable<void> FrameSearchService::setAutoIndexing(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    autoIndexing_ = enabled;
    // Not running: the scheduler learns the switch when the service starts.
    if (phase_ != Phase::running) co_return;
  }
  FrameSearchLog::logger().info("Automatic video indexing turned {}", pub(std::string(enabled ? "on" : "off")));
  co_await scheduler_->setAutoIndexing(enabled);
}

asio::awaitable<FrameSearchResponse> FrameSearchService::search(std::string query, std::int64_t recordingId, int limit) {
  if (!isRunning()) throw FrameSearchError(FrameSearchErrorCode::starting, "Video search is still starting.");
  co_return co_await engine_->search(std::move(query), recordingId, limit, true);
}

asio::awaitable<std::vector<FrameSearchResult>> FrameSearchService::moments(std::string query, std::int64_t recordingId) {
  std::vector<FrameSearchResult> kept;
  if (!isRunning()) co_return kept;
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(d_.configuration.chatMomentLimit, 0));
  FrameSearchResponse response;
  try {
    response = co_await engine_->search(std::move(query), recordingId, static_cast<int>(limit), false);
  } catch (...) {
    co_return kept;  // a chat answer goes without moments rather than fail
  }
  for (auto& result : response.results) {
    if (kept.size() >= limit) break;
    if (result.reason.kind == FrameMatchReason::Kind::visual) continue;
    kept.push_back(std::move(result));
  }
  co_return kept;
}

asio::awaitable<FrameSearchModelState> FrameSearchService::modelState() { co_return co_await d_.model.state(); }

asio::awaitable<void> FrameSearchService::downloadModel(bool allowsExpensiveNetwork) {
  if (!isRunning()) co_return;
  std::weak_ptr<FrameSearchService> weak = shared_from_this();
  auto progress = [weak](FrameSearchModelState state) {
    if (auto self = weak.lock()) self->send(FrameSearchEvent::modelStateChanged(std::move(state)));
  };
  bool failed = false;
  try {
    co_await d_.model.download(allowsExpensiveNetwork, std::move(progress));
  } catch (...) {
    failed = true;  // the state that follows says what happened
  }
  send(FrameSearchEvent::modelStateChanged(co_await d_.model.state()));
  if (failed || !isRunning()) co_return;
  FrameSearchLog::logger().info("Visual search model installed: adding visual search to finished indexes");
  co_await scheduler_->runSweep(FrameIndexSweep::visualCatchUp);
}

asio::awaitable<void> FrameSearchService::cancelModelDownload() {
  co_await d_.model.cancel();
  send(FrameSearchEvent::modelStateChanged(co_await d_.model.state()));
}

namespace {

// Ends the removal it began however the removal's coroutine ends, a cancelled one too: a gate left
// closed would hand out no model ever again.
class RemovalInProgress {
 public:
  explicit RemovalInProgress(std::shared_ptr<RemovableModelEmbedders> gate) : gate_(std::move(gate)) { gate_->beginRemoval(); }
  ~RemovalInProgress() { end(); }
  RemovalInProgress(const RemovalInProgress&) = delete;
  RemovalInProgress& operator=(const RemovalInProgress&) = delete;
  void end() {
    if (auto gate = std::exchange(gate_, nullptr)) gate->endRemoval();
  }

 private:
  std::shared_ptr<RemovableModelEmbedders> gate_;
};

}  // namespace

asio::awaitable<void> FrameSearchService::removeModel() {
  // From here no embedder is handed out, and every one made before refuses to load.
  RemovalInProgress removal(gate_);
  co_await engine_->unloadQueryModel();
  co_await scheduler_->cancelVisualPasses();
  // A visual-only pass holds the model's files open: it gets a bounded time to let go. A full pass
  // reads text too and is not waited for.
  if (runningJob_.current() == FrameIndexJobKind::visualOnly) {
    co_await scheduler_->waitForEmbedderRelease(embedderReleaseTimeout);
  }
  std::exception_ptr failure;
  try {
    co_await d_.model.remove();
  } catch (...) {
    failure = std::current_exception();
  }
  removal.end();
  if (!failure) {
    FrameSearchLog::logger().info("Visual search model removed");
    send(FrameSearchEvent::modelStateChanged(co_await d_.model.state()));
    co_return;
  }
  FrameSearchLog::logger().error("The visual search model couldn't be removed: {}", pub(FrameSearchLog::domainAndCode(failure)));
  send(FrameSearchEvent::modelStateChanged(co_await d_.model.state()));
  // The model is still there: finished text indexes get their visual passes planned again.
  if (isRunning()) co_await scheduler_->runSweep(FrameIndexSweep::visualCatchUp);
  std::rethrow_exception(failure);
}

}  // namespace murmory::ai
