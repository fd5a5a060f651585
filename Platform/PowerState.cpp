#include "Platform/PowerState.h"

#include <systemd/sd-bus.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>

namespace murmory::platform {
namespace {

std::optional<std::string> activeProfile(const std::optional<std::string>& address) {
  sd_bus* bus = nullptr;
  if (address) {
    if (sd_bus_new(&bus) < 0) return std::nullopt;
    if (sd_bus_set_address(bus, address->c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return std::nullopt;
    }
  } else if (sd_bus_open_system(&bus) < 0) {
    return std::nullopt;
  }
  // A stuck daemon must not hold background work for the library's 25 s default.
  sd_bus_set_method_call_timeout(bus, 2'000'000);
  std::optional<std::string> profile;
  // Newer daemons answer under the UPower name, older ones (Debian 12's) under net.hadess; both
  // name the chosen profile "ActiveProfile".
  static constexpr const char* services[][2] = {
      {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
      {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
  };
  for (const auto& [name, path] : services) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    int r = sd_bus_get_property_string(bus, name, path, name, "ActiveProfile", &error, &value);
    sd_bus_error_free(&error);
    if (r >= 0 && value) {
      profile = value;
      std::free(value);
      break;
    }
  }
  sd_bus_flush_close_unref(bus);
  return profile;
}

std::optional<long long> readNumber(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> readWord(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  return text;
}

ThermalState zoneState(const std::filesystem::path& zone) {
  auto temperature = readNumber(zone / "temp");
  if (!temperature) return ThermalState::nominal;
  ThermalState state = ThermalState::nominal;
  for (int i = 0; i < 64; ++i) {
    auto type = readWord(zone / ("trip_point_" + std::to_string(i) + "_type"));
    if (!type) break;
    auto trip = readNumber(zone / ("trip_point_" + std::to_string(i) + "_temp"));
    if (!trip || *trip <= 0 || *temperature < *trip) continue;
    if (*type == "critical") return ThermalState::critical;
    if (*type == "passive" || *type == "hot") state = ThermalState::serious;
  }
  return state;
}

}  // namespace

std::shared_ptr<PowerState> PowerState::system() {
  static const auto state = std::make_shared<LinuxPowerState>();
  return state;
}

LinuxPowerState::LinuxPowerState(std::optional<std::string> busAddress, std::filesystem::path thermalRoot,
                                 std::filesystem::path platformProfile)
    : busAddress_(std::move(busAddress)), thermalRoot_(std::move(thermalRoot)), platformProfile_(std::move(platformProfile)) {}

bool LinuxPowerState::isLowPowerModeEnabled() const {
  if (auto profile = activeProfile(busAddress_)) return *profile == "power-saver";
  // Without the daemon, the firmware's own profile (ACPI platform_profile) tells the same choice.
  return readWord(platformProfile_) == std::optional<std::string>("low-power");
}

ThermalState LinuxPowerState::thermalState() const {
  ThermalState hottest = ThermalState::nominal;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(thermalRoot_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("thermal_zone")) continue;
    auto state = zoneState(it->path());
    if (state > hottest) hottest = state;
  }
  return hottest;
}

}  // namespace murmory::platform
