#include "UI/FrameSearchModelDownloadCoordinator.h"

#include "Platform/Concurrency.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ui {

using platform::pub;

FrameSearchModelDownloadCoordinator::FrameSearchModelDownloadCoordinator(platform::NotificationCenter& center,
                                                                         asio::any_io_executor executor,
                                                                         ServiceLookup service)
    : center_(center), executor_(std::move(executor)), service_(std::move(service)) {}

FrameSearchModelDownloadCoordinator::~FrameSearchModelDownloadCoordinator() { stop(); }

void FrameSearchModelDownloadCoordinator::start() {
  std::lock_guard lock(mutex_);
  if (observer_) return;
  observer_ = center_.addObserver(std::string(ai::frameSearchModelDownloadRequested),
                                  [this](const platform::Notification& n) { requested(n); });
}

void FrameSearchModelDownloadCoordinator::stop() {
  platform::ObserverToken observer;
  {
    std::lock_guard lock(mutex_);
    observer = std::move(observer_);
  }
  observer.reset();
}

void FrameSearchModelDownloadCoordinator::requested(const platform::Notification& notification) {
  const bool allowsExpensiveNetwork = notification.boolean(allowsExpensiveNetworkKey).value_or(false);
  if (running_->exchange(true)) {
    log_.info("Visual search model download requested while one runs; the running download goes on");
    return;
  }
  auto service = service_ ? service_() : nullptr;
  if (!service) {
    running_->store(false);
    return;
  }
  log_.info("Visual search model download requested (metered network allowed: {})", pub(allowsExpensiveNetwork));
  // The download holds what it uses, never the coordinator: it may outlive it.
  auto download = [service, allowsExpensiveNetwork]() -> asio::awaitable<void> {
    co_await service->downloadModel(allowsExpensiveNetwork);
  };
  platform::spawn(executor_, std::move(download), [running = running_](std::exception_ptr) { running->store(false); });
}

}  // namespace murmory::ui
