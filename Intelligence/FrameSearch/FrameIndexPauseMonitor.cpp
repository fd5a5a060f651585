#include "Intelligence/FrameSearch/FrameIndexPauseMonitor.h"

#include "Platform/Concurrency.h"
#include "Platform/PeriodicTimer.h"

namespace murmory::ai {

std::shared_ptr<FrameIndexPauseMonitor> FrameIndexPauseMonitor::make(Readers readers) {
  return std::shared_ptr<FrameIndexPauseMonitor>(new FrameIndexPauseMonitor(std::move(readers)));
}

FrameIndexPauseMonitor::FrameIndexPauseMonitor(Readers readers) : readers_(std::move(readers)) {}

FrameIndexPauseMonitor::~FrameIndexPauseMonitor() { stop(); }

namespace {

// A poller on the worker pool; stopping it waits for a reading in progress.
FrameIndexPauseMonitor::Stop poll(std::chrono::seconds interval, std::function<void()> tick) {
  auto timer = std::make_shared<platform::PeriodicTimer>(platform::workerPool().get_executor(), interval, std::move(tick));
  return [timer] { timer->stop(); };
}

}  // namespace

FrameIndexPauseMonitor::Readers FrameIndexPauseMonitor::systemReaders(std::shared_ptr<platform::PowerState> power,
                                                                      std::filesystem::path procRoot) {
  Readers r;
  r.isLowPowerModeEnabled = [power] { return power->isLowPowerModeEnabled(); };
  r.thermalState = [power] { return power->thermalState(); };
  r.watchPowerState = [](std::function<void()> changed) { return poll(std::chrono::seconds(10), std::move(changed)); };
  r.makeMemoryPressureSource = [procRoot](std::function<void(MemoryPressure)> handler) {
    auto gauge = std::make_shared<platform::MemoryPressureGauge>();
    return poll(std::chrono::seconds(2), [gauge, handler, procRoot] { handler(gauge->update(platform::readMemory(procRoot))); });
  };
  return r;
}

void FrameIndexPauseMonitor::start() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::idle) return;
    phase_ = Phase::running;
  }
  std::weak_ptr<FrameIndexPauseMonitor> weak = shared_from_this();
  std::vector<Stop> stops;
  stops.push_back(readers_.watchPowerState([weak] {
    if (auto self = weak.lock()) self->refreshPower();
  }));
  stops.push_back(readers_.makeMemoryPressureSource([weak](MemoryPressure level) {
    if (auto self = weak.lock()) self->refresh(FrameIndexPauseReason::memoryPressure, level != MemoryPressure::normal);
  }));
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::running) {
      stops_ = std::move(stops);
      stops.clear();
    }
  }
  // A stop that came in between: the sources just made are stopped here and nothing is read.
  if (!stops.empty()) {
    for (auto& s : stops)
      if (s) s();
    return;
  }
  refreshPower();
}

void FrameIndexPauseMonitor::stop() {
  std::vector<Stop> stops;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::stopped) {
      phase_ = Phase::stopped;
      stops = std::move(stops_);
    }
  }
  for (auto& s : stops)
    if (s) s();
  changes_->close();
}

void FrameIndexPauseMonitor::refreshPower() {
  if (readers_.isLowPowerModeEnabled) refresh(FrameIndexPauseReason::lowPowerMode, readers_.isLowPowerModeEnabled());
  if (readers_.thermalState) refresh(FrameIndexPauseReason::thermal, readers_.thermalState() > platform::ThermalState::fair);
}

void FrameIndexPauseMonitor::refresh(FrameIndexPauseReason reason, bool holds) {
  // Read and sent under the lock, so changes go out in the order the set changed, and none after stop.
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::running) return;
  const bool changed = holds ? active_.insert(reason).second : active_.erase(reason) > 0;
  if (changed) changes_->send(Change{reason, holds});
}

}  // namespace murmory::ai
