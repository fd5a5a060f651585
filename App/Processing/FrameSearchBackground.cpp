#include "App/Processing/FrameSearchBackground.h"

#include "Intelligence/FrameSearch/FrameIndexTypes.h"
#include "Intelligence/FrameSearch/FrameSearchEnvironment.h"
#include "Platform/Concurrency.h"

namespace murmory::app {

void FrameIndexActivity::apply(const FrameSearchEvent& event) {
  using K = FrameSearchEvent::Kind;
  std::lock_guard lock(mutex_);
  switch (event.kind) {
    case K::serviceStarted: started_ = true; break;
    case K::jobStarted:
      running_ = event.recordingId;
      fraction_ = 0;
      break;
    case K::jobProgress:
      if (running_ == event.recordingId) fraction_ = event.fraction;
      break;
    case K::jobEnded:
      if (running_ == event.recordingId) running_.reset();
      break;
    case K::pauseChanged: pause_ = event.pauseReason; break;
    case K::queueChanged: waiting_ = event.waiting; break;
    case K::modelStateChanged: modelWord_ = event.detail; break;
    case K::statusChanged: break;
  }
}

std::string FrameIndexActivity::field(bool autoIndexing) const {
  std::lock_guard lock(mutex_);
  if (!started_) return {};
  std::string activity;
  if (running_) {
    activity = "indexing-" + std::to_string(*running_) + "-" + ai::percentText(fraction_);
  } else if (pause_) {
    activity = "paused-" + std::string(ai::rawValue(*pause_));
  } else {
    activity = autoIndexing ? "idle" : "off";
  }
  if (waiting_ > 0) activity += ",waiting-" + std::to_string(waiting_);
  return "frame-index=" + activity;
}

std::string FrameIndexActivity::modelWord() const {
  std::lock_guard lock(mutex_);
  return modelWord_;
}

FrameSearchBackground::FrameSearchBackground(Dependencies dependencies) : d_(std::move(dependencies)) {}

FrameSearchBackground::~FrameSearchBackground() = default;

std::string FrameSearchBackground::statusField() const {
  std::string model = activity_->modelWord();
  if (model == "installed" && isModelDamaged()) model = "damaged";
  std::string text = "search-model=" + model;
  if (auto index = activity_->field(d_.isAutoIndexing ? d_.isAutoIndexing() : true); !index.empty()) text += " " + index;
  return text;
}

bool FrameSearchBackground::isModelDamaged() const {
  return bridge_ && bridge_->service() && bridge_->service()->isModelDamaged();
}

asio::awaitable<void> FrameSearchBackground::start(std::shared_ptr<db::DatabaseManager> database,
                                                   std::filesystem::path recordingsFolder) {
  if (bridge_) co_return;
  recordingsFolder_ = std::move(recordingsFolder);
  FrameSearchAppBridge::Dependencies b;
  b.executor = d_.executor;
  b.makeService = [make = d_.makeService, folder = recordingsFolder_](std::shared_ptr<db::DatabaseManager> database) {
    return make(std::move(database), folder);
  };
  b.applyStatus = [activity = activity_](const FrameSearchEvent& event) { activity->apply(event); };
  coordinator_ = std::make_unique<ui::FrameSearchModelDownloadCoordinator>(*d_.center, platform::workerPool().get_executor(),
                                                                          &ai::FrameSearchEnvironment::service);
  b.startModelDownloadCoordinator = [coordinator = coordinator_.get()] { coordinator->start(); };
  b.queue = d_.queue;
  b.center = d_.center;
  b.tracker = d_.tracker;
  b.recordingState = d_.recordingState;
  b.configuration = d_.configuration;
  bridge_ = std::make_unique<FrameSearchAppBridge>(std::move(b));
  co_await bridge_->start(std::move(database));
}

asio::awaitable<void> FrameSearchBackground::prepareForTermination() {
  if (bridge_) co_await bridge_->prepareForTermination();
}

}  // namespace murmory::app
