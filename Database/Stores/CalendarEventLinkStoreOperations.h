#pragma once
// The calendar event linked to a recording. DatabaseManager's part for them: the manager derives
// from this class, and its operations are safe from any thread as the manager's are. A caller
// includes Database/CalendarEventLinkStore.h, which brings the manager and the records these
// operations read and write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class CalendarEventLinkStore : public virtual DatabaseCore {
 public:
  using CalendarEventLinkKind = db::CalendarEventLinkKind;
  static std::string_view rawValue(CalendarEventLinkKind kind);
  static std::optional<CalendarEventLinkKind> calendarEventLinkKind(std::string_view rawValue);
  using RecordingCalendarEvent = db::RecordingCalendarEvent;
  static constexpr std::size_t maxCalendarNotesLength = 1000;  // user-perceived characters

  // False (nothing written) when the recording is gone.
  bool saveRecordingCalendarEvent(std::int64_t recordingId, const RecordingCalendarEvent& event, bool syncSidecar);
  std::optional<RecordingCalendarEvent> recordingCalendarEvent(std::int64_t recordingId);
  void deleteRecordingCalendarEvent(std::int64_t recordingId, bool syncSidecar);

 protected:
  CalendarEventLinkStore() = default;
};

}  // namespace murmory::db
