#pragma once
// Links recordings to calendar meetings and turns the user's Record Now into a recording through
// the meeting detector. A starting meeting recording asks it for its meeting: the Record Now
// meeting while one is being started (linked by join), else the meeting going on now (linked by
// time); the join intent used is then consumed. Lives on the main loop.
//
// The meetings come from a list the bridge keeps fresh in the background (from its start, then
// every few minutes and after each recording start), never from a query on the recording's start
// path: the desktop's calendar store may take seconds to come up over the session bus, and the
// call's first words would be lost meanwhile. A start during a refresh waits for it briefly
// (`refreshWaitLimit`), then goes on with the list it has.
#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "App/Coordinator/RecordingCoordinator.h"
#include "App/MeetingDetector.h"
#include "Platform/Logger.h"
#include "Platform/PeriodicTimer.h"
#include "UI/CalendarEvents.h"
#include "UI/CalendarLinkCandidate.h"

namespace murmory::app {

class CalendarAppBridge : public std::enable_shared_from_this<CalendarAppBridge> {
 public:
  static std::shared_ptr<CalendarAppBridge> create(std::shared_ptr<ui::CalendarEventSource> source);

  // Wires the bridge once: later calls change nothing.
  void start(std::shared_ptr<MeetingDetector> detector, std::shared_ptr<RecordingCoordinator> coordinator,
             std::function<void()> onRecordIntentChange);
  // The user pressed Record Now for `intent`'s meeting.
  asio::awaitable<void> recordNow(ui::JoinIntent intent);
  asio::awaitable<std::optional<ui::CalendarLinkCandidate>> calendarContext(const MicrophoneSource& source);
  const std::set<std::string>& consumedIntents() const { return consumed_; }
  // Arms one timer (replacing the last) for the earliest of the pending intents' expiry times, a
  // second after it and never sooner than a second from now; `expire` then runs with the time.
  // Times already past arm nothing.
  void scheduleExpiry(const std::vector<ui::Clock::time_point>& expiries,
                      std::function<void(ui::Clock::time_point)> expire);
  bool isExpiryArmed() const { return expiryTimer_ != nullptr; }

  // How long a recording start waits for a refresh under way, and how often the list is read anew.
  std::chrono::milliseconds refreshWaitLimit{250};
  static constexpr std::chrono::minutes refreshInterval{5};

 private:
  struct Refresh;
  explicit CalendarAppBridge(std::shared_ptr<ui::CalendarEventSource> source) : source_(std::move(source)) {}
  asio::awaitable<std::vector<ui::CalendarMeeting>> currentMeetings(ui::Clock::time_point now);
  // Reads the meetings from the store in the background, unless a read is under way.
  void refreshMeetings();

  const platform::Logger log_{"Calendar"};
  std::shared_ptr<ui::CalendarEventSource> source_;
  std::shared_ptr<MeetingDetector> detector_;
  std::function<void()> onRecordIntentChange_;
  std::optional<ui::JoinIntent> recordNowIntent_;
  std::set<std::string> consumed_;
  std::shared_ptr<asio::steady_timer> expiryTimer_;
  std::vector<ui::CalendarMeeting> upcoming_;  // as last read from the store
  std::shared_ptr<Refresh> refresh_;           // the read under way, if any
  platform::PeriodicTimer refreshTimer_;
};

}  // namespace murmory::app
