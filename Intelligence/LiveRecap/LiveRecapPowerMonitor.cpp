#include "Intelligence/LiveRecap/LiveRecapPowerMonitor.h"

#include "Platform/Concurrency.h"

namespace murmory::ai {

LiveRecapPowerMonitor::LiveRecapPowerMonitor(std::function<bool()> isLowPowerModeEnabled,
                                             std::function<platform::ThermalState()> thermalState,
                                             std::chrono::steady_clock::duration pollInterval)
    : isLowPowerModeEnabled_(std::move(isLowPowerModeEnabled)), thermalState_(std::move(thermalState)), pollInterval_(pollInterval) {}

LiveRecapPowerMonitor::LiveRecapPowerMonitor(std::shared_ptr<platform::PowerState> power, std::chrono::steady_clock::duration pollInterval)
    : LiveRecapPowerMonitor([power] { return power->isLowPowerModeEnabled(); }, [power] { return power->thermalState(); }, pollInterval) {}

LiveRecapPowerMonitor::~LiveRecapPowerMonitor() { stop(); }

void LiveRecapPowerMonitor::start() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::idle) return;
    phase_ = Phase::running;
  }
  check();
  // The readings may block (a bus call): the pool's threads take them, never the main loop. The
  // timer is stopped (and a running tick waited for) before this object goes.
  platform::PeriodicTimer timer(platform::workerPool().get_executor(), pollInterval_, [this] { check(); });
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::running) {
      poll_ = std::move(timer);
      return;
    }
  }
  timer.stop();  // a stop() came in meanwhile
}

void LiveRecapPowerMonitor::stop() {
  platform::PeriodicTimer timer;
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::stopped;
    timer = std::move(poll_);
  }
  timer.stop();
  changes_->close();
}

void LiveRecapPowerMonitor::check() {
  // Held while reading and sending, so changes leave in the order the set changed.
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::running) return;
  update(Condition::lowPowerMode, isLowPowerModeEnabled_());
  update(Condition::thermal, static_cast<int>(thermalState_()) >= static_cast<int>(platform::ThermalState::serious));
}

void LiveRecapPowerMonitor::update(Condition condition, bool holds) {
  const bool had = active_.count(condition) > 0;
  if (holds == had) return;
  if (holds) {
    active_.insert(condition);
  } else {
    active_.erase(condition);
  }
  changes_->send({condition, holds});
}

}  // namespace murmory::ai
