#pragma once
// The machine's power and thermal state, as background work asks for it: whether the user chose
// a power-saving profile, and how hot the machine runs. A missing service reads as "no
// constraint". Thread-safe.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace murmory::platform {

enum class ThermalState { nominal, fair, serious, critical };

class PowerState {
 public:
  virtual ~PowerState() = default;
  // True while power-profiles-daemon's active profile is "power-saver"; where no daemon answers,
  // while the firmware's platform profile is "low-power". Neither readable: false.
  virtual bool isLowPowerModeEnabled() const = 0;
  // The hottest thermal zone: critical at or past a "critical" trip point, serious at or past a
  // "passive" or "hot" one, else nominal. Unreadable zones count as nominal.
  virtual ThermalState thermalState() const = 0;

  // The machine's own state: the system bus and /sys/class/thermal.
  static std::shared_ptr<PowerState> system();
};

class LinuxPowerState : public PowerState {
 public:
  // `busAddress` none = the system bus; `thermalRoot` holds thermal_zone* folders; `platformProfile`
  // is the firmware's profile file.
  explicit LinuxPowerState(std::optional<std::string> busAddress = std::nullopt,
                           std::filesystem::path thermalRoot = "/sys/class/thermal",
                           std::filesystem::path platformProfile = "/sys/firmware/acpi/platform_profile");
  bool isLowPowerModeEnabled() const override;
  ThermalState thermalState() const override;

 private:
  std::optional<std::string> busAddress_;
  std::filesystem::path thermalRoot_;
  std::filesystem::path platformProfile_;
};

}  // namespace murmory::platform
