#pragma once
// A recording's meeting: its roster, its calendar event and its platform and audio lead time. The
// sidecar file mirrors the roster and the calendar event. Defined apart from DatabaseManager (which
// names them under the same names) so that code using only the records need not include the
// manager.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TimeUtil.h"

namespace murmory::db {

using Date = platform::Date;

// Meeting roster (stored per recording; mirrored in the sidecar).
struct MeetingParticipantRow {
  std::string name;
  std::string role;
  bool isSelf = false;
  bool isPhone = false;
  double firstSeen = 0;
  double lastSeen = 0;
  bool operator==(const MeetingParticipantRow&) const = default;
};

struct MeetingRosterEventRow {
  double time = 0;
  std::string kind;
  std::string name;
  bool operator==(const MeetingRosterEventRow&) const = default;
};

struct MeetingSpeakingIntervalRow {
  std::string name;
  double start = 0;
  double end = 0;
  bool operator==(const MeetingSpeakingIntervalRow&) const = default;
};

struct MeetingRosterRecord {
  using Participant = MeetingParticipantRow;
  using Event = MeetingRosterEventRow;
  using SpeakingInterval = MeetingSpeakingIntervalRow;

  std::string platform;
  std::string source;
  double coverage = 0;
  std::vector<MeetingParticipantRow> participants;
  std::vector<MeetingRosterEventRow> events;
  std::vector<MeetingSpeakingIntervalRow> speakingIntervals;
  bool operator==(const MeetingRosterRecord&) const = default;
};

// Calendar link (one per recording; mirrored in the sidecar).
enum class CalendarEventLinkKind { join, time };

struct RecordingCalendarEvent {
  std::string calendarItemID;
  std::optional<std::string> externalID;
  Date occurrenceStart;
  std::string title;
  std::optional<std::string> notesExcerpt;
  std::string attendeesJSON;
  std::optional<std::string> organizer;
  bool organizerIsCurrentUser = false;
  std::string platform;
  CalendarEventLinkKind linkedBy = CalendarEventLinkKind::join;
  Date createdAt;
  bool operator==(const RecordingCalendarEvent&) const = default;
};

struct RecordingMeetingInfo {
  std::optional<std::string> meetingPlatform;
  std::optional<double> audioLeadTime;
  bool operator==(const RecordingMeetingInfo&) const = default;
};

}  // namespace murmory::db
