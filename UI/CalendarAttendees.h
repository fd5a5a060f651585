#pragma once
// The people of a calendar meeting (its organizer and attendees), how they are kept with a
// recording's linked event, and the names they give the transcription as hints of who may speak.
// Names and addresses are personal: callers log counts, never the values.
#include <optional>
#include <string>
#include <vector>

#include "Database/MeetingRecords.h"

namespace murmory::ui {

struct CalendarAttendee {
  // What the invitation says the attendee is; only people (and the unstated) are speakers.
  enum class Kind { unknown, person, group, room, resource };
  std::optional<std::string> name;
  std::optional<std::string> email;  // the address without "mailto:"
  Kind kind = Kind::person;
  bool operator==(const CalendarAttendee&) const = default;
};

// The stored attendee list: a JSON array of objects with "name" and "email" (each only when
// known) and "kind" ("unknown", "person", "group", "room" or "resource").
std::string attendeesJSON(const std::vector<CalendarAttendee>& attendees);
// The stored organizer: its name, else its address; none when neither is known.
std::optional<std::string> storedOrganizer(const std::optional<CalendarAttendee>& organizer);

// The people of a stored event's attendee list, in order (rooms, resources and groups left out;
// an unreadable list gives none).
std::vector<CalendarAttendee> attendees(const db::RecordingCalendarEvent& event);
// The stored organizer as an attendee: an address when it reads as one, else a name.
std::optional<CalendarAttendee> organizerAttendee(const db::RecordingCalendarEvent& event);

struct CalendarAttendeeHints {
  // The names of the people expected in the meeting: the organizer first, then the attendees in
  // order; those without a name, the user (any of `userNames`, ignoring case) and repeats are left
  // out. An address is not what anyone is called in a meeting, so it gives no hint.
  static std::vector<std::string> names(const std::vector<CalendarAttendee>& attendees,
                                        const std::optional<CalendarAttendee>& organizer,
                                        const std::vector<std::string>& userNames);
};

}  // namespace murmory::ui
