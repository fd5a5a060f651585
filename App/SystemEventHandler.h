#pragma once
// Sleep, wake and screen-lock events as one stream for the application: the logind monitor's
// events, and a wake the application may simulate. One stream is fed at a time; asking for a new
// one ends the previous, and destroying the source ends the current one. Events before the first
// stream is asked for are dropped. Used from the main loop.
#include <memory>

#include "Platform/EventChannel.h"
#include "Platform/LoginSessionMonitor.h"

namespace murmory::app {

enum class SystemEvent { willSleep, didWake, screenLocked, screenUnlocked };

class SystemEventHandler {
 public:
  using Stream = platform::EventChannel<SystemEvent>;

  // Watches logind (when `watchSystem`; tests pass false and simulate).
  explicit SystemEventHandler(asio::any_io_executor executor, bool watchSystem = true);
  ~SystemEventHandler();
  SystemEventHandler(const SystemEventHandler&) = delete;
  SystemEventHandler& operator=(const SystemEventHandler&) = delete;

  std::shared_ptr<Stream> eventStream();
  void simulateWake();

 private:
  void deliver(SystemEvent event);

  std::shared_ptr<Stream> stream_;
  std::unique_ptr<platform::LoginSessionMonitor> monitor_;
};

}  // namespace murmory::app
