#include "App/SystemEventHandler.h"

#include "Platform/Logger.h"

namespace murmory::app {

namespace {
const platform::Logger& log() {
  static const platform::Logger logger("SystemEventHandler");
  return logger;
}

SystemEvent fromLogin(platform::LoginSessionEvent event) {
  switch (event) {
    case platform::LoginSessionEvent::willSleep:
      return SystemEvent::willSleep;
    case platform::LoginSessionEvent::didWake:
      return SystemEvent::didWake;
    case platform::LoginSessionEvent::screenLocked:
      return SystemEvent::screenLocked;
    case platform::LoginSessionEvent::screenUnlocked:
      return SystemEvent::screenUnlocked;
  }
  return SystemEvent::didWake;
}
}  // namespace

SystemEventHandler::SystemEventHandler(asio::any_io_executor executor, bool watchSystem) {
  if (watchSystem) {
    // The monitor delivers on `executor`, the thread that owns this object.
    monitor_ = std::make_unique<platform::LoginSessionMonitor>(
        std::move(executor), [this](platform::LoginSessionEvent e) { deliver(fromLogin(e)); });
  }
  log().info("System event observers set up");
}

SystemEventHandler::~SystemEventHandler() {
  monitor_.reset();  // nothing is delivered after this
  if (stream_) stream_->close();
  stream_.reset();
  log().info("System event observers removed");
}

std::shared_ptr<SystemEventHandler::Stream> SystemEventHandler::eventStream() {
  if (stream_) stream_->close();
  stream_ = std::make_shared<Stream>();
  return stream_;
}

void SystemEventHandler::simulateWake() { deliver(SystemEvent::didWake); }

void SystemEventHandler::deliver(SystemEvent event) {
  if (stream_) stream_->send(event);
}

}  // namespace murmory::app
