#pragma once
// A desktop notification server for tests, on a private session bus (support/SessionBus.h): it owns
// org.freedesktop.Notifications, keeps every notice it is given, and plays the user by sending
// ActionInvoked and NotificationClosed for a notice. `forgeAction` sends the same signal from
// another connection, as any program on the bus could. It answers GetCapabilities with the
// capabilities a test gives it (none at first), and can hold its answer to Notify until released.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DesktopNotifications.h"
#include "support/SessionBus.h"
#include "support/TempFolder.h"

namespace murmory::testing {

class FakeNotificationServer {
 public:
  struct Shown {
    std::uint32_t id = 0;
    std::string summary;
    std::string body;
    std::vector<std::pair<std::string, std::string>> actions;  // key, label
    bool resident = false;
    bool closed = false;  // by CloseNotification, or by the user through closeByUser
  };

  explicit FakeNotificationServer(std::string address) : address_(std::move(address)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (platform::openSessionBus(address_, &bus_) < 0) return;
    if (sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 vtable(), this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0) {
      return;
    }
    ready_ = true;
    thread_ = std::thread([this] { run(); });
  }
  ~FakeNotificationServer() {
    releaseNotices();
    stopping_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
    ::close(wakeFd_);
  }
  bool ready() const { return ready_; }

  // What GetCapabilities answers from now on ("body-markup", ...).
  void setCapabilities(std::vector<std::string> capabilities) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(capabilities);
  }
  // Notify calls wait inside the server until release(); waitingNotices() counts those waiting.
  void holdNotices() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void releaseNotices() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    held_.notify_all();
  }
  int waitingNotices() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    std::vector<Shown> all;
    for (const auto& [id, notice] : notices_) all.push_back(notice);
    return all;
  }
  // The newest notice whose summary is `summary`.
  std::optional<Shown> latest(const std::string& summary) const {
    std::lock_guard lock(mutex_);
    std::optional<Shown> found;
    for (const auto& [id, notice] : notices_)
      if (notice.summary == summary) found = notice;
    return found;
  }

  // The user pressed `key` on notice `id`: ActionInvoked, then (unless resident) NotificationClosed.
  void pressAction(std::uint32_t id, const std::string& key) {
    // The bus before the notices, as the handlers running inside sd_bus_process take them.
    std::lock_guard busLock(busMutex_);
    bool resident = false;
    {
      std::lock_guard lock(mutex_);
      auto it = notices_.find(id);
      resident = it != notices_.end() && it->second.resident;
      if (it != notices_.end() && !resident) it->second.closed = true;
    }
    sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked", "us",
                       id, key.c_str());
    if (!resident) {
      sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "NotificationClosed",
                         "uu", id, 2u);
    }
    sd_bus_flush(bus_);
  }
  void closeByUser(std::uint32_t id) {
    std::lock_guard busLock(busMutex_);
    {
      std::lock_guard lock(mutex_);
      if (auto it = notices_.find(id); it != notices_.end()) it->second.closed = true;
    }
    sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "NotificationClosed", "uu",
                       id, 2u);
    sd_bus_flush(bus_);
  }
  // Another program on the bus sends the signal in the server's name.
  void forgeAction(std::uint32_t id, const std::string& key) const {
    sd_bus* other = nullptr;
    // Not sent, a test of what the forgery does would pass for the wrong reason.
    if (platform::openSessionBus(address_, &other) < 0) {
      ADD_FAILURE() << "FakeNotificationServer: could not connect to the bus at " << address_ << " to forge a signal";
      return;
    }
    sd_bus_emit_signal(other, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked", "us", id,
                       key.c_str());
    sd_bus_flush_close_unref(other);
  }

 private:
  static const sd_bus_vtable* vtable() {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("CloseNotification", "u", "", closeNotification, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetCapabilities", "", "as", getCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    return table;
  }

  static int notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationServer*>(userdata);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    std::uint32_t replaces = 0;
    int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    if (r < 0) return r;
    Shown notice;
    notice.summary = summary;
    notice.body = body;
    r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0) return r;
    for (;;) {
      const char* key = nullptr;
      const char* label = nullptr;
      r = sd_bus_message_read(m, "ss", &key, &label);
      if (r <= 0) break;
      notice.actions.emplace_back(key, label);
    }
    sd_bus_message_exit_container(m);
    r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* hint = nullptr;
      sd_bus_message_read(m, "s", &hint);
      if (hint != nullptr && std::string(hint) == "resident") {
        int value = 0;
        if (sd_bus_message_read(m, "v", "b", &value) >= 0) notice.resident = value != 0;
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    std::uint32_t id;
    {
      std::unique_lock lock(self->mutex_);
      ++self->waiting_;
      self->held_.wait(lock, [self] { return !self->holding_; });
      --self->waiting_;
      id = ++self->lastId_;
      notice.id = id;
      self->notices_[id] = notice;
    }
    return sd_bus_reply_method_return(m, "u", id);
  }

  static int getCapabilities(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationServer*>(userdata);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "s");
    {
      std::lock_guard lock(self->mutex_);
      for (const auto& capability : self->capabilities_) {
        if (r >= 0) r = sd_bus_message_append(reply, "s", capability.c_str());
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int closeNotification(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationServer*>(userdata);
    std::uint32_t id = 0;
    int r = sd_bus_message_read(m, "u", &id);
    if (r < 0) return r;
    {
      std::lock_guard lock(self->mutex_);
      if (auto it = self->notices_.find(id); it != self->notices_.end()) it->second.closed = true;
    }
    return sd_bus_reply_method_return(m, "");
  }

  void run() {
    while (!stopping_) {
      int fd = -1;
      int events = 0;
      {
        std::lock_guard busLock(busMutex_);
        int r;
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) return;
        fd = sd_bus_get_fd(bus_);
        events = sd_bus_get_events(bus_);
      }
      pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wakeFd_, POLLIN, 0}};
      ::poll(fds, 2, 50);
    }
  }

  std::string address_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  int wakeFd_ = -1;
  bool ready_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::mutex busMutex_;
  std::map<std::uint32_t, Shown> notices_;
  std::uint32_t lastId_ = 0;
  std::vector<std::string> capabilities_;
  std::condition_variable held_;
  bool holding_ = false;
  int waiting_ = 0;
};

// A private session bus in a folder of its own, with the fake server on it unless asked not to.
class NotificationBus {
 public:
  explicit NotificationBus(bool withServer = true) {
    address_ = "unix:path=" + (folder_ / "bus").string();
    ProcessOptions options;
    options.output = folder_ / "daemon.log";
    pid_ = spawnListeningSessionBus(address_, options);
    if (pid_ > 0 && withServer) server_ = std::make_unique<FakeNotificationServer>(address_);
  }
  ~NotificationBus() {
    server_.reset();
    if (pid_ > 0) stopProcess(pid_);
  }
  bool ready() const { return pid_ > 0 && (!server_ || server_->ready()); }
  const std::string& address() const { return address_; }
  FakeNotificationServer& server() { return *server_; }

 private:
  TempFolder folder_{std::filesystem::temp_directory_path(), "murmory-bus-"};
  std::string address_;
  pid_t pid_ = -1;
  std::unique_ptr<FakeNotificationServer> server_;
};

}  // namespace murmory::testing
