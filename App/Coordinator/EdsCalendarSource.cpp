#include "App/Coordinator/EdsCalendarSource.h"

#include <libecal/libecal.h>

#include <cstdlib>
#include <thread>

#include "Platform/Concurrency.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

struct EdsCalendarSource::State {
  std::mutex mutex;
  ESourceRegistry* registry = nullptr;  // owned once connected
  bool refusalLogged = false;
  ~State() {
    if (registry) g_object_unref(registry);
  }
};

namespace {

std::string text(const char* value) { return value ? value : ""; }

ui::Clock::time_point toTimePoint(ICalTime* time) {
  ICalTimezone* zone = i_cal_time_get_timezone(time);
  if (!zone) zone = i_cal_timezone_get_utc_timezone();
  return ui::Clock::from_time_t(i_cal_time_as_timet_with_zone(time, zone));
}

// An address as the calendar writes it ("mailto:a@b", any case), without its scheme.
std::optional<std::string> address(const char* value) {
  std::string found = text(value);
  if (found.size() >= 7 && g_ascii_strncasecmp(found.c_str(), "mailto:", 7) == 0) found.erase(0, 7);
  if (found.empty()) return std::nullopt;
  return found;
}

std::optional<std::string> nonEmpty(const char* value) {
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

ui::CalendarAttendee::Kind kindOf(ICalParameterCutype cutype) {
  switch (cutype) {
    case I_CAL_CUTYPE_GROUP: return ui::CalendarAttendee::Kind::group;
    case I_CAL_CUTYPE_ROOM: return ui::CalendarAttendee::Kind::room;
    case I_CAL_CUTYPE_RESOURCE: return ui::CalendarAttendee::Kind::resource;
    case I_CAL_CUTYPE_UNKNOWN:
    case I_CAL_CUTYPE_X: return ui::CalendarAttendee::Kind::unknown;
    default: return ui::CalendarAttendee::Kind::person;  // an unstated type means an individual
  }
}

// The organizer and the attendees the invitation lists, as names and addresses.
void readPeople(ICalComponent* component, ui::CalendarMeeting& meeting) {
  ECalComponent* event = e_cal_component_new_from_icalcomponent(i_cal_component_clone(component));
  if (!event) return;
  if (ECalComponentOrganizer* organizer = e_cal_component_get_organizer(event)) {
    ui::CalendarAttendee person{nonEmpty(e_cal_component_organizer_get_cn(organizer)),
                                address(e_cal_component_organizer_get_value(organizer)),
                                ui::CalendarAttendee::Kind::person};
    if (person.name || person.email) meeting.organizer = std::move(person);
    e_cal_component_organizer_free(organizer);
  }
  GSList* attendees = e_cal_component_get_attendees(event);
  for (GSList* item = attendees; item; item = item->next) {
    auto* attendee = static_cast<ECalComponentAttendee*>(item->data);
    ui::CalendarAttendee person{nonEmpty(e_cal_component_attendee_get_cn(attendee)),
                                address(e_cal_component_attendee_get_value(attendee)),
                                kindOf(e_cal_component_attendee_get_cutype(attendee))};
    if (person.name || person.email) meeting.attendees.push_back(std::move(person));
  }
  g_slist_free_full(attendees, e_cal_component_attendee_free);
  g_object_unref(event);
}

struct Collected {
  std::vector<ui::CalendarMeeting> meetings;
};

gboolean collectInstance(ICalComponent* component, ICalTime* start, ICalTime* end, gpointer data, GCancellable*,
                         GError**) {
  auto* collected = static_cast<Collected*>(data);
  ui::CalendarMeeting meeting;
  const std::string uid = text(i_cal_component_get_uid(component));
  meeting.start = toTimePoint(start);
  meeting.end = toTimePoint(end);
  meeting.id = uid + "@" + std::to_string(ui::Clock::to_time_t(meeting.start));
  meeting.title = text(i_cal_component_get_summary(component));
  std::string links = text(i_cal_component_get_location(component)) + " " +
                      text(i_cal_component_get_description(component));
  if (ICalProperty* url = i_cal_component_get_first_property(component, I_CAL_URL_PROPERTY)) {
    links += " " + text(i_cal_property_get_url(url));
    g_object_unref(url);
  }
  meeting.platform = EdsCalendarSource::platformOfLink(links);
  readPeople(component, meeting);
  collected->meetings.push_back(std::move(meeting));
  return TRUE;
}

}  // namespace

EdsCalendarSource::EdsCalendarSource() : state_(std::make_shared<State>()) {}
EdsCalendarSource::~EdsCalendarSource() = default;

std::optional<ai::MeetingPlatform> EdsCalendarSource::platformOfLink(const std::string& text) {
  if (text.find("zoom.us") != std::string::npos) return ai::MeetingPlatform::zoom;
  if (text.find("teams.microsoft.com") != std::string::npos) return ai::MeetingPlatform::teams;
  if (text.find("meet.google.com") != std::string::npos) return ai::MeetingPlatform::meet;
  return std::nullopt;
}

asio::awaitable<bool> EdsCalendarSource::hasAccess() {
  auto state = state_;
  // The registry connection may hang on a broken bus: bounded, and abandoned on a time-out.
  auto connect = [state](std::stop_token stop) -> std::string {
    {
      std::lock_guard lock(state->mutex);
      if (state->registry) {
        GList* calendars = e_source_registry_list_enabled(state->registry, E_SOURCE_EXTENSION_CALENDAR);
        const bool any = calendars != nullptr;
        g_list_free_full(calendars, g_object_unref);
        return any ? "" : "no enabled calendar";
      }
    }
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return "no session bus";
    GCancellable* cancellable = g_cancellable_new();
    std::stop_callback onStop(stop, [cancellable] { g_cancellable_cancel(cancellable); });
    GError* error = nullptr;
    ESourceRegistry* registry = e_source_registry_new_sync(cancellable, &error);
    g_object_unref(cancellable);
    if (!registry) {
      std::string reason = error ? error->message : "no source registry";
      if (error) g_error_free(error);
      return reason;
    }
    GList* calendars = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
    const bool any = calendars != nullptr;
    g_list_free_full(calendars, g_object_unref);
    std::lock_guard lock(state->mutex);
    if (state->registry) g_object_unref(state->registry);
    state->registry = registry;
    return any ? "" : "no enabled calendar";
  };
  std::string refusal;
  try {
    refusal = co_await platform::offloadWithDeadline(std::chrono::seconds(2), std::move(connect));
  } catch (const platform::ConcurrencyError&) {
    refusal = "the source registry did not answer within 2 s";
  }
  if (refusal.empty()) co_return true;
  std::lock_guard lock(state->mutex);
  if (!state->refusalLogged) {
    state->refusalLogged = true;
    log_.info("Calendar not available: {}", platform::pub(refusal));
  }
  co_return false;
}

asio::awaitable<std::vector<ui::CalendarMeeting>> EdsCalendarSource::meetings(ui::Clock::time_point from,
                                                                              ui::Clock::time_point to) {
  auto state = state_;
  const time_t start = ui::Clock::to_time_t(from);
  const time_t end = ui::Clock::to_time_t(to);
  auto read = [state, start, end] {
    Collected collected;
    ESourceRegistry* registry = nullptr;
    {
      std::lock_guard lock(state->mutex);
      if (state->registry) registry = static_cast<ESourceRegistry*>(g_object_ref(state->registry));
    }
    if (!registry) return collected.meetings;
    GList* calendars = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
    for (GList* item = calendars; item; item = item->next) {
      GError* error = nullptr;
      // A wait of at least 1 s: 0 can hang on a calendar that is still opening.
      EClient* client = e_cal_client_connect_sync(E_SOURCE(item->data), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, 1, nullptr, &error);
      if (!client) {
        if (error) g_error_free(error);
        continue;
      }
      e_cal_client_generate_instances_sync(E_CAL_CLIENT(client), start, end, nullptr, collectInstance, &collected);
      g_object_unref(client);
    }
    g_list_free_full(calendars, g_object_unref);
    g_object_unref(registry);
    std::sort(collected.meetings.begin(), collected.meetings.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    return collected.meetings;
  };
  co_return co_await platform::offload(std::move(read));
}

}  // namespace murmory::app
