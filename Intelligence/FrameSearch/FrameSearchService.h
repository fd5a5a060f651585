#pragma once
// The long-lived owner of video frame indexing: composes the indexing scheduler with its jobs, the
// indexing pool, the two embedder threads, the embedder provider and the pause monitor, turns the
// application's library changes and pause reasons into scheduler calls, and hands every scheduler
// event to one follower through `events`. Search (the engine, the query model, the model
// installer) builds on the scheduler, threads and provider this service exposes.
//
// Every operation is a coroutine that may be awaited from any executor; none throws.
#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Database/DatabaseManager.h"
#include "Intelligence/FrameSearch/FrameEmbedder.h"
#include "Intelligence/FrameSearch/FrameEmbedderThread.h"
#include "Intelligence/FrameSearch/FrameIndexJob.h"
#include "Intelligence/FrameSearch/FrameIndexPauseMonitor.h"
#include "Intelligence/FrameSearch/FrameIndexScheduler.h"
#include "Platform/EventChannel.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {

// The user setting that decides whether recordings are indexed on their own.
struct FrameSearchSettings {
  static constexpr const char* enabledKey = "autoIndexTranscripts";
  static constexpr bool enabledByDefault = true;
  // A stored Boolean or number decides; anything else (absent, text) is the default.
  static bool isEnabled(const platform::UserDefaults& defaults);
};

class FrameSearchService : public std::enable_shared_from_this<FrameSearchService> {
 public:
  struct Dependencies {
    std::shared_ptr<db::DatabaseManager> database;
    FrameIndexingConfiguration configuration = FrameIndexingConfiguration::standard;
    std::shared_ptr<FrameEmbedderProviding> embedders;
    std::shared_ptr<VideoFileInspecting> inspector;
    std::shared_ptr<FrameSampling> sampler;
    std::shared_ptr<FrameTextRecognizing> recognizer;
    std::function<bool()> isAutoIndexingSetting;
    std::function<platform::Date()> now;
    std::function<asio::awaitable<void>(double)> sleep;
    std::shared_ptr<FrameIndexPauseMonitor> pauseMonitor;
    std::shared_ptr<FrameEmbedderThread> indexThread;
    std::shared_ptr<FrameEmbedderThread> queryThread;
    // Jobs, decoding and text reading (maxFramesInFlight + 1 threads at utility priority).
    std::shared_ptr<asio::thread_pool> indexingPool;
    std::filesystem::path recordingsFolder;
    // None: the standard runner (an indexing embedder of the provider, a FrameIndexJob).
    decltype(FrameIndexSchedulerDependencies::runJob) runJob;
  };

  struct LiveOptions {
    std::filesystem::path recordingsFolder;
    // The installed visual search model's verified folder; none: frames are indexed by text only.
    std::function<std::optional<std::filesystem::path>()> installedDirectory;
    // The model catalog's version, part of the id stored with every frame vector.
    std::string catalogVersion;
    // Where FrameSearchSettings are read; none: UserDefaults::standard().
    platform::UserDefaults* defaults = nullptr;
  };

  // The whole service over `database` with the standard configuration and the machine's own readers.
  static std::shared_ptr<FrameSearchService> live(std::shared_ptr<db::DatabaseManager> database, LiveOptions options);
  static std::shared_ptr<FrameSearchService> make(Dependencies dependencies);
  ~FrameSearchService();

  // "eg2-mlx:" + the catalog version + ":t" + the image budget.
  static std::string modelID(const std::string& catalogVersion, std::int64_t softTokens);

  // The events of the scheduler and the service, for one follower, in order; never closed.
  const std::shared_ptr<platform::EventChannel<FrameSearchEvent>>& events() const { return events_; }

  asio::awaitable<void> start();
  asio::awaitable<void> recordingSaved(std::int64_t recordingId);
  asio::awaitable<void> recordingDeleted(std::int64_t recordingId);
  asio::awaitable<void> videoDeleted(std::int64_t recordingId);
  asio::awaitable<void> setPauseCondition(FrameIndexPauseReason reason, bool active);
  // Stops everything; returns when the scheduler has stopped (at most about 3 s for a running job).
  asio::awaitable<void> prepareForTermination();

  asio::awaitable<FrameIndexStatus> indexStatus(std::int64_t recordingId);
  asio::awaitable<void> indexNow(std::int64_t recordingId, bool allowICloudDownload);
  asio::awaitable<void> cancelIndexing(std::int64_t recordingId);
  asio::awaitable<void> reindex(std::int64_t recordingId);
  asio::awaitable<void> indexAllLocalRecordings();
  asio::awaitable<void> reindexAll();
  asio::awaitable<void> setAutoIndexing(bool on);

  bool isAutoIndexing() const;
  bool isRunning() const;
  // What search builds on.
  const std::shared_ptr<FrameIndexScheduler>& scheduler() const { return scheduler_; }
  const std::shared_ptr<FrameEmbedderProviding>& embedders() const { return d_.embedders; }
  const std::shared_ptr<FrameEmbedderThread>& queryThread() const { return d_.queryThread; }
  const FrameIndexingConfiguration& configuration() const { return d_.configuration; }

 private:
  explicit FrameSearchService(Dependencies dependencies);
  void send(const FrameSearchEvent& event);
  void startPauseRelay();
  void scheduleLaunchSweep();

  enum class Phase { idle, running, stopped };
  Dependencies d_;
  std::shared_ptr<platform::EventChannel<FrameSearchEvent>> events_ = std::make_shared<platform::EventChannel<FrameSearchEvent>>();
  std::shared_ptr<FrameIndexScheduler> scheduler_;
  mutable std::mutex mutex_;
  Phase phase_ = Phase::idle;                  // REQUIRES: mutex_
  bool autoIndexing_ = true;                   // REQUIRES: mutex_
  std::optional<std::int64_t> runningJob_;     // REQUIRES: mutex_
  std::shared_ptr<asio::cancellation_signal> launchSweep_;
};

}  // namespace murmory::ai
