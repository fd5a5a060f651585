#pragma once
// Video search as the shell's background service "frame search": owns the application's bridge to
// the service, starts it once the library is open, gives it its bounded stop when the application
// quits, runs the coordinator of the visual model's download, and folds the service's events into
// two `murmory status` fields:
//   search-model=<state> frame-index=<activity>[,waiting-<n>]
// state: the visual model's state word ("not-installed", "downloading-42%", "paused-offline-42%",
// "failed", "installed", "unavailable"), or "damaged" for an installed model whose files failed
// their digests; "unavailable" until the service has said. activity: `indexing-<recording
// id>-<percent>%` while a job runs, else `paused-<reason>` while indexing is held back, else `off`
// while automatic indexing is off, else `idle`; `waiting-<n>` while n jobs are queued. No
// frame-index field before the service has started.
//
// Used on the main loop, like every BackgroundService.
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "App/Processing/FrameSearchAppBridge.h"
#include "App/ShellPorts.h"
#include "UI/FrameSearchModelDownloadCoordinator.h"
#include "UI/FrameSearchStatus.h"

namespace murmory::app {

// The "frame-index=…" field of the status, or empty before the service started. `autoIndexing`:
// the switch as set now.
std::string frameIndexField(const ui::FrameSearchStatus& status, bool autoIndexing);

class FrameSearchBackground final : public BackgroundService {
 public:
  struct Dependencies {
    asio::any_io_executor executor;
    // Builds the whole service over the open library, videos read inside the recordings folder.
    std::function<std::shared_ptr<FrameSearchService>(std::shared_ptr<db::DatabaseManager>, const std::filesystem::path&)>
        makeService;
    // Whether recordings are indexed on their own, as set now.
    std::function<bool()> isAutoIndexing;
    platform::NotificationCenter* center = nullptr;
    ui::ProcessingTracker* tracker = nullptr;
    ui::RecordingState* recordingState = nullptr;
    // The post-recording queue whose work holds indexing back; none: it is always idle.
    std::shared_ptr<ProcessingQueue> queue;
    ProcessingConfiguration configuration = ProcessingConfiguration::standard;
    // Where the service's events are folded; none: FrameSearchStatus::shared().
    ui::FrameSearchStatus* status = nullptr;
  };

  explicit FrameSearchBackground(Dependencies dependencies);
  ~FrameSearchBackground() override;

  std::string name() const override { return "frame search"; }
  bool isAvailable() const override { return true; }
  std::string statusField() const override;
  asio::awaitable<void> prepareForTermination() override;

  // Makes and starts the service once; later calls do nothing.
  asio::awaitable<void> start(std::shared_ptr<db::DatabaseManager> database, std::filesystem::path recordingsFolder);
  // Whether the service found the installed model's files damaged; false before it started.
  bool isModelDamaged() const;

 private:
  Dependencies d_;
  std::unique_ptr<ui::FrameSearchModelDownloadCoordinator> coordinator_;
  std::unique_ptr<FrameSearchAppBridge> bridge_;
  std::filesystem::path recordingsFolder_;
};

}  // namespace murmory::app
