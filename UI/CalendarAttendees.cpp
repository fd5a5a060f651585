#include "UI/CalendarAttendees.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Intelligence/Connect/ConnectQueryService.h"
#include "Platform/Unicode.h"

namespace murmory::ui {

namespace {

const char* rawValue(CalendarAttendee::Kind kind) {
  switch (kind) {
    case CalendarAttendee::Kind::unknown: return "unknown";
    case CalendarAttendee::Kind::person: return "person";
    case CalendarAttendee::Kind::group: return "group";
    case CalendarAttendee::Kind::room: return "room";
    case CalendarAttendee::Kind::resource: return "resource";
  }
  return "unknown";
}

}  // namespace

std::string attendeesJSON(const std::vector<CalendarAttendee>& attendees) {
  auto list = nlohmann::json::array();
  for (const auto& attendee : attendees) {
    auto object = nlohmann::json::object();
    if (attendee.name) object["name"] = *attendee.name;
    if (attendee.email) object["email"] = *attendee.email;
    object["kind"] = rawValue(attendee.kind);
    list.push_back(std::move(object));
  }
  return list.dump();
}

std::optional<std::string> storedOrganizer(const std::optional<CalendarAttendee>& organizer) {
  if (!organizer) return std::nullopt;
  if (organizer->name && !organizer->name->empty()) return organizer->name;
  if (organizer->email && !organizer->email->empty()) return organizer->email;
  return std::nullopt;
}

std::vector<CalendarAttendee> attendees(const db::RecordingCalendarEvent& event) {
  // The one reader of stored lists, shared with what the recording's details show.
  std::vector<CalendarAttendee> out;
  for (auto& read : ai::ConnectQueryService::attendees(event.attendeesJSON))
    out.push_back({std::move(read.name), std::move(read.email), CalendarAttendee::Kind::person});
  return out;
}

std::optional<CalendarAttendee> organizerAttendee(const db::RecordingCalendarEvent& event) {
  if (!event.organizer) return std::nullopt;
  const std::string text = platform::unicode::trim(*event.organizer);
  if (text.empty()) return std::nullopt;
  const bool address = text.find('@') != std::string::npos && text.find(' ') == std::string::npos;
  if (address) return CalendarAttendee{std::nullopt, text, CalendarAttendee::Kind::person};
  return CalendarAttendee{text, std::nullopt, CalendarAttendee::Kind::person};
}

std::vector<std::string> CalendarAttendeeHints::names(const std::vector<CalendarAttendee>& attendees,
                                                      const std::optional<CalendarAttendee>& organizer,
                                                      const std::vector<std::string>& userNames) {
  std::vector<std::string> names;
  std::vector<std::string> seen;
  for (const auto& name : userNames) seen.push_back(platform::unicode::foldCase(platform::unicode::trim(name)));
  auto add = [&](const CalendarAttendee& attendee) {
    if (!attendee.name) return;
    if (attendee.kind != CalendarAttendee::Kind::person && attendee.kind != CalendarAttendee::Kind::unknown) return;
    std::string name = platform::unicode::trim(*attendee.name);
    std::string key = platform::unicode::foldCase(name);
    if (key.empty() || std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    seen.push_back(std::move(key));
    names.push_back(std::move(name));
  };
  if (organizer) add(*organizer);
  for (const auto& attendee : attendees) add(attendee);
  return names;
}

}  // namespace murmory::ui
