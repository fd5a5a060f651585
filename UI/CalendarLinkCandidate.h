#pragma once
// The calendar event a starting recording is linked to, and how it was found.
#include <optional>
#include <string>

#include "Database/MeetingRecords.h"
#include "UI/JoinRecording.h"

namespace murmory::ui {

struct CalendarLinkCandidate {
  CalendarMeeting meeting;
  db::CalendarEventLinkKind linkKind = db::CalendarEventLinkKind::time;
  std::optional<std::string> intentID;  // the join intent it came from
  bool operator==(const CalendarLinkCandidate&) const = default;
};

// The event stored with a recording for `meeting`, linked by `linkedBy` at `createdAt`.
db::RecordingCalendarEvent recordingEvent(const CalendarMeeting& meeting, db::CalendarEventLinkKind linkedBy,
                                          platform::Date createdAt);

}  // namespace murmory::ui
