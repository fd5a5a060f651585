#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12's false report on asio's coroutine frames
#endif
#include "UI/LiveRecapCoordinator.h"

#include "Intelligence/LiveRecap/LiveRecapSession.h"
#include "Intelligence/LiveRecap/LiveRecapSettingsStore.h"
#include "Platform/Concurrency.h"
#include "UI/RecordingState.h"

namespace murmory::ui {

using ai::LiveRecapState;

std::shared_ptr<LiveRecapCoordinator> LiveRecapCoordinator::create(Options options) {
  if (!options.defaults) options.defaults = &platform::UserDefaults::standard();
  if (!options.isRecording) options.isRecording = &RecordingState::shared().isRecording;
  if (!options.executor) options.executor = platform::mainContext().get_executor();
  return std::shared_ptr<LiveRecapCoordinator>(new LiveRecapCoordinator(std::move(options)));
}

LiveRecapCoordinator::LiveRecapCoordinator(Options options) : o_(std::move(options)) {}

LiveRecapCoordinator::~LiveRecapCoordinator() {
  recordingToken_.reset();
  if (session_) session_->stop();
}

void LiveRecapCoordinator::attach(std::shared_ptr<ai::LiveRecapSession> session) {
  session_ = std::move(session);
  session_->onNameAlert = [weak = weak_from_this()](const ai::LiveRecapNameAlertEvent& event) {
    auto self = weak.lock();
    if (!self || !self->o_.announce) return;
    // The notice stays on this machine; neither the name nor what was said reaches the log.
    if (event.kind == ai::LiveRecapNameAlertEvent::Kind::mentioned) {
      self->o_.announce("Your name came up", "Someone in the meeting mentioned you.");
    } else if (event.summary) {
      self->o_.announce("What you missed", event.summary->headline);
    }
  };
  refreshAvailability();
  // Changes may be set on any thread; the session is driven on its loop.
  recordingToken_ = o_.isRecording->subscribe([weak = weak_from_this(), executor = o_.executor](const bool& recording) {
    asio::post(executor, [weak, recording] {
      if (auto self = weak.lock()) self->recordingChanged(recording);
    });
  });
}

void LiveRecapCoordinator::refreshAvailability() {
  auto ask = [weak = weak_from_this(), session = session_]() -> asio::awaitable<void> {
    const auto reason = co_await session->systemAvailability();
    if (auto self = weak.lock()) {
      self->unavailable_ = reason;
      self->availabilityKnown_ = true;
    }
  };
  platform::spawn(o_.executor, std::move(ask), asio::detached);
}

void LiveRecapCoordinator::recordingChanged(bool recording) {
  if (!session_) return;
  if (!recording) {
    session_->stop();
    return;
  }
  const auto settings = ai::LiveRecapSettingsStore::load(*o_.defaults);
  log_.info("Live recap for this recording: {}", settings.enabled ? 1 : 0);
  session_->start(settings);  // not enabled: stays off
}

std::string LiveRecapCoordinator::describe(const LiveRecapState& state) {
  using K = LiveRecapState::Kind;
  using P = LiveRecapState::PauseReason;
  using U = LiveRecapState::UnavailableReason;
  switch (state.kind) {
    case K::off: return "off";
    case K::listening: return "listening";
    case K::ready: return "ready";
    case K::paused:
      if (state.pauseReason == P::lowPower) return "paused (low power)";
      if (state.pauseReason == P::thermal) return "paused (the computer is hot)";
      return "paused";
    case K::unavailable:
      if (state.unavailableReason == U::speechModelMissing) return "not available on this system (no speech model installed)";
      if (state.unavailableReason == U::needsAppleIntelligence)
        return "not available (no local model: install one with `murmory ai install`, and keep AI on)";
      return "not available on this system";
  }
  return "off";
}

std::string LiveRecapCoordinator::statusText() const {
  if (!session_) return "starting";
  const auto& state = session_->currentSnapshot().state;
  if (!(state == LiveRecapState::off())) return describe(state);
  if (!ai::LiveRecapSettingsStore::load(*o_.defaults).enabled) return "off";
  if (availabilityKnown_ && unavailable_) return describe(LiveRecapState::unavailable(*unavailable_));
  return "waiting for a recording";
}

std::vector<std::string> LiveRecapCoordinator::showRecap() {
  if (!session_) return {"Live recap: " + statusText()};
  session_->refreshIfStale();
  const auto& snapshot = session_->currentSnapshot();
  std::string first = "Live recap: " + statusText();
  if (snapshot.summaryUpdatedAt) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *snapshot.summaryUpdatedAt);
    first += " (updated " + std::to_string(std::max<std::int64_t>(age.count(), 0)) + " s ago, last " +
             std::to_string(snapshot.windowMinutes) + " min)";
  } else if (snapshot.state.kind == LiveRecapState::Kind::listening) {
    first += " (no summary yet)";
  }
  std::vector<std::string> lines{std::move(first)};
  if (snapshot.summary) {
    lines.push_back(snapshot.summary->headline);
    for (const auto& bullet : snapshot.summary->bullets) lines.push_back("- " + bullet);
  }
  return lines;
}

}  // namespace murmory::ui
