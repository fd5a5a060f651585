#include "UI/CalendarEvents.h"

namespace murmory::ui {

asio::awaitable<bool> NoCalendarAccess::hasAccess() {
  if (!logged_) {
    logged_ = true;
    log_.info("No calendar store on this desktop; recordings are not linked to meetings");
  }
  co_return false;
}

std::optional<CalendarMeeting> CalendarLinking::byTime(const std::vector<CalendarMeeting>& meetings,
                                                       std::optional<ai::MeetingPlatform> appPlatform,
                                                       Clock::time_point now) {
  std::vector<const CalendarMeeting*> current;
  for (const auto& meeting : meetings)
    if (meeting.start - earlyStart <= now && now <= meeting.end) current.push_back(&meeting);
  if (current.size() == 1) return *current.front();
  if (current.empty() || !appPlatform) return std::nullopt;
  const CalendarMeeting* match = nullptr;
  for (const auto* meeting : current)
    if (meeting->platform == appPlatform) {
      if (match) return std::nullopt;
      match = meeting;
    }
  if (match) return *match;
  return std::nullopt;
}

}  // namespace murmory::ui
