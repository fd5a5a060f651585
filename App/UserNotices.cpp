#include "App/UserNotices.h"

#include "Platform/DesktopNotifications.h"

namespace murmory::app {

bool UserNotices::announce(const std::string& summary, const std::string& body) {
  return platform::showNoticeOnce(summary, body);
}

}  // namespace murmory::app
