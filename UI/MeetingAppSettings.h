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
    return !waitsForTheUser(defaults) && defaults.boolean(key, resolvedDefault());
  }
  // Whether automatic recording waits because what the user chose can't be told: a damage that
  // lost settings, a file that can't be read, a value under the key that reads as no switch
  // ("False", 0.0), or, with none stored, a key one edit from it ("autoRecordEnable").
  static bool waitsForTheUser(const platform::UserDefaults& defaults) {
    const auto damage = defaults.unansweredDamage();
    if ((damage && damage->lostSomething()) || defaults.unreadable()) return true;
    if (!defaults.contains(key)) return !mistypings(defaults).empty();
    return defaults.boolean(key, true) != defaults.boolean(key, false);
  }
  // Keys of the file one edit from this one (a letter added, taken out, changed or two swapped).
  static std::vector<std::string> mistypings(const platform::UserDefaults& defaults) {
    std::vector<std::string> found;
    for (const auto& stored : defaults.keys())
      if (platform::UserDefaults::oneEditApart(stored, key)) found.push_back(stored);
    return found;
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
