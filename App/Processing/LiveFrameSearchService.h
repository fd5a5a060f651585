#pragma once
// The application's video-search service: the video-search service of Intelligence behind the
// bridge's blocking interface. Each call waits for the service's coroutine on the worker pool (the
// bridge makes the calls off its loop); the service's events are the application's; the
// "autoIndexTranscripts" setting is followed while the service runs.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "App/Processing/FrameSearchServices.h"
#include "Intelligence/FrameSearch/FrameSearchService.h"
#include "Platform/ObserverToken.h"
#include "Platform/UserDefaults.h"

namespace murmory::app {

class LiveFrameSearchService final : public FrameSearchService {
 public:
  // `defaults`: the settings followed for the automatic switch; none: the switch stays as it starts.
  LiveFrameSearchService(std::shared_ptr<ai::FrameSearchService> service, platform::UserDefaults* defaults);
  ~LiveFrameSearchService() override;
  LiveFrameSearchService(const LiveFrameSearchService&) = delete;
  LiveFrameSearchService& operator=(const LiveFrameSearchService&) = delete;

  // The whole live service over `database`, videos read inside `recordingsFolder`, with the visual
  // search model of the catalog the settings name, loaded only from a folder whose files hashed to
  // their digests.
  static std::shared_ptr<LiveFrameSearchService> live(std::shared_ptr<db::DatabaseManager> database,
                                                      std::filesystem::path recordingsFolder, platform::UserDefaults& defaults);
  // The same over the given installer; none: text only.
  static std::shared_ptr<LiveFrameSearchService> live(std::shared_ptr<db::DatabaseManager> database,
                                                      std::filesystem::path recordingsFolder, platform::UserDefaults& defaults,
                                                      std::shared_ptr<ai::FrameSearchModelInstaller> installer);

  std::shared_ptr<platform::EventChannel<FrameSearchEvent>> events() override { return service_->events(); }
  void start() override;
  void recordingSaved(std::int64_t recordingId) override;
  void recordingDeleted(std::int64_t recordingId) override;
  void videoDeleted(std::int64_t recordingId) override;
  void setPauseCondition(FrameIndexPauseReason reason, bool active) override;
  void prepareForTermination() override;
  bool isModelDamaged() const override { return damaged_->load(); }

  // The service search builds on.
  const std::shared_ptr<ai::FrameSearchService>& service() const { return service_; }

 private:
  std::shared_ptr<ai::FrameSearchService> service_;
  platform::UserDefaults* defaults_;
  // Set by the model folder check each time the embedders ask for the folder.
  std::shared_ptr<std::atomic<bool>> damaged_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ai::FrameSearchModelInstaller> installer_;
  std::mutex mutex_;
  bool stopped_ = false;                     // REQUIRES: mutex_
  platform::ObserverToken settingObserver_;  // REQUIRES: mutex_
};

}  // namespace murmory::app
