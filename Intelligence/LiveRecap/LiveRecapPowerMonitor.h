#pragma once
// Watches the two power signals that pause the live recap, low-power mode and heat, and reports
// each change of either condition on a channel. Linux posts no change notification for them, so
// the readings are taken every `pollInterval` (and whenever check() is called). Thread-safe.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "Platform/EventChannel.h"
#include "Platform/PeriodicTimer.h"
#include "Platform/PowerState.h"

namespace murmory::ai {

class LiveRecapPowerMonitor {
 public:
  enum class Condition { lowPowerMode, thermal };
  struct Change {
    Condition condition = Condition::lowPowerMode;
    bool active = false;
    bool operator==(const Change&) const = default;
  };

  static constexpr std::chrono::seconds standardPollInterval{10};

  LiveRecapPowerMonitor(std::function<bool()> isLowPowerModeEnabled, std::function<platform::ThermalState()> thermalState,
                        std::chrono::steady_clock::duration pollInterval = standardPollInterval);
  // Readings of `power` (the machine's own: power-profiles-daemon and /sys/class/thermal).
  explicit LiveRecapPowerMonitor(std::shared_ptr<platform::PowerState> power = platform::PowerState::system(),
                                 std::chrono::steady_clock::duration pollInterval = standardPollInterval);
  ~LiveRecapPowerMonitor();  // stops
  LiveRecapPowerMonitor(const LiveRecapPowerMonitor&) = delete;
  LiveRecapPowerMonitor& operator=(const LiveRecapPowerMonitor&) = delete;

  // Read by one consumer; ends after stop().
  const std::shared_ptr<platform::EventChannel<Change>>& changes() const { return changes_; }
  // Once only, never after stop(): reports the conditions that already hold, then polls.
  void start();
  void stop();
  // Reads both signals now, as a change notification would make it.
  void check();

 private:
  enum class Phase { idle, running, stopped };
  void update(Condition condition, bool holds);  // REQUIRES: mutex_ held

  std::shared_ptr<platform::EventChannel<Change>> changes_ = std::make_shared<platform::EventChannel<Change>>();
  std::function<bool()> isLowPowerModeEnabled_;
  std::function<platform::ThermalState()> thermalState_;
  std::chrono::steady_clock::duration pollInterval_;
  std::mutex mutex_;
  Phase phase_ = Phase::idle;
  std::set<Condition> active_;
  platform::PeriodicTimer poll_;
};

}  // namespace murmory::ai
