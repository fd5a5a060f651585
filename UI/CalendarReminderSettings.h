#pragma once
// The calendar reminders' own settings: whether meetings are reminded of at all, and how long
// before their start. Read afresh on every use.
#include <cstdint>

#include "Platform/UserDefaults.h"

namespace murmory::ui {

struct CalendarReminderSettings {
  static constexpr const char* enabledKey = "calendarReminders.enabled";
  static constexpr const char* minutesBeforeKey = "calendarReminders.minutesBefore";
  static constexpr std::int64_t maximumMinutesBefore = 30;

  bool enabled = true;
  std::int64_t minutesBefore = 1;

  static CalendarReminderSettings defaults() { return {}; }
  // A lead time outside 0 to 30 minutes reads as the default.
  static CalendarReminderSettings load(const platform::UserDefaults& defaults) {
    CalendarReminderSettings settings;
    settings.enabled = defaults.boolean(enabledKey, settings.enabled);
    const std::int64_t minutes = defaults.integer(minutesBeforeKey, settings.minutesBefore);
    if (minutes >= 0 && minutes <= maximumMinutesBefore) settings.minutesBefore = minutes;
    return settings;
  }
};

}  // namespace murmory::ui
