#include "App/Processing/LiveFrameSearchService.h"

#include <future>

#include "App/SearchModelCommand.h"
#include "Intelligence/FrameSearch/FrameSearchModelInstaller.h"
#include "Platform/Concurrency.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

namespace {

// Runs one operation of the service on the worker pool and waits for it; the service never throws,
// and an operation cut short by the pool's end is as good as done. The callers are themselves on
// the pool: started inline, the operation would run on this thread and the work it defers would
// wait behind this very wait, for ever. Spawned, it starts on another thread.
template <class Operation>
void waitFor(const std::shared_ptr<ai::FrameSearchService>& service, Operation operation) {
  std::promise<void> done;
  auto finished = done.get_future();
  auto work = [service, operation]() -> asio::awaitable<void> { co_await operation(*service); };
  platform::spawn(platform::workerPool(), std::move(work), [done = std::move(done)](std::exception_ptr) mutable { done.set_value(); });
  finished.wait();
}

}  // namespace

LiveFrameSearchService::LiveFrameSearchService(std::shared_ptr<ai::FrameSearchService> service, platform::UserDefaults* defaults)
    : service_(std::move(service)), defaults_(defaults) {}

LiveFrameSearchService::~LiveFrameSearchService() {
  {
    std::lock_guard lock(mutex_);
    settingObserver_.reset();
  }
  service_->events()->close();
}

std::shared_ptr<LiveFrameSearchService> LiveFrameSearchService::live(std::shared_ptr<db::DatabaseManager> database,
                                                                     std::filesystem::path recordingsFolder,
                                                                     platform::UserDefaults& defaults) {
  return live(std::move(database), std::move(recordingsFolder), defaults, makeFrameSearchModelInstaller(defaults));
}

std::shared_ptr<LiveFrameSearchService> LiveFrameSearchService::live(std::shared_ptr<db::DatabaseManager> database,
                                                                     std::filesystem::path recordingsFolder,
                                                                     platform::UserDefaults& defaults,
                                                                     std::shared_ptr<ai::FrameSearchModelInstaller> installer) {
  auto damaged = std::make_shared<std::atomic<bool>>(false);
  ai::FrameSearchService::LiveOptions options;
  options.recordingsFolder = std::move(recordingsFolder);
  options.defaults = &defaults;
  options.installer = installer;
  if (installer) {
    options.catalogVersion = installer->catalog().version;
    // The embedders get a folder only once its files hashed to their digests; a complete install
    // that fails that check is damaged, and no model is used.
    options.installedDirectory = [installer, damaged]() -> std::optional<std::filesystem::path> {
      auto verified = installer->verifiedDirectory();
      damaged->store(!verified && installer->installedDirectory().has_value());
      return verified;
    };
  }
  auto service = ai::FrameSearchService::live(std::move(database), std::move(options));
  auto live = std::make_shared<LiveFrameSearchService>(std::move(service), &defaults);
  live->damaged_ = std::move(damaged);
  live->installer_ = std::move(installer);
  return live;
}

void LiveFrameSearchService::start() {
  waitFor(service_, [](ai::FrameSearchService& s) { return s.start(); });
  // The model's files are checked now, not first when a job asks, so `murmory status` soon says
  // when they are damaged; hashing them takes seconds, on a thread of its own.
  if (installer_) asio::post(platform::workerPool(), [service = service_] { service->embedders()->currentModelID(); });
  if (!defaults_) return;
  // The switch as the settings say from now on; the service looks at it once when it starts.
  std::weak_ptr<ai::FrameSearchService> weak = service_;
  auto* defaults = defaults_;
  auto observer = defaults_->observe([weak, defaults](const std::string& key) {
    if (key != ai::FrameSearchSettings::enabledKey) return;
    auto service = weak.lock();
    if (!service) return;
    const bool on = ai::FrameSearchSettings::isEnabled(*defaults);
    auto change = [service, on]() -> asio::awaitable<void> { co_await service->setAutoIndexing(on); };
    platform::spawn(platform::workerPool(), std::move(change), asio::detached);
  });
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    settingObserver_ = std::move(observer);
  }
  const bool on = ai::FrameSearchSettings::isEnabled(*defaults_);
  if (on != service_->isAutoIndexing()) waitFor(service_, [on](ai::FrameSearchService& s) { return s.setAutoIndexing(on); });
}

void LiveFrameSearchService::recordingSaved(std::int64_t recordingId) {
  waitFor(service_, [recordingId](ai::FrameSearchService& s) { return s.recordingSaved(recordingId); });
}

void LiveFrameSearchService::recordingDeleted(std::int64_t recordingId) {
  waitFor(service_, [recordingId](ai::FrameSearchService& s) { return s.recordingDeleted(recordingId); });
}

void LiveFrameSearchService::videoDeleted(std::int64_t recordingId) {
  waitFor(service_, [recordingId](ai::FrameSearchService& s) { return s.videoDeleted(recordingId); });
}

void LiveFrameSearchService::setPauseCondition(FrameIndexPauseReason reason, bool active) {
  waitFor(service_, [reason, active](ai::FrameSearchService& s) { return s.setPauseCondition(reason, active); });
}

void LiveFrameSearchService::prepareForTermination() {
  platform::ObserverToken observer;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    observer = std::move(settingObserver_);
  }
  observer.reset();
  waitFor(service_, [](ai::FrameSearchService& s) { return s.prepareForTermination(); });
}

}  // namespace murmory::app
