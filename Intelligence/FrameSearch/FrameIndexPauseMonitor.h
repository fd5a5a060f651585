#pragma once
// Watches the three machine conditions under which background indexing pauses: low power, a hot
// machine and memory pressure, and reports each change as a Change on `changes` (unbounded, for one
// reader). It only reports; the scheduler decides what a pause does. Thread-safe.
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "Intelligence/FrameSearch/FrameIndexTypes.h"
#include "Platform/EventChannel.h"
#include "Platform/MemoryPressure.h"
#include "Platform/PowerState.h"

namespace murmory::ai {

class FrameIndexPauseMonitor : public std::enable_shared_from_this<FrameIndexPauseMonitor> {
 public:
  struct Change {
    FrameIndexPauseReason reason = FrameIndexPauseReason::lowPowerMode;
    bool active = false;
    bool operator==(const Change&) const = default;
  };
  using MemoryPressure = platform::MemoryPressureLevel;
  // A source starts watching, calls its handler from any thread, and returns a callable that stops it.
  using Stop = std::function<void()>;

  struct Readers {
    std::function<bool()> isLowPowerModeEnabled;
    std::function<platform::ThermalState()> thermalState;
    // Calls its handler whenever power or heat may have changed (this platform has no notification
    // of either: the system source polls).
    std::function<Stop(std::function<void()>)> watchPowerState;
    std::function<Stop(std::function<void(MemoryPressure)>)> makeMemoryPressureSource;
  };

  // The machine's own: PowerState every 10 s, memory every 2 s.
  static Readers systemReaders(std::shared_ptr<platform::PowerState> power = platform::PowerState::system(),
                               std::filesystem::path procRoot = "/proc");

  static std::shared_ptr<FrameIndexPauseMonitor> make(Readers readers);
  ~FrameIndexPauseMonitor();

  const std::shared_ptr<platform::EventChannel<Change>>& changes() const { return changes_; }
  // Begins watching and takes a first reading; only from idle.
  void start();
  // Ends watching and closes `changes`; any time, any number of times.
  void stop();

 private:
  explicit FrameIndexPauseMonitor(Readers readers);
  // REQUIRES: nothing held.
  void refresh(FrameIndexPauseReason reason, bool holds);
  void refreshPower();

  enum class Phase { idle, running, stopped };
  Readers readers_;
  std::shared_ptr<platform::EventChannel<Change>> changes_ = std::make_shared<platform::EventChannel<Change>>();
  std::mutex mutex_;
  Phase phase_ = Phase::idle;                 // REQUIRES: mutex_
  std::set<FrameIndexPauseReason> active_;    // REQUIRES: mutex_
  std::vector<Stop> stops_;                   // REQUIRES: mutex_
};

}  // namespace murmory::ai
