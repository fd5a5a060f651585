#pragma once
// The network path as screen search asks for it: usable or not, and whether it is metered. Backed by
// the platform's network monitor, whose latest status is known from its start, so an answer never
// waits. Safe for concurrent use from any thread.
#include <asio.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Runtime/NetworkMonitor.h"

namespace murmory::ai {

struct NetworkPathInfo {
  bool isSatisfied = true;
  bool isExpensive = false;
  bool isConstrained = false;  // the platform reports no such state
  bool isMetered() const { return isExpensive || isConstrained; }
  bool operator==(const NetworkPathInfo&) const = default;
};

class NetworkPathChecking {
 public:
  virtual ~NetworkPathChecking() = default;
  virtual asio::awaitable<NetworkPathInfo> currentPath() = 0;
};

class NetworkPathMonitor : public NetworkPathChecking {
 public:
  // The process's monitor, on the platform's live network monitor.
  static NetworkPathMonitor& shared();
  explicit NetworkPathMonitor(std::shared_ptr<platform::NetworkMonitor> monitor);
  ~NetworkPathMonitor() override;
  NetworkPathMonitor(const NetworkPathMonitor&) = delete;
  NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

  asio::awaitable<NetworkPathInfo> currentPath() override;
  NetworkPathInfo latest();
  // The platform monitor behind it, for an HTTP client to tell no network from a host out of reach.
  const std::shared_ptr<platform::NetworkMonitor>& monitor() const { return monitor_; }

 private:
  void startIfNeeded();
  void received(platform::NetworkStatus status);

  std::shared_ptr<platform::NetworkMonitor> monitor_;
  std::mutex mutex_;
  std::optional<platform::NetworkMonitor::ObserverId> observer_;  // REQUIRES: mutex_ held
  std::optional<NetworkPathInfo> latest_;                         // REQUIRES: mutex_ held
};

}  // namespace murmory::ai
