#pragma once
// The calendar reminders, on the desktop: shortly before a meeting of the desktop's calendar starts
// (the reminder settings' lead time), a notification names it with three buttons. Record Now
// records its call at once; Join records its call when its app takes the microphone, even with
// automatic recording off; Skip keeps its call from being recorded by itself. Each leaves a join
// intent in the store; every reminder takes one answer, and a button of a reminder already answered
// or withdrawn does nothing. Without a notification server the reminder is a log line.
//
// Meetings are read from the calendar every few minutes for the hour ahead (`upcoming`); nothing is
// read while the reminders are switched off or the calendar refuses access. Reads run in the
// background: the desktop's calendar store may take seconds to come up over the session bus.
//
// Lives on the main loop: its timer, the buttons and the callbacks run there.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/DesktopNotifications.h"
#include "Platform/Logger.h"
#include "Platform/UserDefaults.h"
#include "UI/CalendarEvents.h"
#include "UI/JoinIntentStore.h"

namespace murmory::ui {

// Whether a recording runs, and whether a call is under way.
struct CallActivity {
  bool isRecording = false;
  bool isCallUnderWay = false;
  static CallActivity none() { return {}; }
  bool operator==(const CallActivity&) const = default;
};

class CalendarReminderCoordinator : public std::enable_shared_from_this<CalendarReminderCoordinator> {
 public:
  struct Dependencies {
    asio::any_io_executor executor;
    std::shared_ptr<CalendarEventSource> source;  // none: no calendar
    std::shared_ptr<platform::DesktopNotifications> notifications;
    platform::UserDefaults* defaults = nullptr;
    std::function<Clock::time_point()> now;  // default: the clock
    std::chrono::steady_clock::duration tick = std::chrono::seconds(20);
    std::chrono::steady_clock::duration refreshEvery = std::chrono::minutes(5);
  };
  using CallActivityProvider = std::function<asio::awaitable<CallActivity>()>;
  using RecordNow = std::function<void(const CalendarMeeting& meeting, std::optional<JoinIntent> intent)>;
  using MicrophoneHolders = std::function<std::set<std::string>()>;

  static std::shared_ptr<CalendarReminderCoordinator> create(Dependencies dependencies);
  ~CalendarReminderCoordinator();

  void configure(CallActivityProvider callActivity, RecordNow recordNow, MicrophoneHolders microphoneHolders);
  // Idempotent: reads the meetings and reminds from now on.
  void start();
  // One pass now: reads the meetings when due, and posts the reminders that are due.
  asio::awaitable<void> remind();

  JoinIntentStore& intents() { return intents_; }
  platform::UserDefaults& defaults() { return *d_.defaults; }
  CalendarEventSource& source() { return *d_.source; }
  const std::vector<CalendarMeeting>& upcoming() const { return upcoming_; }
  // Waits, at most `limit`, for a read of the calendar under way to end; at once when none is.
  // True when no read is under way any more.
  asio::awaitable<bool> readEnded(std::chrono::steady_clock::duration limit);
  // The next pass reads the calendar again, however recent the last read.
  void readAgainSoon() { refreshedAt_.reset(); }

  // The reminder's buttons.
  enum class Choice { recordNow, join, skip };
  void choose(std::uint64_t reminder, Choice choice);
  // Reminders posted and not yet answered, by number.
  std::vector<std::uint64_t> openReminders() const;

 private:
  struct Reminder {
    CalendarMeeting meeting;
    platform::DesktopNotifications::NoticeId notice = 0;
  };
  explicit CalendarReminderCoordinator(Dependencies dependencies);
  void arm();
  Clock::time_point now() const { return d_.now ? d_.now() : Clock::now(); }
  struct Read;
  // Reads the meetings; `read` is the read's record when the caller made it.
  asio::awaitable<void> refreshUpcoming(Clock::time_point now, std::shared_ptr<Read> read = nullptr);
  void post(const CalendarMeeting& meeting, bool recording);

  const platform::Logger log_{"Calendar"};
  Dependencies d_;
  JoinIntentStore intents_;
  CallActivityProvider callActivity_;
  RecordNow recordNow_;
  MicrophoneHolders microphoneHolders_;
  bool started_ = false;
  std::vector<CalendarMeeting> upcoming_;
  std::optional<std::chrono::steady_clock::time_point> refreshedAt_;
  std::shared_ptr<Read> read_;  // the read under way, if any
  std::set<std::string> reminded_;  // meeting id and start, once each
  std::map<std::uint64_t, Reminder> open_;
  std::uint64_t lastReminder_ = 0;
  std::shared_ptr<asio::steady_timer> timer_;
  bool reminding_ = false;
};

}  // namespace murmory::ui
