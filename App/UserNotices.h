#pragma once
// Short notices for the user: a desktop notification (org.freedesktop.Notifications) when a session
// bus answers, otherwise a log line. Never blocks for long: the bus call has a one-second limit.
// Thread-safe.
#include <string>

namespace murmory::app {

class UserNotices {
 public:
  // True when the notice reached the desktop.
  static bool announce(const std::string& summary, const std::string& body);
};

}  // namespace murmory::app
