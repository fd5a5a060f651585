#include "App/Coordinator/CalendarAppBridge.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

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

asio::awaitable<std::vector<ui::CalendarMeeting>> CalendarAppBridge::currentMeetings(ui::Clock::time_point now) {
  auto source = source_;
  const bool access = co_await source->hasAccess();
  if (!access) co_return std::vector<ui::CalendarMeeting>{};
  co_return co_await source->meetings(now - std::chrono::hours(12), now + std::chrono::hours(12));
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
