#include "App/UserNotices.h"

#include <systemd/sd-bus.h>

#include <cstdlib>

#include "Platform/Logger.h"

namespace murmory::app {

bool UserNotices::announce(const std::string& summary, const std::string& body) {
  static const platform::Logger log("App");
  bool shown = false;
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) >= 0) {
      sd_bus_message* request = nullptr;
      sd_bus_message* reply = nullptr;
      sd_bus_error error = SD_BUS_ERROR_NULL;
      int r = sd_bus_message_new_method_call(bus, &request, "org.freedesktop.Notifications",
                                             "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
      if (r >= 0) r = sd_bus_message_append(request, "susss", "Murmory", 0u, "", summary.c_str(), body.c_str());
      if (r >= 0) r = sd_bus_message_append(request, "as", 0);
      if (r >= 0) r = sd_bus_message_append(request, "a{sv}", 0);
      if (r >= 0) r = sd_bus_message_append(request, "i", -1);
      if (r >= 0) r = sd_bus_call(bus, request, 1'000'000, &error, &reply);
      shown = r >= 0;
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
      sd_bus_message_unref(request);
      sd_bus_flush_close_unref(bus);
    }
  }
  if (!shown) log.notice("Notice: {}: {}", platform::pub(summary), body);
  return shown;
}

}  // namespace murmory::app
