#include "UI/CalendarLinkCandidate.h"

namespace murmory::ui {

db::RecordingCalendarEvent recordingEvent(const CalendarMeeting& meeting, db::CalendarEventLinkKind linkedBy,
                                          platform::Date createdAt) {
  db::RecordingCalendarEvent event;
  event.calendarItemID = meeting.id;
  event.occurrenceStart = meeting.start;
  event.title = meeting.title;
  event.attendeesJSON = attendeesJSON(meeting.attendees);
  event.organizer = storedOrganizer(meeting.organizer);
  if (meeting.platform) event.platform = std::string(ai::rawValue(*meeting.platform));
  event.linkedBy = linkedBy;
  event.createdAt = createdAt;
  return event;
}

}  // namespace murmory::ui
