#include "Platform/LoginSessionMonitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Logger.h"

namespace murmory::platform {

namespace {

const Logger& log() {
  static const Logger logger("SystemEventHandler");
  return logger;
}

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

}  // namespace

struct LoginSessionMonitor::State {
  asio::any_io_executor executor;
  std::function<void(LoginSessionEvent)> deliver;
  // Held while delivering, so the destructor can promise that nothing is delivered after it.
  std::mutex deliveryMutex;
  bool alive = true;

  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::optional<bool> locked;  // bus thread only

  void post(LoginSessionEvent event) {
    asio::post(executor, [self = this, keep = keepAlive.lock(), event] {
      if (!keep) return;
      std::lock_guard lock(self->deliveryMutex);
      if (self->alive && self->deliver) self->deliver(event);
    });
  }
  std::weak_ptr<State> keepAlive;

  void lockedHintChanged(bool value) {
    if (locked && *locked == value) return;
    bool first = !locked;
    locked = value;
    // The value found at start is the session's state, not a change of it.
    if (first) return;
    value ? log().info("Screen locked") : log().info("Screen unlocked");
    post(value ? LoginSessionEvent::screenLocked : LoginSessionEvent::screenUnlocked);
  }

  void run();
};

namespace {

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* state = static_cast<LoginSessionMonitor::State*>(userdata);
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  sleeping ? log().info("System will sleep") : log().info("System did wake");
  state->post(sleeping ? LoginSessionEvent::willSleep : LoginSessionEvent::didWake);
  return 0;
}

struct SessionContext {
  LoginSessionMonitor::State* state;
  sd_bus* bus;
  std::string path;
};

std::optional<bool> readLockedHint(sd_bus* bus, const std::string& path) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int value = 0;
  int r = sd_bus_get_property_trivial(bus, kLogin, path.c_str(), kSession, "LockedHint", &error, 'b', &value);
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  return value != 0;
}

int onSessionPropertiesChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* context = static_cast<SessionContext*>(userdata);
  const char* interface = nullptr;
  if (sd_bus_message_read(message, "s", &interface) < 0 || interface == nullptr ||
      std::strcmp(interface, kSession) != 0) {
    return 0;
  }
  std::optional<bool> changed;
  bool invalidated = false;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0) return 0;
    if (name != nullptr && std::strcmp(name, "LockedHint") == 0) {
      int value = 0;
      if (sd_bus_message_read(message, "v", "b", &value) < 0) return 0;
      changed = value != 0;
    } else if (sd_bus_message_skip(message, "v") < 0) {
      return 0;
    }
    sd_bus_message_exit_container(message);
  }
  sd_bus_message_exit_container(message);
  if (sd_bus_message_enter_container(message, 'a', "s") > 0) {
    const char* name = nullptr;
    while (sd_bus_message_read(message, "s", &name) > 0) {
      if (name != nullptr && std::strcmp(name, "LockedHint") == 0) invalidated = true;
    }
    sd_bus_message_exit_container(message);
  }
  if (!changed && invalidated) changed = readLockedHint(context->bus, context->path);
  if (changed) context->state->lockedHintChanged(*changed);
  return 0;
}

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotDeleter {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

}  // namespace

void LoginSessionMonitor::State::run() {
  sd_bus* raw = nullptr;
  if (int r = sd_bus_open_system(&raw); r < 0) {
    log().notice("No system bus ({}): sleep, wake and lock events are not watched", pub(std::strerror(-r)));
    return;
  }
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);

  sd_bus_slot* rawSlot = nullptr;
  if (int r = sd_bus_match_signal(bus.get(), &rawSlot, kLogin, kManagerPath, kManager, "PrepareForSleep",
                                  onPrepareForSleep, this);
      r < 0) {
    log().notice("Can't watch logind ({}): sleep, wake and lock events are not watched", pub(std::strerror(-r)));
    return;
  }
  std::unique_ptr<sd_bus_slot, SlotDeleter> sleepSlot(rawSlot);

  SessionContext session{this, bus.get(), {}};
  std::unique_ptr<sd_bus_slot, SlotDeleter> sessionSlot;
  {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), kLogin, kManagerPath, kManager, "GetSessionByPID", &error, &reply, "u",
                               static_cast<uint32_t>(::getpid()));
    const char* path = nullptr;
    if (r >= 0 && sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) session.path = path;
    if (session.path.empty()) {
      log().notice("No login session for this process ({}): screen lock is not watched",
                   pub(error.message != nullptr ? error.message : std::strerror(r < 0 ? -r : EINVAL)));
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  if (!session.path.empty()) {
    rawSlot = nullptr;
    if (sd_bus_match_signal(bus.get(), &rawSlot, kLogin, session.path.c_str(), "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", onSessionPropertiesChanged, &session) >= 0) {
      sessionSlot.reset(rawSlot);
      // The value at start; changes from here on are events.
      if (auto value = readLockedHint(bus.get(), session.path)) lockedHintChanged(*value);
    }
  }

  while (!stopping.load()) {
    int r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) {
      log().notice("System bus connection lost ({}): sleep, wake and lock events are no longer watched",
                   pub(std::strerror(-r)));
      return;
    }
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0},
                     {wakeFd, POLLIN, 0}};
    uint64_t timeoutUs = 0;
    int timeoutMs = -1;
    if (sd_bus_get_timeout(bus.get(), &timeoutUs) > 0 && timeoutUs != UINT64_MAX) {
      // sd-bus answers an absolute CLOCK_MONOTONIC time.
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
      timeoutMs = timeoutUs <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((timeoutUs - nowUs + 999) / 1000, 60000));
    }
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
  }
}

LoginSessionMonitor::LoginSessionMonitor(asio::any_io_executor executor,
                                         std::function<void(LoginSessionEvent)> deliver)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->deliver = std::move(deliver);
  state_->keepAlive = state_;
  state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Owned by this object and joined by its destructor.
  thread_ = std::thread([state = state_] { state->run(); });
}

LoginSessionMonitor::~LoginSessionMonitor() {
  state_->stopping = true;
  uint64_t one = 1;
  if (state_->wakeFd >= 0) [[maybe_unused]] auto n = ::write(state_->wakeFd, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(state_->deliveryMutex);
    state_->alive = false;
  }
  if (state_->wakeFd >= 0) ::close(state_->wakeFd);
}

}  // namespace murmory::platform
