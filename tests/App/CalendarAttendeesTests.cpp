// The people of a calendar meeting: kept with the recording's linked event as the stored attendee
// list and organizer, read back through the same reader the recording's details use, and turned
// into the names the transcription expects to hear.
#include <gtest/gtest.h>

#include "UI/CalendarLinkCandidate.h"

namespace murmory::app::testing {
namespace {

using ui::CalendarAttendee;
using Kind = ui::CalendarAttendee::Kind;

CalendarAttendee person(std::optional<std::string> name, std::optional<std::string> email, Kind kind = Kind::person) {
  return {std::move(name), std::move(email), kind};
}

TEST(CalendarAttendeesTest, AMeetingsPeopleAreStoredWithItsEventAndReadBackWithoutRoomsOrGroups) {
  ui::CalendarMeeting meeting;
  meeting.id = "standup@1700000000";
  meeting.title = "Standup";
  meeting.organizer = person("Priya Nair", "priya@example.com");
  meeting.attendees = {person("Dana Whitfield", "dana@example.com"), person(std::nullopt, "ops@example.com"),
                       person("Room 4", "room4@example.com", Kind::room), person("Tomás Ortega", std::nullopt, Kind::unknown),
                       person("Platform team", "platform@example.com", Kind::group)};
  auto event = ui::recordingEvent(meeting, db::CalendarEventLinkKind::join, platform::Date{});

  EXPECT_EQ(event.organizer, std::optional<std::string>("Priya Nair"));
  EXPECT_EQ(ui::attendees(event), (std::vector<CalendarAttendee>{person("Dana Whitfield", "dana@example.com"),
                                                                  person(std::nullopt, "ops@example.com"),
                                                                  person("Tomás Ortega", std::nullopt)}));
  // A meeting without people stores the empty list, as rows written before always held.
  EXPECT_EQ(ui::recordingEvent(ui::CalendarMeeting{}, db::CalendarEventLinkKind::time, platform::Date{}).attendeesJSON, "[]");
  // An organizer known only by address is stored as that address and read back as one.
  meeting.organizer = person(std::nullopt, "priya@example.com");
  event = ui::recordingEvent(meeting, db::CalendarEventLinkKind::join, platform::Date{});
  EXPECT_EQ(event.organizer, std::optional<std::string>("priya@example.com"));
  EXPECT_EQ(ui::organizerAttendee(event), person(std::nullopt, "priya@example.com"));
}

TEST(CalendarAttendeesTest, TheStoredOrganizerReadsAsAnAddressOnlyWhenItLooksLikeOne) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<CalendarAttendee> read;
  };
  const std::vector<Case> cases = {
      {"Priya Nair", person("Priya Nair", std::nullopt)},
      {"priya@example.com", person(std::nullopt, "priya@example.com")},
      {"Priya Nair @ Example", person("Priya Nair @ Example", std::nullopt)},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    db::RecordingCalendarEvent event;
    event.organizer = c.stored;
    EXPECT_EQ(ui::organizerAttendee(event), c.read) << c.stored.value_or("(none)");
  }
}

TEST(CalendarAttendeesTest, HintsNameTheOrganizerThenThePeopleWithoutTheUserAddressesRoomsOrRepeats) {
  struct Case {
    const char* what;
    std::vector<CalendarAttendee> attendees;
    std::optional<CalendarAttendee> organizer;
    std::vector<std::string> userNames;
    std::vector<std::string> hints;
  };
  const std::vector<Case> cases = {
      {"organizer first, then attendees in order; the organizer listed again counts once",
       {person("Dana Whitfield", "dana@example.com"), person("priya nair", "priya@example.com")},
       person("Priya Nair", "priya@example.com"), {}, {"Priya Nair", "Dana Whitfield"}},
      {"the user, by any of their names and ignoring case, is no hint",
       {person("DANA WHITFIELD", std::nullopt), person("Tomás Ortega", std::nullopt, Kind::unknown)},
       std::nullopt, {"Dana Whitfield", "Dana"}, {"Tomás Ortega"}},
      {"an address, a blank name, a room, a resource and a group give none",
       {person(std::nullopt, "ops@example.com"), person("  ", "x@example.com"), person("Room 4", std::nullopt, Kind::room),
        person("Projector", std::nullopt, Kind::resource), person("Platform team", std::nullopt, Kind::group),
        person(" Lee Chen ", std::nullopt)},
       person(std::nullopt, "priya@example.com"), {}, {"Lee Chen"}},
      {"no people, no hints", {}, std::nullopt, {"Dana"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ui::CalendarAttendeeHints::names(c.attendees, c.organizer, c.userNames), c.hints) << c.what;

  // An unreadable stored list costs its attendees, not the organizer.
  db::RecordingCalendarEvent event;
  event.attendeesJSON = "not a list";
  event.organizer = "Priya Nair";
  EXPECT_EQ(ui::CalendarAttendeeHints::names(ui::attendees(event), ui::organizerAttendee(event), {}),
            (std::vector<std::string>{"Priya Nair"}));
}

}  // namespace
}  // namespace murmory::app::testing
