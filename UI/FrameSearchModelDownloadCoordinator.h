#pragma once
// Turns the user interface's request for the visual search model ("Murmory.frameSearchModelDownload
// Requested", user info "allowsExpensiveNetwork": a Boolean, false when absent) into one download by
// the process's video-search service. One download at a time: a request while one runs is logged
// and dropped. The service reports the download's progress and outcome itself, as model states.
//
// start() and stop() may be called from any thread; requests may be posted from any thread.
#include <asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "Intelligence/FrameSearch/FrameSearchServing.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"

namespace murmory::ui {

class FrameSearchModelDownloadCoordinator {
 public:
  using ServiceLookup = std::function<std::shared_ptr<ai::FrameSearchServing>()>;
  static constexpr const char* allowsExpensiveNetworkKey = "allowsExpensiveNetwork";

  // `service` is looked up for every request (FrameSearchEnvironment::service in the application);
  // the downloads run on `executor`.
  FrameSearchModelDownloadCoordinator(platform::NotificationCenter& center, asio::any_io_executor executor,
                                      ServiceLookup service);
  ~FrameSearchModelDownloadCoordinator();
  FrameSearchModelDownloadCoordinator(const FrameSearchModelDownloadCoordinator&) = delete;
  FrameSearchModelDownloadCoordinator& operator=(const FrameSearchModelDownloadCoordinator&) = delete;

  // Starts listening for requests; later calls do nothing.
  void start();
  // Stops listening; a download under way goes on.
  void stop();
  bool isDownloading() const { return running_->load(); }

 private:
  void requested(const platform::Notification& notification);

  platform::NotificationCenter& center_;
  asio::any_io_executor executor_;
  ServiceLookup service_;
  const platform::Logger log_{"App"};
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  platform::ObserverToken observer_;  // REQUIRES: mutex_
};

}  // namespace murmory::ui
