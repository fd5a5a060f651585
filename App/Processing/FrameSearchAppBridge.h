#pragma once
// The application's side of video search: builds and starts the service once, feeds its events to
// the shown status and its job starts and ends to the processing notices, tells it of library
// changes, pauses its background indexing while the application records or other post-recording
// work runs, and gives it a bounded time to stop when the application quits.
//
// Runs on the executor given at creation (the main loop); start() and prepareForTermination() are
// awaited there. No operation throws.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "App/Processing/FrameSearchServices.h"
#include "App/Processing/ProcessingConfiguration.h"
#include "Platform/EventChannel.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "UI/ProcessingTracker.h"
#include "UI/RecordingState.h"

namespace murmory::db {
class DatabaseManager;
}

namespace murmory::app {

class ProcessingQueue;

class FrameSearchAppBridge {
 public:
  struct Dependencies {
    asio::any_io_executor executor;
    // Builds the whole video-search service over the database (not started).
    std::function<std::shared_ptr<FrameSearchService>(std::shared_ptr<db::DatabaseManager>)> makeService;
    // Folds one event into the status the user interface shows.
    std::function<void(const FrameSearchEvent&)> applyStatus;
    // Starts the user interface's coordinator of the visual-search model download.
    std::function<void()> startModelDownloadCoordinator;
    std::shared_ptr<ProcessingQueue> queue;
    platform::NotificationCenter* center = nullptr;
    ui::ProcessingTracker* tracker = nullptr;
    ui::RecordingState* recordingState = nullptr;
    ProcessingConfiguration configuration = ProcessingConfiguration::standard;
  };

  explicit FrameSearchAppBridge(Dependencies dependencies);
  ~FrameSearchAppBridge();
  FrameSearchAppBridge(const FrameSearchAppBridge&) = delete;
  FrameSearchAppBridge& operator=(const FrameSearchAppBridge&) = delete;

  // Idempotent, also while a first call is still starting the service.
  asio::awaitable<void> start(std::shared_ptr<db::DatabaseManager> database);
  // Returns once the service has stopped, or after the configured limit.
  asio::awaitable<void> prepareForTermination();

  // The service once start() has made it; none before.
  const std::shared_ptr<FrameSearchService>& service() const { return service_; }

  // False only for a notice whose "type" is the text "indexing" (this bridge's own).
  static bool isOtherProcessing(const platform::Notification& notification);

 private:
  struct Saved { std::int64_t id; };
  struct Deleted { std::int64_t id; };
  struct VideoDeleted { std::int64_t id; };
  using LibraryChange = std::variant<Saved, Deleted, VideoDeleted>;
  struct Recording { bool value; };
  struct OtherProcessing {};
  using PauseCheck = std::variant<Recording, OtherProcessing>;

  void followEvents();
  void observeTheApp();
  asio::awaitable<void> readPauseChecks();
  asio::awaitable<void> readLibraryChanges();

  Dependencies d_;
  platform::Logger logger_{"FrameSearch"};
  std::shared_ptr<FrameSearchService> service_;
  std::vector<platform::ObserverToken> observers_;
  std::shared_ptr<platform::EventChannel<LibraryChange>> library_;
  std::shared_ptr<platform::EventChannel<PauseCheck>> pauses_;
  std::shared_ptr<platform::EventChannel<FrameSearchEvent>> events_;
};

}  // namespace murmory::app
