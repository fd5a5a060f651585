#pragma once
// The user's meeting-detection settings that live outside the detector: the auto-record switch and
// the meeting apps the user added by hand. Both read the application's settings each time they are
// asked, so a change made elsewhere counts at once.
#include <string>
#include <vector>

#include "Platform/UserDefaults.h"

namespace murmory::ui {

struct AutoRecordPreference {
  static constexpr const char* key = "autoRecordEnabled";
  // Used while nothing is stored under the key.
  static bool resolvedDefault() { return true; }
  // Off while a damage of the settings file that lost settings is unanswered: the user may have
  // switched it, or an app, off in what was lost. Their answer (a set of this key) ends the wait.
  static bool isEnabled(const platform::UserDefaults& defaults) {
    const auto damage = defaults.unansweredDamage();
    return !(damage && damage->lostSomething()) && defaults.boolean(key, resolvedDefault());
  }
};

// Meeting apps the user added: "customMeetingApps" holds a list of {"bundleId", "name"}; an added
// app is recorded automatically while its identifier is among "enabledMeetingApps", like the
// built-in ones. Entries that are not of that shape are ignored.
class CustomMeetingAppsManager {
 public:
  static constexpr const char* key = "customMeetingApps";
  static constexpr const char* enabledAppsKey = "enabledMeetingApps";
  static constexpr const char* enabledAppsDefault = "zoom,teams,meet,slack,discord";

  struct App {
    std::string bundleId;
    std::string name;
    bool operator==(const App&) const = default;
  };

  explicit CustomMeetingAppsManager(platform::UserDefaults& defaults) : defaults_(defaults) {}

  std::vector<App> apps() const;
  // Whether the identifier is one of the user's added apps (exact comparison).
  bool isCustomMeetingApp(const std::string& bundleId) const;
  // Whether that added app is switched on for automatic recording.
  bool isEnabled(const std::string& bundleId) const;

 private:
  platform::UserDefaults& defaults_;
};

// "zoom, teams,,meet" -> {"zoom", "teams", "meet"}: split at ",", empty pieces dropped, spaces and
// tabs trimmed at both ends (a piece of spaces only stays as the empty text); case unchanged.
std::vector<std::string> parseEnabledMeetingApps(const std::string& raw);

}  // namespace murmory::ui
