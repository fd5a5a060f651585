#include "Intelligence/FrameSearch/FrameSearchService.h"

#include "Intelligence/FrameSearch/FrameSearchLog.h"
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

std::shared_ptr<FrameSearchService> FrameSearchService::make(Dependencies dependencies) {
  auto service = std::shared_ptr<FrameSearchService>(new FrameSearchService(std::move(dependencies)));
  // The scheduler's events pass through the service; it holds the service weakly.
  std::weak_ptr<FrameSearchService> weak = service;
  FrameIndexSchedulerDependencies s;
  s.database = service->d_.database;
  s.configuration = service->d_.configuration;
  s.inspector = service->d_.inspector;
  s.embedders = service->d_.embedders;
  s.now = service->d_.now;
  s.sleep = service->d_.sleep;
  s.recordingsFolder = service->d_.recordingsFolder;
  s.emit = [weak](const FrameSearchEvent& event) {
    if (auto self = weak.lock()) self->send(event);
  };
  if (service->d_.runJob) {
    s.runJob = service->d_.runJob;
  } else {
    const auto d = service->d_;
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
  auto installed = options.installedDirectory ? options.installedDirectory
                                              : std::function<std::optional<std::filesystem::path>()>([] {
                                                  return std::optional<std::filesystem::path>();
                                                });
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
  {
    std::lock_guard lock(mutex_);
    if (event.kind == FrameSearchEvent::Kind::jobStarted) runningJob_ = event.recordingId;
    if (event.kind == FrameSearchEvent::Kind::jobEnded && runningJob_ == event.recordingId) runningJob_.reset();
  }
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
  if (!isRunning()) co_return;
  startPauseRelay();
  send(FrameSearchEvent{});  // serviceStarted
  scheduleLaunchSweep();
  FrameSearchLog::logger().info("Video search started (automatic indexing: {})", autoIndexing);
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
  asio::co_spawn(asio::make_strand(platform::workerPool()), std::move(relay), asio::detached);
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
  asio::co_spawn(asio::make_strand(platform::workerPool()), std::move(sweep),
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
  co_await scheduler_->shutdown();
  if (d_.queryThread) d_.queryThread->stop();
  bool jobRunning;
  {
    std::lock_guard lock(mutex_);
    jobRunning = runningJob_.has_value();
  }
  // A job still winding down keeps its thread.
  if (!jobRunning && d_.indexThread) d_.indexThread->stop();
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

asio::awaitable<void> FrameSearchService::setAutoIndexing(bool on) {
  if (!isRunning()) co_return;
  {
    std::lock_guard lock(mutex_);
    if (autoIndexing_ == on) co_return;
    autoIndexing_ = on;
  }
  co_await scheduler_->setAutoIndexing(on);
}

}  // namespace murmory::ai
