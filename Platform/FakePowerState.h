#pragma once
// A power state the test sets.
#include <atomic>

#include "Platform/PowerState.h"

namespace murmory::platform {

class FakePowerState : public PowerState {
 public:
  bool isLowPowerModeEnabled() const override { return lowPower.load(); }
  ThermalState thermalState() const override { return thermal.load(); }

  std::atomic<bool> lowPower{false};
  std::atomic<ThermalState> thermal{ThermalState::nominal};
};

}  // namespace murmory::platform
