#include "Intelligence/FrameSearch/NetworkPathMonitor.h"

namespace murmory::ai {
namespace {
NetworkPathInfo infoOf(platform::NetworkStatus status) { return {status.available, status.metered, false}; }
}  // namespace

NetworkPathMonitor& NetworkPathMonitor::shared() {
  static NetworkPathMonitor monitor(platform::makeGioNetworkMonitor());
  return monitor;
}

NetworkPathMonitor::NetworkPathMonitor(std::shared_ptr<platform::NetworkMonitor> monitor) : monitor_(std::move(monitor)) {}

NetworkPathMonitor::~NetworkPathMonitor() {
  std::optional<platform::NetworkMonitor::ObserverId> observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer) monitor_->removeObserver(*observer);
}

void NetworkPathMonitor::startIfNeeded() {
  {
    std::lock_guard lock(mutex_);
    if (observer_) return;
    observer_ = 0;  // claimed; the real id follows
  }
  auto id = monitor_->addObserver([this](platform::NetworkStatus status) { received(status); });
  auto first = monitor_->currentStatus();
  std::lock_guard lock(mutex_);
  observer_ = id;
  if (!latest_) latest_ = infoOf(first);
}

void NetworkPathMonitor::received(platform::NetworkStatus status) {
  std::lock_guard lock(mutex_);
  latest_ = infoOf(status);
}

NetworkPathInfo NetworkPathMonitor::latest() {
  startIfNeeded();
  std::lock_guard lock(mutex_);
  return latest_.value_or(NetworkPathInfo{});
}

asio::awaitable<NetworkPathInfo> NetworkPathMonitor::currentPath() { co_return latest(); }

}  // namespace murmory::ai
