#pragma once
// Desktop notifications with buttons, on the desktop's notification server
// (org.freedesktop.Notifications on the session bus). A notice is posted from any thread and shown
// by the server; when the user presses one of its actions, the server's ActionInvoked signal comes
// back and the notice's handler runs on the executor given, with the action's key.
//
// An action is taken only from the server that showed the notice (the unique bus name that
// answered its Notify), only for a notice this object posted and still shows, and only for a key
// it offered; anything else is dropped. A notice that is not resident is forgotten after its first
// action, so a second signal for it does nothing. Without a session bus or a notification server,
// the notice is logged instead (summary and body private unless marked as our own words, whose
// private parts stay private), and that notices go to the log is said once. A server that reads bodies as markup gets them escaped: they show as written.
//
// Thread-safe. The bus is served on a thread of the object; handlers never run on it.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct sd_bus sd_bus;

namespace murmory::platform {

class DesktopNotifications {
 public:
  struct Action {
    std::string key;    // what the handler is called with
    std::string label;  // what the button says
  };
  struct Notice {
    std::string summary;
    std::string body;
    std::vector<Action> actions;
    // Stays on screen after an action, and its actions stay live until it is withdrawn.
    bool resident = false;
    bool critical = false;
    // How long the server shows it; none: the server's own choice.
    std::optional<int> timeoutMilliseconds;
    // Summary and body are the product's own words (literals and numbers only), so the log may
    // show them; anything not marked is logged private.
    bool ownWords = false;
    // Within own words, what was made at run time (a path, a title): the log shows each as private.
    std::vector<std::string> privateParts = {};
    // The summary alone is the product's own words (it names the notice), the body not: the log
    // shows the summary (its private parts hidden) and keeps the body private.
    bool ownSummary = false;
  };
  // Ours, never reused within a process; 0 is no notice.
  using NoticeId = std::uint64_t;
  using ActionHandler = std::function<void(const std::string& actionKey)>;

  virtual ~DesktopNotifications() = default;
  // Shows `notice`; `onAction` runs on the executor for each accepted action. Never blocks on the bus.
  virtual NoticeId post(Notice notice, ActionHandler onAction = {}) = 0;
  // Closes the notice if it is shown; one not yet taken to the server is never shown. Its actions
  // are stale from now on.
  virtual void withdraw(NoticeId id) = 0;
};

// The session bus's server; `busAddress` replaces the user's session bus (tests). Handlers run on
// `executor`.
std::shared_ptr<DesktopNotifications> makeSessionBusNotifications(asio::any_io_executor executor,
                                                                  std::optional<std::string> busAddress = std::nullopt);

// Notices as log lines only, for a process that must not reach the desktop.
std::shared_ptr<DesktopNotifications> makeLoggedNotifications();

// One notice without buttons, shown before it returns (at most a second on the bus); false when no
// server showed it, in which case it was logged. `summary` is the product's own words (ownSummary).
// For short-lived processes.
bool showNoticeOnce(const std::string& summary, const std::string& body);

// Connects to `busAddress`, or the user's session bus; a negative errno on failure.
int openSessionBus(const std::optional<std::string>& busAddress, sd_bus** bus);

}  // namespace murmory::platform
