#include "App/Intents/SessionBusService.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "Platform/DesktopNotifications.h"
#include "Platform/Logger.h"

namespace murmory::app {

using platform::pub;

namespace {
const platform::Logger& logger() {
  static const platform::Logger log("Connect");
  return log;
}
}  // namespace

int SessionBusService::openBus(const std::optional<std::string>& busAddress, sd_bus** bus) {
  return platform::openSessionBus(busAddress, bus);
}

SessionBusService::SessionBusService(Object object, std::optional<std::string> busAddress)
    : object_(std::move(object)), address_(std::move(busAddress)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

SessionBusService::~SessionBusService() {
  stopping_ = true;
  std::uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SessionBusService::settle(bool value) {
  std::lock_guard lock(mutex_);
  serving_ = value;
  settled_.notify_all();
}

bool SessionBusService::waitUntilReady() {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [&] { return serving_.has_value(); });
  return *serving_;
}

void SessionBusService::run() {
  sd_bus* bus = nullptr;
  int r = openBus(address_, &bus);
  sd_bus_slot* slot = nullptr;
  if (r >= 0) r = sd_bus_add_object_vtable(bus, &slot, object_.objectPath, object_.interfaceName, object_.vtable, object_.userdata);
  if (r >= 0) r = sd_bus_request_name(bus, object_.busName, 0);
  if (r < 0) {
    logger().notice("{} is unavailable: no session bus ({})", pub(object_.what), pub(std::string(std::strerror(-r))));
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    settle(false);
    return;
  }
  settle(true);
  while (!stopping_.load()) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      logger().notice("{} stopped: session bus lost ({})", pub(object_.what), pub(std::string(std::strerror(-r))));
      break;
    }
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
}

}  // namespace murmory::app
