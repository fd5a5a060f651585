#include "Intelligence/LiveRecap/LiveRecapSettingsStore.h"

#include <cmath>

#include "Platform/UserDefaults.h"

namespace murmory::ai {

LiveRecapSettings LiveRecapSettingsStore::load(const platform::UserDefaults& defaults) {
  const auto initial = LiveRecapSettings::initial();
  // The reader answers the fallback for a value of another type.
  double refresh = defaults.number(refreshSecondsKey, initial.refreshSeconds);
  if (!std::isfinite(refresh) || refresh <= 0) refresh = initial.refreshSeconds;
  return {defaults.boolean(enabledKey, initial.enabled), defaults.integer(windowMinutesKey, initial.windowMinutes), refresh,
          defaults.boolean(pauseInLowPowerKey, initial.pauseInLowPower), defaults.boolean(nameAlertKey, initial.nameAlert)};
}

void LiveRecapSettingsStore::save(const LiveRecapSettings& settings, platform::UserDefaults& defaults) {
  defaults.setBoolean(enabledKey, settings.enabled);
  defaults.setInteger(windowMinutesKey, settings.windowMinutes);
  defaults.setNumber(refreshSecondsKey, settings.refreshSeconds);
  defaults.setBoolean(pauseInLowPowerKey, settings.pauseInLowPower);
  defaults.setBoolean(nameAlertKey, settings.nameAlert);
}

}  // namespace murmory::ai
