#pragma once
// Where calendar meetings come from, and the rule that links a starting recording to one by time.
// The source's gate answers no (logged once) when the desktop's calendar store cannot be reached;
// the recording side then runs without meetings.
#include <asio.hpp>

#include <optional>
#include <vector>

#include "Intelligence/MeetingRoster/MeetingPlatform.h"
#include "Platform/Logger.h"
#include "UI/JoinRecording.h"

namespace murmory::ui {

class CalendarEventSource {
 public:
  virtual ~CalendarEventSource() = default;
  // Whether meetings may be read now.
  virtual asio::awaitable<bool> hasAccess() = 0;
  // The meetings overlapping [from, to), recurrences expanded, in start order.
  virtual asio::awaitable<std::vector<CalendarMeeting>> meetings(Clock::time_point from, Clock::time_point to) = 0;
};

// No calendar store on this desktop: no access, no meetings.
class NoCalendarAccess : public CalendarEventSource {
 public:
  asio::awaitable<bool> hasAccess() override;
  asio::awaitable<std::vector<CalendarMeeting>> meetings(Clock::time_point, Clock::time_point) override {
    co_return std::vector<CalendarMeeting>{};
  }

 private:
  const platform::Logger log_{"Calendar"};
  bool logged_ = false;
};

struct CalendarLinking {
  // How long before its start a meeting counts as the one a recording belongs to.
  static constexpr std::chrono::minutes earlyStart{5};
  // The meeting whose span from earlyStart before its start to its end contains `now`; among
  // several, the one on the recording app's platform; none while still ambiguous.
  static std::optional<CalendarMeeting> byTime(const std::vector<CalendarMeeting>& meetings,
                                               std::optional<ai::MeetingPlatform> appPlatform, Clock::time_point now);
};

}  // namespace murmory::ui
