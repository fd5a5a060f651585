#pragma once
// Connects the calendar reminders to the recording side. It tells the reminders whether a call is
// under way and a recording runs, and which apps hold the microphone; turns Record Now into a
// recording through the meeting detector; lets the detector ask the reminders' intent store what
// the user wants done with a call (and report declined join-only calls and the apps that left the
// microphone); answers the recording coordinator which meeting a starting recording belongs to (the
// Record Now meeting while one is being started, linked by join; else the store's answer) and
// consumes the intent used; and expires intents on time. Lives on the main loop. A starting
// recording is linked from the meetings the reminders keep read in the background, never from a
// read on its start path.
#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "App/Coordinator/RecordingCoordinator.h"
#include "App/MeetingDetector.h"
#include "Platform/Logger.h"
#include "Platform/ObserverToken.h"
#include "UI/CalendarEvents.h"
#include "UI/CalendarLinkCandidate.h"
#include "UI/CalendarReminderCoordinator.h"

namespace murmory::app {

class CalendarAppBridge : public std::enable_shared_from_this<CalendarAppBridge> {
 public:
  // The apps on the microphone now, as sources; blocking (it asks the sound server).
  using MicrophoneSources = std::function<std::vector<MicrophoneSource>()>;

  // An empty `microphoneSources` is a probe of the sound server made on first use.
  static std::shared_ptr<CalendarAppBridge> create(std::shared_ptr<ui::CalendarReminderCoordinator> reminders,
                                                   MicrophoneSources microphoneSources);
  // Reminders over `source` (none: no calendar) and `defaults` (none: the standard ones) whose
  // notices only reach the log, and no look at the microphone.
  static std::shared_ptr<CalendarAppBridge> create(std::shared_ptr<ui::CalendarEventSource> source,
                                                   platform::UserDefaults* defaults = nullptr);

  // Wires the bridge once and starts the reminders: later calls change nothing.
  void start(std::shared_ptr<MeetingDetector> detector, std::shared_ptr<RecordingCoordinator> coordinator,
             std::function<void()> onRecordIntentChange);
  // The user pressed Record Now for `meeting`; without an intent, the store's latest one for it.
  void recordNow(const ui::CalendarMeeting& meeting, std::optional<ui::JoinIntent> intent);
  // The Record Now of `intent`: the detector starts its recording, linked by join.
  asio::awaitable<void> recordNow(ui::JoinIntent intent);
  asio::awaitable<ui::CallActivity> callActivity();
  asio::awaitable<std::optional<ui::CalendarLinkCandidate>> calendarContext(const MicrophoneSource& source);
  const std::set<std::string>& consumedIntents() const { return consumed_; }
  ui::CalendarReminderCoordinator& reminders() { return *reminders_; }
  // Arms one timer (replacing the last) for the earliest of the pending intents' expiry times, a
  // second after it and never sooner than a second from now; `expire` then runs with the time.
  // Times already past arm nothing.
  void scheduleExpiry(const std::vector<ui::Clock::time_point>& expiries,
                      std::function<void(ui::Clock::time_point)> expire);
  bool isExpiryArmed() const { return expiryTimer_ != nullptr; }

  // How long a recording start waits for a read of the calendar under way before it goes on with
  // the meetings known so far.
  std::chrono::milliseconds refreshWaitLimit{250};

 private:
  CalendarAppBridge(std::shared_ptr<ui::CalendarReminderCoordinator> reminders, MicrophoneSources microphoneSources)
      : reminders_(std::move(reminders)), microphoneSources_(std::move(microphoneSources)) {}
  asio::awaitable<std::vector<ui::CalendarMeeting>> currentMeetings(ui::Clock::time_point now);

  const platform::Logger log_{"Calendar"};
  std::shared_ptr<ui::CalendarReminderCoordinator> reminders_;
  MicrophoneSources microphoneSources_;
  // The holders the last look at the microphone found, for the reminders' synchronous question.
  std::set<std::string> lastHolders_;
  std::shared_ptr<MeetingDetector> detector_;
  std::function<void()> onRecordIntentChange_;
  std::optional<ui::JoinIntent> recordNowIntent_;
  std::set<std::string> consumed_;
  std::vector<platform::ObserverToken> observers_;
  std::shared_ptr<asio::steady_timer> expiryTimer_;
};

}  // namespace murmory::app
