#pragma once
// The long-lived owner of video search: composes the indexing scheduler with its jobs, the indexing
// pool, the two embedder threads, the embedder provider behind its removal gate, the frame search
// engine, the visual model's store and the pause monitor; turns the application's library changes
// and pause reasons into scheduler calls, and hands every event (the scheduler's and its own) to one
// follower through `events`. Once started it is the process's FrameSearchEnvironment service.
//
// Every operation is a coroutine that may be awaited from any executor; only search() and
// removeModel() throw. Every model operation ends by reporting the model's state as an event.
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
#include "Intelligence/FrameSearch/FrameSearchServing.h"
#include "Intelligence/FrameSearch/RemovableModelEmbedders.h"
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

class FrameSearchEngine;
class FrameSearchModelInstaller;

class FrameSearchService final : public FrameSearchServing, public std::enable_shared_from_this<FrameSearchService> {
 public:
  // How the service reaches the visual model's installer.
  struct ModelStore {
    std::function<asio::awaitable<FrameSearchModelState>()> state;
    // Reports every state it passes through; throws when the download fails or is cancelled.
    std::function<asio::awaitable<void>(bool allowsExpensiveNetwork, std::function<void(FrameSearchModelState)> progress)>
        download;
    std::function<asio::awaitable<void>()> cancel;
    // Throws when the model could not be removed.
    std::function<asio::awaitable<void>()> remove;

    static ModelStore installer(std::shared_ptr<FrameSearchModelInstaller> installer);
    // No model ever: unavailable, and every request does nothing.
    static ModelStore none();
  };

  struct Dependencies {
    std::shared_ptr<db::DatabaseManager> database;
    FrameIndexingConfiguration configuration = FrameIndexingConfiguration::standard;
    ModelStore model = ModelStore::none();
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
    // The visual model's installer; none: frames are indexed and searched by text only.
    std::shared_ptr<FrameSearchModelInstaller> installer;
    // The folder the embedders load the model from; none: the installer's verifiedDirectory(), a
    // folder only once its files hashed to their digests for their current identities.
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

  // How long a removal or a query model load waits for the running job to let go of its embedder.
  static constexpr double embedderReleaseTimeout = 5;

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

  asio::awaitable<FrameIndexStatus> indexStatus(std::int64_t recordingId) override;
  asio::awaitable<FrameSearchResponse> search(std::string query, std::int64_t recordingId, int limit) override;
  asio::awaitable<std::vector<FrameSearchResult>> moments(std::string query, std::int64_t recordingId) override;
  asio::awaitable<void> indexNow(std::int64_t recordingId, bool allowICloudDownload) override;
  asio::awaitable<void> cancelIndexing(std::int64_t recordingId) override;
  asio::awaitable<void> reindex(std::int64_t recordingId) override;
  asio::awaitable<void> indexAllLocalRecordings() override;
  asio::awaitable<void> reindexAll() override;
  asio::awaitable<FrameSearchModelState> modelState() override;
  asio::awaitable<void> downloadModel(bool allowsExpensiveNetwork) override;
  asio::awaitable<void> cancelModelDownload() override;
  asio::awaitable<void> removeModel() override;
  asio::awaitable<void> setAutoIndexing(bool enabled) override;

  bool isAutoIndexing() const;
  bool isRunning() const;
  // What search builds on.
  const std::shared_ptr<FrameIndexScheduler>& scheduler() const { return scheduler_; }
  // The provider behind the removal gate, as the scheduler, the engine and the jobs get it.
  const std::shared_ptr<RemovableModelEmbedders>& embedders() const { return gate_; }
  const std::shared_ptr<FrameSearchEngine>& engine() const { return engine_; }
  const RunningJobWatch& runningJob() const { return runningJob_; }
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
  std::shared_ptr<RemovableModelEmbedders> gate_;
  RunningJobWatch runningJob_;
  std::shared_ptr<FrameIndexScheduler> scheduler_;
  std::shared_ptr<FrameSearchEngine> engine_;
  mutable std::mutex mutex_;
  Phase phase_ = Phase::idle;                  // REQUIRES: mutex_
  bool autoIndexing_ = true;                   // REQUIRES: mutex_
  std::shared_ptr<asio::cancellation_signal> launchSweep_;
};

}  // namespace murmory::ai
