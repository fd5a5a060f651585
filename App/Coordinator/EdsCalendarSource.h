#pragma once
// The desktop's calendar store (Evolution Data Server: what GNOME Calendar, Evolution and online
// accounts feed) as the calendar bridge's meeting source: events of the enabled calendars with
// recurrences expanded, their organizer and attendees, and the platform of their meeting link.
// The gate answers no, logged once, without a session bus, without the source registry within 2 s
// or without an enabled calendar. Blocking library calls run on the worker pool.
#include <memory>
#include <mutex>

#include "Platform/Logger.h"
#include "UI/CalendarEvents.h"

namespace murmory::app {

class EdsCalendarSource : public ui::CalendarEventSource {
 public:
  EdsCalendarSource();
  ~EdsCalendarSource() override;
  asio::awaitable<bool> hasAccess() override;
  asio::awaitable<std::vector<ui::CalendarMeeting>> meetings(ui::Clock::time_point from, ui::Clock::time_point to) override;

  // The platform a meeting link in `text` names (zoom.us, teams.microsoft.com, meet.google.com).
  static std::optional<ai::MeetingPlatform> platformOfLink(const std::string& text);

 private:
  struct State;
  std::shared_ptr<State> state_;
  const platform::Logger log_{"Calendar"};
};

}  // namespace murmory::app
