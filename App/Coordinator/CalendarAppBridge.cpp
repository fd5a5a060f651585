#include "App/Coordinator/CalendarAppBridge.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "Platform/Concurrency.h"

namespace murmory::app {

struct CalendarAppBridge::Refresh {
  explicit Refresh(asio::any_io_executor executor) : done(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled once the read has ended
  bool finished = false;
};

std::shared_ptr<CalendarAppBridge> CalendarAppBridge::create(std::shared_ptr<ui::CalendarEventSource> source) {
  if (!source) source = std::make_shared<ui::NoCalendarAccess>();
  return std::shared_ptr<CalendarAppBridge>(new CalendarAppBridge(std::move(source)));
}

void CalendarAppBridge::start(std::shared_ptr<MeetingDetector> detector,
                              std::shared_ptr<RecordingCoordinator> coordinator,
                              std::function<void()> onRecordIntentChange) {
  if (detector_) return;
  detector_ = std::move(detector);
  onRecordIntentChange_ = std::move(onRecordIntentChange);
  std::weak_ptr<CalendarAppBridge> weak = weak_from_this();
  coordinator->calendarContextProvider =
      [weak](const MicrophoneSource& source) -> asio::awaitable<std::optional<ui::CalendarLinkCandidate>> {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    co_return co_await self->calendarContext(source);
  };
  coordinator->onCalendarContextUsed = [weak](const ui::CalendarLinkCandidate& candidate) {
    auto self = weak.lock();
    if (self && candidate.intentID) self->consumed_.insert(*candidate.intentID);
  };
  refreshMeetings();
  refreshTimer_ = platform::PeriodicTimer(platform::mainContext().get_executor(), refreshInterval, [weak] {
    if (auto self = weak.lock()) self->refreshMeetings();
  });
}

void CalendarAppBridge::refreshMeetings() {
  if (refresh_) return;
  auto refresh = std::make_shared<Refresh>(platform::mainContext().get_executor());
  refresh_ = refresh;
  std::weak_ptr<CalendarAppBridge> weak = weak_from_this();
  auto source = source_;
  auto read = [weak, source, refresh]() -> asio::awaitable<void> {
    const auto now = ui::Clock::now();
    std::vector<ui::CalendarMeeting> meetings;
    const bool access = co_await source->hasAccess();
    if (access) meetings = co_await source->meetings(now - std::chrono::hours(12), now + std::chrono::hours(12));
    if (auto self = weak.lock()) self->upcoming_ = std::move(meetings);
  };
  platform::Task::spawn(platform::mainContext().get_executor(), std::move(read), [weak, refresh](std::exception_ptr) {
    refresh->finished = true;
    refresh->done.cancel();
    auto self = weak.lock();
    if (self && self->refresh_ == refresh) self->refresh_.reset();
  });
}

asio::awaitable<void> CalendarAppBridge::recordNow(ui::JoinIntent intent) {
  if (!detector_) co_return;
  auto self = shared_from_this();
  recordNowIntent_ = intent;
  auto detector = detector_;
  const bool started = co_await detector->startRecording(std::move(intent));
  if (!started) log_.info("Record Now didn't start a recording");
  recordNowIntent_.reset();
  if (onRecordIntentChange_) onRecordIntentChange_();
}

void CalendarAppBridge::scheduleExpiry(const std::vector<ui::Clock::time_point>& expiries,
                                       std::function<void(ui::Clock::time_point)> expire) {
  if (expiryTimer_) expiryTimer_->cancel();
  expiryTimer_.reset();
  const auto now = ui::Clock::now();
  std::optional<ui::Clock::time_point> earliest;
  for (auto expiry : expiries)
    if (expiry > now && (!earliest || expiry < *earliest)) earliest = expiry;
  if (!earliest) return;
  const auto wait = std::max<ui::Clock::duration>(*earliest - now + std::chrono::seconds(1), std::chrono::seconds(1));
  auto timer = std::make_shared<asio::steady_timer>(platform::mainContext(), wait);
  expiryTimer_ = timer;
  std::weak_ptr<CalendarAppBridge> weak = weak_from_this();
  timer->async_wait([weak, timer, expire = std::move(expire)](std::error_code ec) {
    if (ec) return;  // replaced or cancelled
    if (auto self = weak.lock(); self && self->expiryTimer_ == timer) self->expiryTimer_.reset();
    expire(ui::Clock::now());
  });
}

asio::awaitable<std::vector<ui::CalendarMeeting>> CalendarAppBridge::currentMeetings(ui::Clock::time_point) {
  auto self = shared_from_this();
  if (auto refresh = refresh_) {
    auto wait = [refresh]() -> asio::awaitable<void> {
      while (!refresh->finished) co_await refresh->done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    };
    try {
      co_await platform::withTimeout(wait(), refreshWaitLimit);
    } catch (const platform::ConcurrencyError&) {
      log_.info("Calendar still being read; the recording starts with the meetings known so far");
    }
  }
  auto meetings = upcoming_;
  // A meeting added since the last read is found by the next recording.
  refreshMeetings();
  co_return meetings;
}

asio::awaitable<std::optional<ui::CalendarLinkCandidate>> CalendarAppBridge::calendarContext(
    const MicrophoneSource& source) {
  auto self = shared_from_this();
  const auto now = ui::Clock::now();
  auto meetings = co_await currentMeetings(now);
  if (recordNowIntent_ && !consumed_.contains(recordNowIntent_->id)) {
    ui::CalendarLinkCandidate candidate;
    candidate.meeting = recordNowIntent_->meeting;
    for (const auto& meeting : meetings)
      if (meeting.id == recordNowIntent_->meeting.id) candidate.meeting = meeting;  // the fresh copy
    candidate.linkKind = db::CalendarEventLinkKind::join;
    candidate.intentID = recordNowIntent_->id;
    co_return candidate;
  }
  std::optional<ai::MeetingPlatform> platform;
  if (source.isBrowser) {
    platform = ai::MeetingPlatform::meet;
  } else {
    platform = ai::detectMeetingPlatform(source.bundleID, std::nullopt);
  }
  auto meeting = ui::CalendarLinking::byTime(meetings, platform, now);
  if (!meeting) co_return std::nullopt;
  co_return ui::CalendarLinkCandidate{*meeting, db::CalendarEventLinkKind::time, std::nullopt};
}

}  // namespace murmory::app
