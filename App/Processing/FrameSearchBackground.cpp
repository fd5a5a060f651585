#include "App/Processing/FrameSearchBackground.h"

#include "App/FrameSearchControl.h"

#include "Intelligence/FrameSearch/FrameIndexTypes.h"
#include "Intelligence/FrameSearch/FrameSearchEnvironment.h"
#include "Platform/Concurrency.h"

namespace murmory::app {

std::string frameIndexField(const ui::FrameSearchStatus& status, bool autoIndexing) {
  if (status.serviceGeneration.value() == 0) return {};
  std::string activity;
  if (const auto running = status.activeRecordingId.value()) {
    activity = "indexing-" + std::to_string(*running) + "-" + ai::percentText(status.activeProgress.value().value_or(0));
  } else if (const auto pause = status.pauseReason.value()) {
    activity = "paused-" + std::string(ai::rawValue(*pause));
  } else {
    activity = autoIndexing ? "idle" : "off";
  }
  if (const int waiting = status.waitingCount.value(); waiting > 0) activity += ",waiting-" + std::to_string(waiting);
  return "frame-index=" + activity;
}

FrameSearchBackground::FrameSearchBackground(Dependencies dependencies) : d_(std::move(dependencies)) {
  if (!d_.status) d_.status = &ui::FrameSearchStatus::shared();
}

FrameSearchBackground::~FrameSearchBackground() = default;

std::string FrameSearchBackground::statusField() const {
  std::string text = "search-model=" + FrameSearchControl::modelWord(d_.status->modelState.value(), isModelDamaged());
  if (auto index = frameIndexField(*d_.status, d_.isAutoIndexing ? d_.isAutoIndexing() : true); !index.empty())
    text += " " + index;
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
  b.applyStatus = [status = d_.status](const FrameSearchEvent& event) { status->apply(event); };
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
