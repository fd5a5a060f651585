#include "UI/CalendarReminderCoordinator.h"

#include <fmt/format.h>

#include <ctime>

#include <asio/experimental/as_tuple.hpp>

#include "Platform/Concurrency.h"
#include "UI/CalendarReminderSettings.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ui {

using platform::pub;

namespace {

// How long after its start a meeting still gets its reminder (a computer that just woke up).
constexpr auto kLateReminder = std::chrono::minutes(5);
// The meetings read: those going on now, for linking recordings, and the hour ahead.
constexpr auto kReadBehind = std::chrono::hours(12);
constexpr auto kReadAhead = std::chrono::hours(1);

std::string localClock(Clock::time_point when) {
  const std::time_t t = Clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

std::string platformName(const std::optional<ai::MeetingPlatform>& platform) {
  if (!platform) return {};
  switch (*platform) {
    case ai::MeetingPlatform::zoom: return " on Zoom";
    case ai::MeetingPlatform::teams: return " on Microsoft Teams";
    case ai::MeetingPlatform::meet: return " on Google Meet";
  }
  return {};
}

}  // namespace

std::shared_ptr<CalendarReminderCoordinator> CalendarReminderCoordinator::create(Dependencies dependencies) {
  return std::shared_ptr<CalendarReminderCoordinator>(new CalendarReminderCoordinator(std::move(dependencies)));
}

CalendarReminderCoordinator::CalendarReminderCoordinator(Dependencies dependencies) : d_(std::move(dependencies)) {
  if (!d_.source) d_.source = std::make_shared<NoCalendarAccess>();
  if (!d_.notifications) d_.notifications = platform::makeLoggedNotifications();
  if (d_.defaults == nullptr) d_.defaults = &platform::UserDefaults::standard();
}

CalendarReminderCoordinator::~CalendarReminderCoordinator() {
  if (timer_) timer_->cancel();
  for (const auto& [number, reminder] : open_) d_.notifications->withdraw(reminder.notice);
}

void CalendarReminderCoordinator::configure(CallActivityProvider callActivity, RecordNow recordNow,
                                            MicrophoneHolders microphoneHolders) {
  callActivity_ = std::move(callActivity);
  recordNow_ = std::move(recordNow);
  microphoneHolders_ = std::move(microphoneHolders);
}

void CalendarReminderCoordinator::start() {
  if (started_) return;
  started_ = true;
  arm();
}

void CalendarReminderCoordinator::arm() {
  timer_ = std::make_shared<asio::steady_timer>(d_.executor, std::chrono::steady_clock::duration::zero());
  std::weak_ptr<CalendarReminderCoordinator> weak = weak_from_this();
  auto timer = timer_;
  auto loop = [weak, timer]() -> asio::awaitable<void> {
    for (;;) {
      std::error_code error;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      co_await self->remind();
      timer->expires_after(self->d_.tick);
    }
  };
  platform::spawn(d_.executor, std::move(loop), asio::detached);
}

struct CalendarReminderCoordinator::Read {
  explicit Read(asio::any_io_executor executor) : done(std::move(executor), asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;  // cancelled once the read has ended
  bool ended = false;
};

asio::awaitable<bool> CalendarReminderCoordinator::readEnded(std::chrono::steady_clock::duration limit) {
  auto self = shared_from_this();
  if (!read_ && !refreshedAt_) {
    // Never read yet (the first pass has not come round): read now, in the background.
    auto read = std::make_shared<Read>(d_.executor);
    read_ = read;
    auto first = [self, read]() -> asio::awaitable<void> { co_await self->refreshUpcoming(self->now(), read); };
    platform::spawn(d_.executor, std::move(first), asio::detached);
  }
  auto read = read_;
  if (!read) co_return true;
  auto wait = [read]() -> asio::awaitable<void> {
    while (!read->ended) co_await read->done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  };
  try {
    co_await platform::withTimeout(wait(), limit);
  } catch (const platform::ConcurrencyError&) {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> CalendarReminderCoordinator::refreshUpcoming(Clock::time_point now, std::shared_ptr<Read> read) {
  auto self = shared_from_this();
  auto source = d_.source;
  if (!read) read = std::make_shared<Read>(d_.executor);
  read_ = read;
  struct Ended {
    CalendarReminderCoordinator& owner;
    std::shared_ptr<Read> read;
    ~Ended() {
      read->ended = true;
      read->done.cancel();
      if (owner.read_ == read) owner.read_.reset();
    }
  } ended{*this, read};
  const bool access = co_await source->hasAccess();
  refreshedAt_ = std::chrono::steady_clock::now();
  if (!access) {
    upcoming_.clear();
    co_return;
  }
  upcoming_ = co_await source->meetings(now - kReadBehind, now + kReadAhead);
}

asio::awaitable<void> CalendarReminderCoordinator::remind() {
  if (reminding_) co_return;
  auto self = shared_from_this();
  reminding_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{reminding_};
  const auto settings = CalendarReminderSettings::load(*d_.defaults);
  const auto at = now();
  if (!settings.enabled) {
    upcoming_.clear();
    refreshedAt_.reset();
    co_return;
  }
  const bool due = !refreshedAt_ || std::chrono::steady_clock::now() - *refreshedAt_ >= d_.refreshEvery;
  if (due && !read_) co_await refreshUpcoming(at);  // one read at a time
  const auto lead = std::chrono::minutes(settings.minutesBefore);
  const auto meetings = upcoming_;
  for (const auto& meeting : meetings) {
    if (at < meeting.start - lead || at >= meeting.start + kLateReminder || at >= meeting.end) continue;
    const std::string key = meeting.id + "@" + std::to_string(Clock::to_time_t(meeting.start));
    if (!reminded_.insert(key).second) continue;
    CallActivity activity = CallActivity::none();
    if (callActivity_) activity = co_await callActivity_();
    post(meeting, activity.isRecording);
  }
}

void CalendarReminderCoordinator::post(const CalendarMeeting& meeting, bool recording) {
  const std::uint64_t number = ++lastReminder_;
  platform::DesktopNotifications::Notice notice;
  notice.summary = meeting.title.empty() ? "Meeting" : meeting.title;
  // The body is ours (times, the platform's name, the buttons); the title is the calendar's.
  notice.ownWords = true;
  notice.privateParts = {meeting.title};
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(meeting.start - now()).count();
  notice.body = fmt::format("Starts at {}{}{}.", localClock(meeting.start),
                            minutes > 0 ? fmt::format(" (in {} min)", minutes) : std::string(), platformName(meeting.platform));
  notice.body += recording ? " A recording is under way; Join records this call when it takes the microphone."
                           : " Record Now records it at once; Join records its call when it takes the microphone.";
  notice.body += " Skip leaves it unrecorded.";
  if (!recording) notice.actions.push_back({fmt::format("record-now:{}", number), "Record Now"});
  notice.actions.push_back({fmt::format("join:{}", number), "Join"});
  notice.actions.push_back({fmt::format("skip:{}", number), "Skip"});
  std::weak_ptr<CalendarReminderCoordinator> weak = weak_from_this();
  Reminder reminder;
  reminder.meeting = meeting;
  reminder.notice = d_.notifications->post(std::move(notice), [weak, number](const std::string& key) {
    auto self = weak.lock();
    if (!self) return;
    const auto colon = key.find(':');
    if (colon == std::string::npos || key.substr(colon + 1) != std::to_string(number)) return;
    const std::string what = key.substr(0, colon);
    if (what == "record-now") self->choose(number, Choice::recordNow);
    if (what == "join") self->choose(number, Choice::join);
    if (what == "skip") self->choose(number, Choice::skip);
  });
  open_.emplace(number, std::move(reminder));
  log_.info("Reminder {} for a meeting starting at {}", number, pub(localClock(meeting.start)));
}

std::vector<std::uint64_t> CalendarReminderCoordinator::openReminders() const {
  std::vector<std::uint64_t> numbers;
  for (const auto& [number, reminder] : open_) numbers.push_back(number);
  return numbers;
}

void CalendarReminderCoordinator::choose(std::uint64_t number, Choice choice) {
  auto it = open_.find(number);
  if (it == open_.end()) {
    log_.debug("Reminder {} was answered already", number);
    return;
  }
  const CalendarMeeting meeting = it->second.meeting;
  d_.notifications->withdraw(it->second.notice);
  open_.erase(it);
  switch (choice) {
    case Choice::recordNow: {
      auto intent = intents_.add(meeting, JoinDirective::Kind::record, now());
      log_.info("Reminder {}: Record Now", number);
      if (recordNow_) recordNow_(meeting, intent);
      break;
    }
    case Choice::join:
      intents_.add(meeting, JoinDirective::Kind::record, now());
      log_.info("Reminder {}: Join; the call is recorded when it takes the microphone", number);
      break;
    case Choice::skip:
      intents_.add(meeting, JoinDirective::Kind::joinOnly, now());
      log_.info("Reminder {}: Skip; the call is not recorded by itself", number);
      break;
  }
}

}  // namespace murmory::ui
