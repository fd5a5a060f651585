// The desktop calendar store as the meeting source, on a private session bus whose source registry
// and calendar factory run under a temporary HOME: an event written into the local calendar
// through the library reads back through the source; without a bus the source answers no access.
#include <gtest/gtest.h>
#include <libecal/libecal.h>
#include <unistd.h>

#include <fstream>

#include "App/Coordinator/EdsCalendarSource.h"
#include "App/RecordingFakes.h"
#include "support/Eventually.h"
#include "support/Process.h"
#include "support/ScopedEnv.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app::testing {
namespace {

// A session bus of its own that activates the calendar services from their installed files.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::filesystem::path& home) : home_(home) {
    auto config = home / "session.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << home.string()
                          << "</listen><servicedir>/usr/share/dbus-1/services</servicedir>"
                          << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                          << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string h = home.string();
    pid_ = murmory::testing::spawnProcess(
        {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"},
        {.environment = {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/config", "XDG_DATA_HOME=" + h + "/data",
                         "XDG_CACHE_HOME=" + h + "/cache", "XDG_RUNTIME_DIR=" + h},
         .unset = {"DBUS_SESSION_BUS_ADDRESS"},
         .output = home / "bus.log",
         .descriptors = {{fds[1], 3}}});
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    close(fds[0]);
  }
  // The services the bus started end with it; they are waited for, so that none writes into the
  // temporary HOME after it was removed.
  ~PrivateSessionBus() {
    murmory::testing::stopProcess(pid_);
    murmory::testing::eventually([&] { return servicesOf(home_).empty(); });
  }
  static std::vector<pid_t> servicesOf(const std::filesystem::path& home) {
    std::vector<pid_t> found;
    const std::string marker = "HOME=" + home.string();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) continue;
      std::ifstream environ(entry.path() / "environ", std::ios::binary);
      std::string variable;
      while (std::getline(environ, variable, '\0'))
        if (variable == marker) found.push_back(std::stoi(name));
    }
    return found;
  }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  std::string address_;
};

// An organizer or attendee line of an invitation: its address, display name and kind.
ICalProperty* invitee(ICalPropertyKind kind, const char* address, const char* name,
                      ICalParameterCutype cutype = I_CAL_CUTYPE_NONE) {
  ICalProperty* property = kind == I_CAL_ORGANIZER_PROPERTY ? i_cal_property_new_organizer(address)
                                                            : i_cal_property_new_attendee(address);
  if (name) i_cal_property_take_parameter(property, i_cal_parameter_new_cn(name));
  if (cutype != I_CAL_CUTYPE_NONE) i_cal_property_take_parameter(property, i_cal_parameter_new_cutype(cutype));
  return property;
}

TEST(EdsCalendarSourceTest, AnEventWrittenIntoTheLocalCalendarReadsBackWithItsPlatformAndPeople) {
  murmory::testing::TempFolder home{std::filesystem::temp_directory_path(), "murmory-eds-"};
  PrivateSessionBus bus(home.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  murmory::testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  murmory::testing::ScopedEnv homeEnv("HOME", home.path().string());
  murmory::testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  murmory::testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  murmory::testing::ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
  platform::mainContext().restart();
  // A closed bus connection must fail the test, not end the process.
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(connection);
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  GError* error = nullptr;
  ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &error);
  ASSERT_TRUE(registry) << (error ? error->message : "");
  ESource* local = e_source_registry_ref_builtin_calendar(registry);
  EClient* client = e_cal_client_connect_sync(local, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, 5, nullptr, &error);
  ASSERT_TRUE(client) << (error ? error->message : "");
  const auto start = ui::Clock::now() + std::chrono::minutes(2);
  ICalComponent* event = i_cal_component_new_vevent();
  i_cal_component_set_summary(event, "Design review");
  i_cal_component_set_location(event, "https://zoom.us/j/123456");
  ICalTime* dtstart = i_cal_time_new_from_timet_with_zone(ui::Clock::to_time_t(start), FALSE, i_cal_timezone_get_utc_timezone());
  ICalTime* dtend = i_cal_time_new_from_timet_with_zone(ui::Clock::to_time_t(start) + 1800, FALSE, i_cal_timezone_get_utc_timezone());
  i_cal_component_set_dtstart(event, dtstart);
  i_cal_component_set_dtend(event, dtend);
  i_cal_component_take_property(event, invitee(I_CAL_ORGANIZER_PROPERTY, "mailto:priya@example.com", "Priya Nair"));
  i_cal_component_take_property(event, invitee(I_CAL_ATTENDEE_PROPERTY, "MAILTO:dana@example.com", "Dana Whitfield"));
  i_cal_component_take_property(event, invitee(I_CAL_ATTENDEE_PROPERTY, "mailto:ops@example.com", nullptr));
  i_cal_component_take_property(event, invitee(I_CAL_ATTENDEE_PROPERTY, "mailto:room4@example.com", "Room 4", I_CAL_CUTYPE_ROOM));
  gchar* uid = nullptr;
  ASSERT_TRUE(e_cal_client_create_object_sync(E_CAL_CLIENT(client), event, E_CAL_OPERATION_FLAG_NONE, &uid, nullptr, &error))
      << (error ? error->message : "");
  g_free(uid);
  g_object_unref(dtstart);
  g_object_unref(dtend);
  g_object_unref(event);
  g_object_unref(client);
  g_object_unref(local);
  g_object_unref(registry);

  EdsCalendarSource source;
  bool access = false;
  std::vector<ui::CalendarMeeting> meetings;
  run([&]() -> asio::awaitable<void> {
    access = co_await source.hasAccess();
    meetings = co_await source.meetings(ui::Clock::now() - std::chrono::hours(1), ui::Clock::now() + std::chrono::hours(1));
  }, 30000ms);
  EXPECT_TRUE(access);
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_EQ(meetings[0].title, "Design review");
  EXPECT_EQ(meetings[0].platform, ai::MeetingPlatform::zoom);
  EXPECT_EQ(ui::Clock::to_time_t(meetings[0].start), ui::Clock::to_time_t(start));
  using Kind = ui::CalendarAttendee::Kind;
  EXPECT_EQ(meetings[0].organizer, (ui::CalendarAttendee{"Priya Nair", "priya@example.com", Kind::person}));
  EXPECT_EQ(meetings[0].attendees, (std::vector<ui::CalendarAttendee>{{"Dana Whitfield", "dana@example.com", Kind::person},
                                                                       {std::nullopt, "ops@example.com", Kind::person},
                                                                       {"Room 4", "room4@example.com", Kind::room}}));
  g_object_unref(connection);
}

TEST(EdsCalendarSourceTest, WithoutASessionBusThereIsNoAccessLoggedOnce) {
  murmory::testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  murmory::testing::LogCapture logs;
  platform::mainContext().restart();
  EdsCalendarSource source;
  bool first = true, second = true;
  run([&]() -> asio::awaitable<void> {
    first = co_await source.hasAccess();
    second = co_await source.hasAccess();
  });
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(logs.countStartingWith("Calendar", "Calendar not available"), 1u);
}

TEST(EdsCalendarSourceTest, MeetingLinksNameTheirPlatform) {
  EXPECT_EQ(EdsCalendarSource::platformOfLink("Join https://us02web.zoom.us/j/1"), ai::MeetingPlatform::zoom);
  EXPECT_EQ(EdsCalendarSource::platformOfLink("https://teams.microsoft.com/l/meetup-join/x"), ai::MeetingPlatform::teams);
  EXPECT_EQ(EdsCalendarSource::platformOfLink("meet.google.com/abc-defg-hij"), ai::MeetingPlatform::meet);
  EXPECT_EQ(EdsCalendarSource::platformOfLink("Room 4"), std::nullopt);
}

}  // namespace
}  // namespace murmory::app::testing
