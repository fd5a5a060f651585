#pragma once
// One object of ours served on the session bus under a well-known name, on a thread of its own. The
// handlers of `vtable` run on that thread with `userdata`. Without a session bus the service says
// once that it is unavailable and the caller carries on without it.
#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace murmory::app {

class SessionBusService {
 public:
  struct Object {
    const char* busName;
    const char* objectPath;
    const char* interfaceName;
    const sd_bus_vtable* vtable;
    void* userdata;
    std::string what;  // the feature, as the log names it: "Desktop search"
  };

  // `busAddress`: a bus to use instead of the user's session bus (tests).
  SessionBusService(Object object, std::optional<std::string> busAddress);
  ~SessionBusService();
  SessionBusService(const SessionBusService&) = delete;
  SessionBusService& operator=(const SessionBusService&) = delete;

  // Blocks until the object is served or cannot be; true while it is served.
  bool waitUntilReady();

  // Connects to `busAddress`, or to the user's session bus; a negative errno on failure.
  static int openBus(const std::optional<std::string>& busAddress, sd_bus** bus);

 private:
  void run();
  void settle(bool value);

  Object object_;
  std::optional<std::string> address_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable settled_;
  std::optional<bool> serving_;
  std::thread thread_;
};

}  // namespace murmory::app
