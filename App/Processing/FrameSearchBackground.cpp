#include "App/Processing/FrameSearchBackground.h"

#include "Intelligence/FrameSearch/FrameIndexTypes.h"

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
    case K::statusChanged:
    case K::modelStateChanged: break;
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

FrameSearchBackground::FrameSearchBackground(Dependencies dependencies) : d_(std::move(dependencies)) {}

FrameSearchBackground::~FrameSearchBackground() = default;

std::string FrameSearchBackground::statusField() const {
  return activity_->field(d_.isAutoIndexing ? d_.isAutoIndexing() : true);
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
