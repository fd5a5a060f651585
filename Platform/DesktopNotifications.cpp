#include "Platform/DesktopNotifications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "Platform/Logger.h"
#include "Platform/Paths.h"

namespace murmory::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::uint64_t kCallMicroseconds = 1'000'000;

const Logger& log() {
  static const Logger logger("Notifications");
  return logger;
}

// The text as a markup body shows it: the three characters markup gives meaning to, as entities.
std::string escapedNoticeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Whether the server shows bodies as markup (it lists "body-markup" among its capabilities); false
// when it cannot say.
bool showsBodyMarkup(sd_bus* bus) {
  sd_bus_message* request = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  bool markup = false;
  int r = sd_bus_message_new_method_call(bus, &request, kService, kPath, kInterface, "GetCapabilities");
  if (r >= 0) r = sd_bus_call(bus, request, kCallMicroseconds, &error, &reply);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "s");
  while (r >= 0) {
    const char* capability = nullptr;
    r = sd_bus_message_read(reply, "s", &capability);
    if (r <= 0) break;
    markup = markup || std::string_view(capability) == "body-markup";
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(request);
  return markup;
}

// Calls Notify; the server's id and its unique bus name on success, else a negative errno. A body
// goes to a server that reads markup escaped, so that text of other programs (a window title with
// "<b>" or "&") shows as written.
int callNotify(sd_bus* bus, const DesktopNotifications::Notice& notice, std::uint32_t* id, std::string* server,
               std::string* why) {
  const std::string body = showsBodyMarkup(bus) ? escapedNoticeMarkup(notice.body) : notice.body;
  sd_bus_message* request = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &request, kService, kPath, kInterface, "Notify");
  if (r >= 0) r = sd_bus_message_append(request, "susss", "Murmory", 0u, "", notice.summary.c_str(), body.c_str());
  if (r >= 0) r = sd_bus_message_open_container(request, 'a', "s");
  for (const auto& action : notice.actions) {
    if (r >= 0) r = sd_bus_message_append(request, "ss", action.key.c_str(), action.label.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(request);
  if (r >= 0) r = sd_bus_message_open_container(request, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(request, "{sv}", "desktop-entry", "s", std::string(kApplicationId).c_str());
  if (r >= 0 && notice.resident) r = sd_bus_message_append(request, "{sv}", "resident", "b", 1);
  if (r >= 0) r = sd_bus_message_append(request, "{sv}", "urgency", "y", notice.critical ? 2 : 1);
  if (r >= 0) r = sd_bus_message_close_container(request);
  if (r >= 0) r = sd_bus_message_append(request, "i", notice.timeoutMilliseconds.value_or(-1));
  if (r >= 0) r = sd_bus_call(bus, request, kCallMicroseconds, &error, &reply);
  if (r >= 0) r = sd_bus_message_read(reply, "u", id);
  if (r >= 0) {
    const char* sender = sd_bus_message_get_sender(reply);
    if (sender == nullptr) {
      r = -EPROTO;
    } else {
      *server = sender;
    }
  }
  if (r < 0 && why != nullptr) *why = error.message != nullptr ? error.message : std::strerror(-r);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(request);
  return r;
}

// Summaries and bodies carry meeting titles and other programs' window titles: private, unless the
// poster vouches that the words are all ours.
void logNotice(const DesktopNotifications::Notice& notice) {
  auto shown = [&](std::string text) {
    constexpr std::string_view hidden = "<private>";
    for (const auto& part : notice.privateParts) {
      if (part.empty()) continue;
      for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + hidden.size()))
        text.replace(at, part.size(), hidden);
    }
    return text;
  };
  if (notice.ownWords) {
    log().notice("Notice: {}: {}", pub(shown(notice.summary)), pub(shown(notice.body)));
  } else if (notice.ownSummary) {
    log().notice("Notice: {}: {}", pub(shown(notice.summary)), notice.body);
  } else {
    log().notice("Notice: {}: {}", notice.summary, notice.body);
  }
}

class SessionBusNotifications final : public DesktopNotifications {
 public:
  SessionBusNotifications(asio::any_io_executor executor, std::optional<std::string> address)
      : executor_(std::move(executor)), address_(std::move(address)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~SessionBusNotifications() override {
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  void start() { thread_ = std::thread([this] { run(); }); }

  NoticeId post(Notice notice, ActionHandler onAction) override {
    NoticeId id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++lastId_;
      commands_.push_back(Command{Command::Kind::post, id, std::move(notice), std::move(onAction)});
    }
    wake();
    return id;
  }

  void withdraw(NoticeId id) override {
    if (id == 0) return;
    {
      std::lock_guard lock(mutex_);
      // Still waiting for the bus thread: it is never shown. Otherwise it was taken (shown, logged
      // or being shown), and the bus thread closes it if the server shows it.
      auto pending = std::find_if(commands_.begin(), commands_.end(), [id](const Command& command) {
        return command.kind == Command::Kind::post && command.id == id;
      });
      if (pending != commands_.end()) {
        commands_.erase(pending);
        return;
      }
      commands_.push_back(Command{Command::Kind::withdraw, id, {}, {}});
    }
    wake();
  }

 private:
  struct Command {
    enum class Kind { post, withdraw };
    Kind kind;
    NoticeId id;
    Notice notice;
    ActionHandler onAction;
  };
  // A notice the server shows. Touched only on the bus thread.
  struct Shown {
    NoticeId id;
    std::string server;  // the unique name that answered its Notify
    std::vector<std::string> keys;
    bool resident;
    ActionHandler onAction;
  };

  void wake() {
    std::uint64_t one = 1;
    if (wakeFd_ >= 0) [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }

  static int onActionInvoked(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SessionBusNotifications*>(userdata);
    std::uint32_t serverId = 0;
    const char* key = nullptr;
    if (sd_bus_message_read(message, "us", &serverId, &key) < 0 || key == nullptr) return 0;
    const char* sender = sd_bus_message_get_sender(message);
    auto it = self->shown_.find(serverId);
    if (it == self->shown_.end() || sender == nullptr || it->second.server != sender) return 0;
    Shown& shown = it->second;
    const std::string action = key;
    bool offered = false;
    for (const auto& k : shown.keys) offered = offered || k == action;
    if (!offered) return 0;
    if (shown.onAction) {
      asio::post(self->executor_, [handler = shown.onAction, action] { handler(action); });
    }
    if (!shown.resident) self->forget(serverId);
    return 0;
  }

  static int onClosed(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SessionBusNotifications*>(userdata);
    std::uint32_t serverId = 0;
    std::uint32_t reason = 0;
    if (sd_bus_message_read(message, "uu", &serverId, &reason) < 0) return 0;
    const char* sender = sd_bus_message_get_sender(message);
    auto it = self->shown_.find(serverId);
    if (it != self->shown_.end() && sender != nullptr && it->second.server == sender) self->forget(serverId);
    return 0;
  }

  void forget(std::uint32_t serverId) {
    auto it = shown_.find(serverId);
    if (it == shown_.end()) return;
    byId_.erase(it->second.id);
    shown_.erase(it);
  }

  void unavailable(const std::string& why) {
    if (saidUnavailable_.exchange(true)) return;
    log().notice("Desktop notifications are unavailable ({}); notices go to the log", pub(why));
  }

  void perform(sd_bus* bus, Command& command) {
    if (command.kind == Command::Kind::withdraw) {
      auto it = byId_.find(command.id);
      if (it == byId_.end()) return;  // not shown, or already closed
      const std::uint32_t serverId = it->second;
      forget(serverId);
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_call_method(bus, kService, kPath, kInterface, "CloseNotification", &error, nullptr, "u", serverId);
      sd_bus_error_free(&error);
      return;
    }
    if (bus == nullptr) {
      logNotice(command.notice);
      return;
    }
    std::uint32_t serverId = 0;
    std::string server;
    std::string why;
    if (callNotify(bus, command.notice, &serverId, &server, &why) < 0) {
      unavailable(why);
      logNotice(command.notice);
      return;
    }
    Shown shown{command.id, server, {}, command.notice.resident, std::move(command.onAction)};
    for (const auto& action : command.notice.actions) shown.keys.push_back(action.key);
    // A server may hand out an id again once its notice closed without telling us.
    forget(serverId);
    byId_[command.id] = serverId;
    shown_.emplace(serverId, std::move(shown));
  }

  void run() {
    sd_bus* bus = nullptr;
    sd_bus_slot* actions = nullptr;
    sd_bus_slot* closed = nullptr;
    int r = openSessionBus(address_, &bus);
    // The sender is checked per notice: a match on the well-known name would not be narrower.
    if (r >= 0) r = sd_bus_match_signal(bus, &actions, nullptr, kPath, kInterface, "ActionInvoked", onActionInvoked, this);
    if (r >= 0) r = sd_bus_match_signal(bus, &closed, nullptr, kPath, kInterface, "NotificationClosed", onClosed, this);
    if (r < 0) {
      unavailable(address_ || std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ? std::strerror(-r) : "no session bus");
      sd_bus_slot_unref(actions);
      sd_bus_slot_unref(closed);
      bus = sd_bus_flush_close_unref(bus);
    }
    while (!stopping_.load()) {
      std::deque<Command> batch;
      {
        std::lock_guard lock(mutex_);
        batch.swap(commands_);
      }
      for (auto& command : batch) perform(bus, command);
      int waitFor = -1;
      if (bus != nullptr) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
          unavailable(std::strerror(-r));
          sd_bus_slot_unref(actions);
          sd_bus_slot_unref(closed);
          actions = closed = nullptr;
          bus = sd_bus_flush_close_unref(bus);
          shown_.clear();
          byId_.clear();
          continue;
        }
        if (r > 0) continue;
        waitFor = 1000;
      }
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
      nfds_t count = 1;
      if (bus != nullptr) {
        fds[1] = {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
        count = 2;
      }
      if (::poll(fds, count, waitFor) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        std::uint64_t value;
        [[maybe_unused]] auto n = ::read(wakeFd_, &value, sizeof value);
      }
    }
    sd_bus_slot_unref(actions);
    sd_bus_slot_unref(closed);
    sd_bus_flush_close_unref(bus);
  }

  asio::any_io_executor executor_;
  std::optional<std::string> address_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> saidUnavailable_{false};
  std::thread thread_;

  std::mutex mutex_;  // guards commands_ and lastId_
  std::deque<Command> commands_;
  NoticeId lastId_ = 0;

  // Bus thread only.
  std::map<std::uint32_t, Shown> shown_;
  std::map<NoticeId, std::uint32_t> byId_;
};

class LoggedNotifications final : public DesktopNotifications {
 public:
  NoticeId post(Notice notice, ActionHandler) override {
    logNotice(notice);
    return ++lastId_;
  }
  void withdraw(NoticeId) override {}

 private:
  std::atomic<NoticeId> lastId_{0};
};

}  // namespace

std::shared_ptr<DesktopNotifications> makeLoggedNotifications() { return std::make_shared<LoggedNotifications>(); }

int openSessionBus(const std::optional<std::string>& busAddress, sd_bus** bus) {
  if (!busAddress) return sd_bus_open_user(bus);
  int r = sd_bus_new(bus);
  if (r >= 0) r = sd_bus_set_address(*bus, busAddress->c_str());
  if (r >= 0) r = sd_bus_set_bus_client(*bus, 1);
  if (r >= 0) r = sd_bus_start(*bus);
  if (r < 0) *bus = sd_bus_unref(*bus);
  return r;
}

std::shared_ptr<DesktopNotifications> makeSessionBusNotifications(asio::any_io_executor executor,
                                                                  std::optional<std::string> busAddress) {
  auto notifications = std::make_shared<SessionBusNotifications>(std::move(executor), std::move(busAddress));
  notifications->start();
  return notifications;
}

bool showNoticeOnce(const std::string& summary, const std::string& body) {
  DesktopNotifications::Notice notice{summary, body, {}, false, false, std::nullopt};
  notice.ownSummary = true;
  bool shown = false;
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) >= 0) {
      std::uint32_t id = 0;
      std::string server;
      shown = callNotify(bus, notice, &id, &server, nullptr) >= 0;
      sd_bus_flush_close_unref(bus);
    }
  }
  if (!shown) logNotice(notice);
  return shown;
}

}  // namespace murmory::platform
