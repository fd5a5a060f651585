#include "App/Coordinator/CalendarAppBridge.h"

#include <mutex>

#include "Platform/AudioCapture.h"
#include "Platform/Concurrency.h"
#include "Sonvelt/MediaDeviceMonitor.h"
#include "Sonvelt/MicrophoneSourceResolver.h"
#include "UI/CalendarReminderSettings.h"
#include "UI/MeetingAppSettings.h"
#include "UI/RecordingState.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

namespace {

// Only its one-off query of the sound server is used; it never monitors.
CalendarAppBridge::MicrophoneSources liveMicrophoneSources() {
  struct Probe {
    std::once_flag made;
    std::shared_ptr<sonvelt::MediaDeviceMonitor> monitor;
  };
  auto probe = std::make_shared<Probe>();
  return [probe] {
    std::call_once(probe->made, [&] {
      sonvelt::MediaDeviceMonitor::Configuration configuration;
      configuration.pollingInterval = 1.0;
      probe->monitor = sonvelt::MediaDeviceMonitor::create(platform::makePulseAudioCaptureService(), configuration);
    });
    return sonvelt::MicrophoneSourceResolver::liveSources(probe->monitor->currentMicrophoneUsers());
  };
}

}  // namespace

std::shared_ptr<CalendarAppBridge> CalendarAppBridge::create(std::shared_ptr<ui::CalendarReminderCoordinator> reminders,
                                                             MicrophoneSources microphoneSources) {
  if (!microphoneSources) microphoneSources = liveMicrophoneSources();
  return std::shared_ptr<CalendarAppBridge>(new CalendarAppBridge(std::move(reminders), std::move(microphoneSources)));
}

std::shared_ptr<CalendarAppBridge> CalendarAppBridge::create(std::shared_ptr<ui::CalendarEventSource> source,
                                                             platform::UserDefaults* defaults) {
  ui::CalendarReminderCoordinator::Dependencies d;
  d.executor = platform::mainContext().get_executor();
  d.source = std::move(source);
  d.defaults = defaults;
  return create(ui::CalendarReminderCoordinator::create(std::move(d)),
                [] { return std::vector<MicrophoneSource>{}; });
}

void CalendarAppBridge::start(std::shared_ptr<MeetingDetector> detector,
                              std::shared_ptr<RecordingCoordinator> coordinator,
                              std::function<void()> onRecordIntentChange) {
  if (detector_ || !detector) return;
  detector_ = std::move(detector);
  onRecordIntentChange_ = std::move(onRecordIntentChange);
  std::weak_ptr<CalendarAppBridge> weak = weak_from_this();
  auto executor = platform::mainContext().get_executor();

  reminders_->configure(
      [weak]() -> asio::awaitable<ui::CallActivity> {
        auto self = weak.lock();
        if (!self) co_return ui::CallActivity::none();
        co_return co_await self->callActivity();
      },
      [weak](const ui::CalendarMeeting& meeting, std::optional<ui::JoinIntent> intent) {
        if (auto self = weak.lock()) self->recordNow(meeting, std::move(intent));
      },
      [weak] {
        auto self = weak.lock();
        return self ? self->lastHolders_ : std::set<std::string>{};
      });

  // The detector's callbacks reach the store without the bridge, and hold it weakly: the reminders'
  // timer must not outlive the application that owns them.
  std::weak_ptr<ui::CalendarReminderCoordinator> reminders = reminders_;
  detector_->setJoinDirectiveProvider(
      [reminders](const MicrophoneSource& source) -> asio::awaitable<std::optional<ui::JoinDirective>> {
        auto ask = [reminders, source]() -> std::optional<ui::JoinDirective> {
          auto held = reminders.lock();
          if (!held) return std::nullopt;
          return held->intents().directive(source.bundleID, source.isBrowser, ui::Clock::now());
        };
        co_return co_await platform::offload(std::move(ask));
      },
      [reminders, executor](const std::string& intentID) -> asio::awaitable<void> {
        asio::post(executor, [reminders, intentID] {
          if (auto held = reminders.lock()) held->intents().skipMatched(intentID, ui::Clock::now());
        });
        co_return;
      },
      [reminders, executor](const std::set<std::string>& holders) -> asio::awaitable<void> {
        asio::post(executor, [reminders, holders] {
          if (auto held = reminders.lock()) held->intents().microphoneHoldersChanged(holders);
        });
        co_return;
      });

  coordinator->calendarContextProvider =
      [weak](const MicrophoneSource& source) -> asio::awaitable<std::optional<ui::CalendarLinkCandidate>> {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    co_return co_await self->calendarContext(source);
  };
  coordinator->onCalendarContextUsed = [weak](const ui::CalendarLinkCandidate& candidate) {
    auto self = weak.lock();
    if (!self || !candidate.intentID) return;
    self->consumed_.insert(*candidate.intentID);
    self->reminders_->intents().consume(*candidate.intentID, ui::Clock::now());
  };

  // The flag is delivered at once on subscribing, as the reminders' published value would be.
  auto lastFlag = std::make_shared<std::optional<bool>>();
  observers_.push_back(reminders_->intents().liveRecordIntent.subscribe([weak, executor, lastFlag](const bool& live) {
    if (*lastFlag == live) return;
    *lastFlag = live;
    asio::post(executor, [weak] {
      auto self = weak.lock();
      if (self && self->onRecordIntentChange_) self->onRecordIntentChange_();
    });
  }));
  observers_.push_back(reminders_->intents().intents.subscribe([weak, executor](const std::vector<ui::JoinIntentStore::Entry>& list) {
    std::vector<ui::Clock::time_point> expiries;
    const auto now = ui::Clock::now();
    for (const auto& entry : list)
      if (entry.isPending(now)) expiries.push_back(entry.expiresAt);
    asio::post(executor, [weak, expiries] {
      auto self = weak.lock();
      if (!self) return;
      std::weak_ptr<CalendarAppBridge> again = self;
      self->scheduleExpiry(expiries, [again](ui::Clock::time_point at) {
        if (auto bridge = again.lock()) bridge->reminders_->intents().expire(at);
      });
    });
  }));
  reminders_->start();
}

void CalendarAppBridge::recordNow(const ui::CalendarMeeting& meeting, std::optional<ui::JoinIntent> intent) {
  if (!detector_) return;
  if (!intent) {
    const auto entries = reminders_->intents().entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->intent.meeting.id == meeting.id && !it->matched) {
        intent = it->intent;
        break;
      }
    }
  }
  if (!intent) {
    log_.info("Record Now without a join intent; nothing to record");
    return;
  }
  recordNowIntent_ = intent;
  std::weak_ptr<CalendarAppBridge> weak = weak_from_this();
  auto task = [weak, intent = *intent]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->recordNow(intent);
  };
  platform::spawn(platform::mainContext(), std::move(task), asio::detached);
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

asio::awaitable<ui::CallActivity> CalendarAppBridge::callActivity() {
  auto self = shared_from_this();
  const bool recording = ui::RecordingState::shared().isRecording.value();
  if (detector_) {
    auto detector = detector_;
    const auto state = co_await detector->getState();
    using Kind = MeetingDetector::State::Kind;
    if (state.kind == Kind::meetingDetected || state.kind == Kind::recording) co_return ui::CallActivity{recording, true};
  }
  auto look = [sources = microphoneSources_] { return sources(); };
  const auto sources = co_await platform::offload(std::move(look));
  lastHolders_.clear();
  for (const auto& source : sources) lastHolders_.insert(source.bundleID);
  ui::CustomMeetingAppsManager custom(reminders_->defaults());
  for (const auto& source : sources) {
    if (source.isBrowser || MeetingDetector::meetingApp(source.bundleID) || custom.isCustomMeetingApp(source.bundleID)) {
      co_return ui::CallActivity{recording, true};
    }
  }
  co_return ui::CallActivity{recording, false};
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

// The meetings the reminders last read, never a read of its own on the recording's start path: the
// desktop's calendar store may take seconds to come up over the session bus, and the call's first
// words would be lost meanwhile.
asio::awaitable<std::vector<ui::CalendarMeeting>> CalendarAppBridge::currentMeetings(ui::Clock::time_point) {
  auto self = shared_from_this();
  if (!ui::CalendarReminderSettings::load(reminders_->defaults()).enabled) co_return std::vector<ui::CalendarMeeting>{};
  if (!co_await reminders_->readEnded(refreshWaitLimit)) {
    log_.info("Calendar still being read; the recording starts with the meetings known so far");
  }
  auto meetings = reminders_->upcoming();
  // A meeting added since the last read is found by the next recording.
  reminders_->readAgainSoon();
  co_return meetings;
}

asio::awaitable<std::optional<ui::CalendarLinkCandidate>> CalendarAppBridge::calendarContext(
    const MicrophoneSource& source) {
  auto self = shared_from_this();
  const auto now = ui::Clock::now();
  auto meetings = co_await currentMeetings(now);
  if (recordNowIntent_ && !consumed_.contains(recordNowIntent_->id)) {
    auto entry = reminders_->intents().entry(recordNowIntent_->id);
    if (!entry || (!entry->consumed && now < entry->expiresAt)) {
      ui::CalendarLinkCandidate candidate;
      candidate.meeting = recordNowIntent_->meeting;
      for (const auto& meeting : meetings)
        if (meeting.id == recordNowIntent_->meeting.id) candidate.meeting = meeting;  // the fresh copy
      candidate.linkKind = db::CalendarEventLinkKind::join;
      candidate.intentID = recordNowIntent_->id;
      co_return candidate;
    }
  }
  std::string detectorAppID = source.bundleID;
  if (source.isBrowser) {
    detectorAppID = MeetingDetector::browserMeetingsID;
  } else if (auto app = MeetingDetector::meetingApp(source.bundleID)) {
    detectorAppID = app->id;
  }
  co_return reminders_->intents().linkCandidate(detectorAppID, source.bundleID, source.isBrowser, std::nullopt, now, meetings);
}

}  // namespace murmory::app
