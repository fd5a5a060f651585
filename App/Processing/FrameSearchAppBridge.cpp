#include "App/Processing/FrameSearchAppBridge.h"

#include "App/Processing/ProcessingQueue.h"
#include "Platform/Concurrency.h"
#include "UI/ProcessingNotifications.h"

namespace murmory::app {

using platform::pub;
namespace names = ui::notifications;

FrameSearchAppBridge::FrameSearchAppBridge(Dependencies dependencies)
    : d_(std::move(dependencies)),
      library_(std::make_shared<platform::EventChannel<LibraryChange>>()),
      pauses_(std::make_shared<platform::EventChannel<PauseCheck>>()) {}

FrameSearchAppBridge::~FrameSearchAppBridge() {
  observers_.clear();
  library_->close();
  pauses_->close();
  if (events_) events_->close();
}

bool FrameSearchAppBridge::isOtherProcessing(const platform::Notification& notification) {
  return notification.text(std::string(names::typeKey)) != std::optional<std::string>("indexing");
}

asio::awaitable<void> FrameSearchAppBridge::start(std::shared_ptr<db::DatabaseManager> database) {
  if (service_) co_return;
  // Stored before the first suspension, so a second call made meanwhile does nothing.
  service_ = d_.makeService(std::move(database));
  followEvents();
  observeTheApp();
  if (d_.startModelDownloadCoordinator) d_.startModelDownloadCoordinator();
  auto service = service_;
  auto startService = [service] { service->start(); };
  co_await platform::offload(std::move(startService));
  auto reader = [this]() -> asio::awaitable<void> { co_await readLibraryChanges(); };
  platform::spawn(d_.executor, std::move(reader), asio::detached);
  logger_.info("Video search connected");
}

void FrameSearchAppBridge::followEvents() {
  events_ = service_->events();
  // The readers hold what they use, never the bridge: they may wake once more after it is gone.
  auto follow = [events = events_, apply = d_.applyStatus, center = d_.center]() -> asio::awaitable<void> {
    for (;;) {
      auto event = co_await events->receive();
      if (!event) co_return;
      if (apply) apply(*event);
      if (event->kind == FrameSearchEvent::Kind::jobStarted) {
        ui::postProcessingStarted(*center, event->recordingId, ui::ProcessingType::indexing, false);
      } else if (event->kind == FrameSearchEvent::Kind::jobEnded) {
        ui::postProcessingCompleted(*center, event->recordingId, ui::ProcessingType::indexing, std::nullopt);
      }
    }
  };
  platform::spawn(d_.executor, std::move(follow), asio::detached);
}

void FrameSearchAppBridge::observeTheApp() {
  auto library = library_;
  auto pauses = pauses_;
  auto idOf = [](const platform::Notification& n) { return n.integer(std::string(names::recordingIdKey)); };
  auto& center = *d_.center;
  observers_.push_back(center.addObserver(std::string(names::recordingDidSave), [=](const platform::Notification& n) {
    if (auto id = idOf(n)) library->send(Saved{*id});
  }));
  observers_.push_back(center.addObserver(std::string(names::recordingVideoDidFinalize), [=](const platform::Notification& n) {
    if (n.text(std::string(ui::VideoFinalizeOutcome::userInfoKey)) != std::optional<std::string>("muxed")) return;
    if (auto id = idOf(n)) library->send(Saved{*id});
  }));
  observers_.push_back(center.addObserver(std::string(names::recordingDidDelete), [=](const platform::Notification& n) {
    if (auto id = idOf(n)) library->send(Deleted{*id});
  }));
  observers_.push_back(center.addObserver(std::string(names::recordingVideoDidDelete), [=](const platform::Notification& n) {
    if (auto id = idOf(n)) library->send(VideoDeleted{*id});
  }));
  observers_.push_back(d_.recordingState->isRecording.subscribe([pauses](const bool& value) { pauses->send(Recording{value}); }));
  auto other = [pauses](const platform::Notification& n) {
    if (n.name == names::processingQueueDidChange || isOtherProcessing(n)) pauses->send(OtherProcessing{});
  };
  observers_.push_back(center.addObserver(std::string(names::processingQueueDidChange), other));
  observers_.push_back(center.addObserver(std::string(names::processingDidStart), other));
  observers_.push_back(center.addObserver(std::string(names::processingDidComplete), other));
  observers_.push_back(d_.tracker->entries.subscribe([pauses](const auto&) { pauses->send(OtherProcessing{}); }));
  auto reader = [this]() -> asio::awaitable<void> { co_await readPauseChecks(); };
  platform::spawn(d_.executor, std::move(reader), asio::detached);
}

asio::awaitable<void> FrameSearchAppBridge::readLibraryChanges() {
  auto library = library_;
  auto service = service_;
  for (;;) {
    auto change = co_await library->receive();
    if (!change) co_return;
    auto call = [service, change = *change] {
      if (auto* saved = std::get_if<Saved>(&change)) service->recordingSaved(saved->id);
      if (auto* deleted = std::get_if<Deleted>(&change)) service->recordingDeleted(deleted->id);
      if (auto* video = std::get_if<VideoDeleted>(&change)) service->videoDeleted(video->id);
    };
    co_await platform::offload(std::move(call));
  }
}

// Other-processing checks come in bursts (every queue change, every notice): the checks waiting
// together make one evaluation, after the recording changes that came with them.
asio::awaitable<void> FrameSearchAppBridge::readPauseChecks() {
  auto pauses = pauses_;
  auto service = service_;
  auto queue = d_.queue;
  auto* tracker = d_.tracker;
  for (;;) {
    auto first = co_await pauses->receive();
    if (!first) co_return;
    std::vector<PauseCheck> batch{*first};
    while (auto more = pauses->tryReceive()) batch.push_back(*more);
    bool evaluate = false;
    for (const auto& check : batch) {
      if (auto* recording = std::get_if<Recording>(&check)) {
        auto call = [service, active = recording->value] {
          service->setPauseCondition(FrameIndexPauseReason::recording, active);
        };
        co_await platform::offload(std::move(call));
      } else {
        evaluate = true;
      }
    }
    if (!evaluate) continue;
    bool idle = true;
    if (queue) idle = (co_await queue->getStatus()).isIdle();
    bool holds = tracker->holdsVideoIndexingBack(idle);
    auto call = [service, holds] { service->setPauseCondition(FrameIndexPauseReason::otherProcessing, holds); };
    co_await platform::offload(std::move(call));
  }
}

asio::awaitable<void> FrameSearchAppBridge::prepareForTermination() {
  if (!service_) co_return;
  auto service = service_;
  auto stop = [service](std::stop_token) { service->prepareForTermination(); };
  auto limit = d_.configuration.frameSearchStopLimit;
  try {
    co_await platform::offloadWithDeadline(limit, std::move(stop));
  } catch (const platform::ConcurrencyError&) {
    logger_.error("Video search didn't stop within {} s; quitting anyway",
                  pub(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
}

}  // namespace murmory::app
