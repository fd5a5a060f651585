#pragma once
// Whether the machine has a usable network path and whether it is metered: the stand-in for the
// system's network path monitor. Implementations are safe for concurrent use from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace murmory::platform {

struct NetworkStatus {
  bool available = true;  // a usable path exists
  bool metered = false;   // the system marks the path metered (costly or constrained)
  bool operator==(const NetworkStatus&) const = default;
};

class NetworkMonitor {
 public:
  using ObserverId = std::uint64_t;
  using Observer = std::function<void(NetworkStatus)>;

  virtual ~NetworkMonitor() = default;
  // The latest status the system reported (available and unmetered until it reports).
  virtual NetworkStatus currentStatus() const = 0;
  // `observer` is called, on the monitor's own thread, with each changed status. After
  // removeObserver returns it is never called again; do not remove an observer from inside one.
  virtual ObserverId addObserver(Observer observer) = 0;
  virtual void removeObserver(ObserverId id) = 0;
};

// The Linux monitor: GIO's network monitor on a GLib main loop of its own thread.
std::shared_ptr<NetworkMonitor> makeGioNetworkMonitor();

// The observers of one monitor, with the removal guarantee above. Thread-safe.
class NetworkObserverList {
 public:
  NetworkMonitor::ObserverId add(NetworkMonitor::Observer observer);
  void remove(NetworkMonitor::ObserverId id);
  void notify(NetworkStatus status);

 private:
  std::mutex mutex_;
  std::mutex callMutex_;  // held while observers run, so that removal waits for a running call
  std::map<NetworkMonitor::ObserverId, NetworkMonitor::Observer> observers_;
  NetworkMonitor::ObserverId nextId_ = 1;
};

// A monitor whose status the test sets; observers are called on the setting thread.
class FakeNetworkMonitor : public NetworkMonitor {
 public:
  explicit FakeNetworkMonitor(NetworkStatus status = {}) : status_(status) {}
  NetworkStatus currentStatus() const override;
  ObserverId addObserver(Observer observer) override;
  void removeObserver(ObserverId id) override;
  // Stores `status` and, when it differs from the last one, tells the observers.
  void setStatus(NetworkStatus status);

 private:
  mutable std::mutex mutex_;
  NetworkStatus status_;
  NetworkObserverList observers_;
};

}  // namespace murmory::platform
