#pragma once
// The user's live recap choices kept between launches, in the settings file. Stored values are
// outside input: a missing or mistyped value, and a refresh interval that is not a positive
// number, read as the value a session holds before its first start.
#include "Intelligence/LiveRecap/LiveRecapConfiguration.h"

namespace murmory::platform {
class UserDefaults;
}

namespace murmory::ai {

struct LiveRecapSettingsStore {
  static constexpr const char* enabledKey = "liveRecap.enabled";
  static constexpr const char* windowMinutesKey = "liveRecap.windowMinutes";
  static constexpr const char* refreshSecondsKey = "liveRecap.refreshSeconds";
  static constexpr const char* pauseInLowPowerKey = "liveRecap.pauseInLowPower";
  static constexpr const char* nameAlertKey = "liveRecap.nameAlert";

  static LiveRecapSettings load(const platform::UserDefaults& defaults);
  static void save(const LiveRecapSettings& settings, platform::UserDefaults& defaults);
};

}  // namespace murmory::ai
