// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "Intelligence/LiveRecap/LiveRecapSession.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "Intelligence/RAG/SystemFoundationModelBackend.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "Platform/Concurrency.h"
#include "Platform/TimeUtil.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {

namespace {


LiveRecapSession::Dependencies withDefaults(LiveRecapSession::Dependencies d) {
  if (!d.makePowerMonitor) d.makePowerMonitor = [] { return std::make_shared<LiveRecapPowerMonitor>(); };
  if (!d.now) d.now = [] { return std::chrono::system_clock::now(); };
  if (!d.steadyNow) d.steadyNow = [] { return std::chrono::steady_clock::now(); };
  if (!d.nameProvider) {
    d.nameProvider = [] {
      const auto identity = UserIdentity::load(platform::UserDefaults::standard());
      return identity ? identity->allNames() : std::vector<std::string>{};
    };
  }
  return d;
}

}  // namespace

LiveRecapSession::Dependencies LiveRecapSession::Dependencies::live(std::shared_ptr<LiveRecapAudioSource> audioSource,
                                                                   LiveRecapGenerator::OtherWorkCheck isOtherWorkRunning) {
  Dependencies d;
  d.audioSource = std::move(audioSource);
  d.transcriber = LiveSpeechTranscriberFactory::makeDefault(LiveSpeechTranscriberFactory::currentLocale());
  d.generator = std::make_shared<LiveRecapGenerator>(AppleFoundationModelBackendFactory::makeDefault(), std::move(isOtherWorkRunning),
                                                     LiveRecapConfiguration::standard);
  d.configuration = LiveRecapConfiguration::standard;
  return withDefaults(std::move(d));
}

std::shared_ptr<LiveRecapSession> LiveRecapSession::create(Dependencies dependencies, asio::any_io_executor executor) {
  if (!executor) executor = platform::mainContext().get_executor();
  return std::shared_ptr<LiveRecapSession>(new LiveRecapSession(withDefaults(std::move(dependencies)), std::move(executor)));
}

LiveRecapSession::LiveRecapSession(Dependencies dependencies, asio::any_io_executor executor)
    : deps_(std::move(dependencies)),
      configuration_(deps_.configuration),
      executor_(std::move(executor)),
      origin_(deps_.steadyNow()),
      buffer_(configuration_),
      windowMinutes_(configuration_.defaultWindowMinutes) {
  current_.windowMinutes = windowMinutes_;
}

LiveRecapSession::~LiveRecapSession() {
  for (auto* task : {&setupTask_, &schedulerTask_, &refreshTask_, &powerTask_, &noticeTask_, &nameCueTask_, &nameCatchUpTask_}) {
    if (*task) (*task)->cancel();
  }
  if (powerMonitor_) powerMonitor_->stop();
  if (listening_) {
    listening_->tap->finish();
    for (auto& task : listening_->tasks) task.cancel();
  }
  // The streams' threads are stopped and joined here, with the listening record.
  listening_.reset();
  snapshots_->close();
}

platform::Task LiveRecapSession::spawn(std::function<asio::awaitable<void>()> work) {
  // A task never starts inside the call that makes it: the caller stores the handle first, and the
  // task's first step sees the session as the caller left it.
  auto deferred = [work = std::move(work)]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    co_await work();
  };
  return platform::Task::spawn(executor_, std::move(deferred));
}

double LiveRecapSession::timelineNow() const {
  return std::max(0.0, std::chrono::duration<double>(deps_.steadyNow() - origin_).count());
}

// ---- Life cycle

void LiveRecapSession::start(const LiveRecapSettings& settings) {
  if (!settings.enabled) return stop();
  settings_ = settings;
  const auto& offered = configuration_.windowMinutes;
  if (std::find(offered.begin(), offered.end(), settings.windowMinutes) != offered.end()) windowMinutes_ = settings.windowMinutes;
  rebuildNameMatcher();
  if (isRunning_) {
    syncListening();
    publish();
    return;
  }
  isRunning_ = true;
  const auto id = ++runID_;
  resetForNewRun();
  startPowerMonitor(id);
  startScheduler(id);
  publish();
  setupTask_ = spawn([weak = weak_from_this(), id, transcriber = deps_.transcriber, generator = deps_.generator,
                      source = deps_.audioSource]() -> asio::awaitable<void> {
    if (weak.expired()) co_return;
    using namespace asio::experimental::awaitable_operators;
    auto speechAnswer = transcriber->availability();
    auto modelAnswer = generator->unavailableReason();
    auto startAnswer = source->recordingStart();
    auto allThree = std::move(speechAnswer) && std::move(modelAnswer) && std::move(startAnswer);
    const auto [speech, model, recordingStart] = co_await std::move(allThree);
    const bool cancelled = co_await platform::currentTaskCancelled();
    if (cancelled) co_return;
    if (auto self = weak.lock()) self->finishSetup(id, speech, model, recordingStart);
  });
}

void LiveRecapSession::finishSetup(std::int64_t id, std::optional<LiveRecapState::UnavailableReason> speech,
                                   std::optional<LiveRecapState::UnavailableReason> model,
                                   std::optional<platform::Date> recordingStart) {
  if (id != runID_ || !isRunning_) return;
  unavailable_ = unavailableReason(speech, model);
  // The one conversion from the wall clock: later timeline readings are steady.
  const auto steadyNow = deps_.steadyNow();
  origin_ = recordingStart ? steadyNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(deps_.now() - *recordingStart)
                           : steadyNow;
  availabilityChecked_ = true;
  log_.info("Live recap ready: available {}", !unavailable_.has_value());
  syncListening();
  publish();
}

std::optional<LiveRecapState::UnavailableReason> LiveRecapSession::unavailableReason(
    std::optional<LiveRecapState::UnavailableReason> speech, std::optional<LiveRecapState::UnavailableReason> model) {
  if (speech == LiveRecapState::UnavailableReason::needsNewerOS) return speech;
  return model ? model : speech;
}

asio::awaitable<std::optional<LiveRecapState::UnavailableReason>> LiveRecapSession::systemAvailability() {
  auto transcriber = deps_.transcriber;
  auto generator = deps_.generator;
  const auto speech = co_await transcriber->availability();
  const auto model = co_await generator->unavailableReason();
  co_return unavailableReason(speech, model);
}

void LiveRecapSession::syncListening() {
  if (availabilityChecked_ && isRunning_ && state().isListeningOrReady()) {
    if (!listening_) startListening();
  } else if (listening_) {
    stopListening();
  }
}

void LiveRecapSession::stop() {
  if (!isRunning_) {
    if (!(current_.state == LiveRecapState::off())) publish();
    return;
  }
  isRunning_ = false;
  ++runID_;
  for (auto* task : {&setupTask_, &schedulerTask_, &refreshTask_, &powerTask_, &nameCatchUpTask_}) {
    if (*task) (*task)->cancel();
    task->reset();
  }
  if (powerMonitor_) powerMonitor_->stop();
  powerMonitor_.reset();
  stopListening();
  resetForNewRun();
  spawn([generator = deps_.generator]() -> asio::awaitable<void> { co_await generator->reset(); });
  log_.info("Live recap stopped");
  publish();
}

void LiveRecapSession::resetForNewRun() {
  buffer_ = LiveRecapBuffer(configuration_);
  volatileLines_.clear();
  summary_.reset();
  summaryUpdatedAt_.reset();
  summaryUpdatedSteady_.reset();
  lastRefresh_.reset();
  regenerateAfterRun_ = false;
  notice_.reset();
  if (noticeTask_) noticeTask_->cancel();
  noticeTask_.reset();
  if (nameCueTask_) nameCueTask_->cancel();
  nameCueTask_.reset();
  lastNameMentionAt_.reset();
  lastNameSentenceKey_.reset();
  nameMentionedAt_.reset();
  userPaused_ = resumeAnywayChosen_ = lowPower_ = hot_ = false;
  unavailable_.reset();
  availabilityChecked_ = false;
  if (!isRunning_) windowMinutes_ = settings_.windowMinutes;
}

// ---- State and snapshots

LiveRecapState LiveRecapSession::state() const {
  LiveRecapPolicy::Inputs in;
  in.isActive = isRunning_;
  in.lowPowerMode = lowPower_ && settings_.pauseInLowPower;
  in.thermalState = hot_ ? platform::ThermalState::serious : platform::ThermalState::nominal;
  in.userPaused = userPaused_;
  in.resumeAnyway = resumeAnywayChosen_;
  in.unavailable = unavailable_;
  in.hasSummary = summary_.has_value();
  return LiveRecapPolicy::state(in);
}

LiveRecapSnapshot LiveRecapSession::makeSnapshot() const {
  LiveRecapSnapshot s;
  s.state = state();
  s.windowMinutes = windowMinutes_;
  if (!isRunning_) return s;
  std::int64_t shown = configuration_.transcriptLinesShown;
  const LiveRecapLine* inProgress = nullptr;
  for (auto track : {LiveRecapTrack::you, LiveRecapTrack::remote}) {
    if (auto it = volatileLines_.find(track); it != volatileLines_.end() && (!inProgress || it->second.start > inProgress->start))
      inProgress = &it->second;
  }
  if (inProgress) shown = std::max<std::int64_t>(shown - 1, 0);
  s.recentLines = buffer_.lastLines(shown);
  if (inProgress) s.recentLines.push_back(*inProgress);
  s.summary = summary_;
  s.summaryUpdatedAt = summaryUpdatedAt_;
  s.isPausedByUser = userPaused_;
  s.isRefreshing = refreshTask_.has_value();
  s.notice = notice_;
  s.nameMentionedAt = nameMentionedAt_;
  return s;
}

void LiveRecapSession::publish() {
  auto snapshot = makeSnapshot();
  if (snapshot == current_) return;
  current_ = snapshot;
  snapshots_->publish(std::move(snapshot));
}

// ---- Pausing and power

void LiveRecapSession::pause() {
  if (!isRunning_ || userPaused_) return;
  userPaused_ = true;
  syncListening();
  publish();
}

void LiveRecapSession::resume() {
  if (!isRunning_ || !userPaused_) return;
  userPaused_ = false;
  syncListening();
  publish();
}

void LiveRecapSession::resumeAnyway() {
  if (!isRunning_ || resumeAnywayChosen_) return;
  resumeAnywayChosen_ = true;
  syncListening();
  publish();
}

void LiveRecapSession::startPowerMonitor(std::int64_t id) {
  powerMonitor_ = deps_.makePowerMonitor();
  powerMonitor_->start();
  powerTask_ = spawn([weak = weak_from_this(), monitor = powerMonitor_, id]() -> asio::awaitable<void> {
    auto changes = monitor->changes();
    for (;;) {
      const auto change = co_await changes->receive();
      if (!change) co_return;
      auto self = weak.lock();
      if (!self || self->runID_ != id) co_return;
      (change->condition == LiveRecapPowerMonitor::Condition::thermal ? self->hot_ : self->lowPower_) = change->active;
      self->syncListening();
      self->publish();
    }
  });
}

// ---- Refreshing

void LiveRecapSession::startScheduler(std::int64_t id) {
  schedulerTask_ = spawn([weak = weak_from_this(), id, period = platform::waitFromSeconds(configuration_.refreshCheckSeconds)]() -> asio::awaitable<void> {
    for (;;) {
      co_await platform::sleepFor(period);
      auto self = weak.lock();
      if (!self || self->runID_ != id) co_return;
      self->checkRefresh();
    }
  });
}

void LiveRecapSession::checkRefresh() {
  if (refreshTask_ || !isRunning_ || !availabilityChecked_) return;
  const double t = timelineNow();
  buffer_.trim(t);
  LiveRecapPolicy::RefreshInputs in;
  in.state = state();
  in.now = t;
  in.lastRefresh = lastRefresh_;
  in.newCharacters = buffer_.characters(lastRefresh_.value_or(-1));
  in.newestLineStart = buffer_.newestStart();
  in.otherGenerationRunning = false;
  in.refreshInterval = settings_.refreshSeconds;
  if (LiveRecapPolicy::shouldRefresh(in, configuration_)) startRefresh(t, false);
}

LiveRecapRefreshDecision LiveRecapSession::requestRefresh(LiveRecapRefreshTrigger trigger) {
  using D = LiveRecapRefreshDecision;
  using T = LiveRecapRefreshTrigger;
  if (!isRunning_ || !availabilityChecked_ || !state().isListeningOrReady()) return D::notActive;
  const double t = timelineNow();
  buffer_.trim(t);
  if (trigger == T::manual || trigger == T::windowChanged) {
    if (buffer_.lines(configuration_.windowDuration(windowMinutes_), t).empty()) {
      if (trigger == T::manual) showNotice(LiveRecapNotice::nothingToSummarize);
      return D::notEnoughText;
    }
    if (refreshTask_) {
      if (trigger == T::manual) return D::alreadyRefreshing;
      regenerateAfterRun_ = true;
      return D::queued;
    }
  } else {
    if (summaryUpdatedSteady_ && std::chrono::duration<double>(deps_.steadyNow() - *summaryUpdatedSteady_).count() <
                                     configuration_.refreshOnShowStaleSeconds)
      return D::fresh;
    if (buffer_.characters(lastRefresh_.value_or(-1)) < configuration_.minNewCharactersOnShow) return D::notEnoughText;
    if (refreshTask_) return D::alreadyRefreshing;
  }
  startRefresh(t, trigger == T::manual);
  return D::started;
}

void LiveRecapSession::refreshIfStale() { requestRefresh(LiveRecapRefreshTrigger::panelShown); }
void LiveRecapSession::refreshNow() { requestRefresh(LiveRecapRefreshTrigger::manual); }

void LiveRecapSession::setWindow(std::int64_t minutes) {
  const auto& offered = configuration_.windowMinutes;
  if (std::find(offered.begin(), offered.end(), minutes) == offered.end() || minutes == windowMinutes_) return;
  windowMinutes_ = minutes;
  lastRefresh_.reset();
  ++refreshEpoch_;
  requestRefresh(LiveRecapRefreshTrigger::windowChanged);
  publish();
}

void LiveRecapSession::startRefresh(double now, bool isManual) {
  const auto id = runID_;
  const auto epoch = refreshEpoch_;
  const auto window = windowMinutes_;
  auto lines = buffer_.lines(configuration_.windowDuration(window), now);
  const auto counts = buffer_.counts();
  log_.info("Live recap refresh: {} of {} lines, {} characters buffered", static_cast<std::int64_t>(lines.size()), counts.lines,
            counts.characters);
  notice_.reset();
  refreshTask_ = spawn([weak = weak_from_this(), generator = deps_.generator, lines = std::move(lines), id, epoch, window, now,
                        isManual]() -> asio::awaitable<void> {
    auto given = lines;
    const auto outcome = co_await generator->refresh(std::move(given), window);
    const bool cancelled = co_await platform::currentTaskCancelled();
    if (cancelled) co_return;
    auto self = weak.lock();
    if (!self || self->runID_ != id) co_return;
    self->finishRefresh(epoch, isManual, now, outcome);
  });
  publish();
}

void LiveRecapSession::finishRefresh(std::int64_t epoch, bool isManual, double startedAt, const LiveRecapGenerationOutcome& outcome) {
  refreshTask_.reset();
  if (epoch == refreshEpoch_) {
    using K = LiveRecapGenerationOutcome::Kind;
    using Skip = LiveRecapGenerationOutcome::Skip;
    if (outcome.kind == K::summary) {
      summary_ = outcome.summary;
      summaryUpdatedAt_ = deps_.now();
      summaryUpdatedSteady_ = deps_.steadyNow();
      lastRefresh_ = startedAt;
      clearNameCue();
    } else if (outcome.kind == K::failed) {
      lastRefresh_ = startedAt;
    } else if (isManual && outcome.skip == Skip::otherWorkRunning) {
      showNotice(LiveRecapNotice::busy);
    } else if (isManual && outcome.skip == Skip::noLines) {
      showNotice(LiveRecapNotice::nothingToSummarize);
    }
  }
  if (regenerateAfterRun_) {
    regenerateAfterRun_ = false;
    requestRefresh(LiveRecapRefreshTrigger::windowChanged);
  }
  syncListening();
  publish();
}

void LiveRecapSession::showNotice(LiveRecapNotice notice) {
  notice_ = notice;
  if (noticeTask_) noticeTask_->cancel();
  noticeTask_ = spawn([weak = weak_from_this(), id = runID_, wait = platform::waitFromSeconds(configuration_.noticeSeconds)]() -> asio::awaitable<void> {
    co_await platform::sleepFor(wait);
    const bool cancelled = co_await platform::currentTaskCancelled();
    if (cancelled) co_return;
    auto self = weak.lock();
    if (!self || self->runID_ != id) co_return;
    self->notice_.reset();
    self->noticeTask_.reset();
    self->publish();
  });
  publish();
}

}  // namespace murmory::ai
