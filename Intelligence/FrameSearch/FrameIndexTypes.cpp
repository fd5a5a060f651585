#include "Intelligence/FrameSearch/FrameIndexTypes.h"

#include <algorithm>
#include <cmath>

namespace murmory::ai {

std::string_view rawValue(FrameIndexJobKind kind) { return kind == FrameIndexJobKind::full ? "full" : "visualOnly"; }

std::string_view logWords(FrameIndexOrigin origin) {
  switch (origin) {
    case FrameIndexOrigin::backfill: return "background";
    case FrameIndexOrigin::newRecording: return "new recording";
    case FrameIndexOrigin::userRequested: return "asked for";
  }
  return "background";
}

std::string_view rawValue(FrameIndexPauseReason reason) {
  switch (reason) {
    case FrameIndexPauseReason::recording: return "recording";
    case FrameIndexPauseReason::lowPowerMode: return "lowPowerMode";
    case FrameIndexPauseReason::thermal: return "thermal";
    case FrameIndexPauseReason::memoryPressure: return "memoryPressure";
    case FrameIndexPauseReason::otherProcessing: return "otherProcessing";
    case FrameIndexPauseReason::searching: return "searching";
  }
  return "recording";
}

std::optional<FrameIndexPauseReason> frameIndexPauseReason(std::string_view text) {
  for (auto reason : allFrameIndexPauseReasons)
    if (rawValue(reason) == text) return reason;
  return std::nullopt;
}

std::optional<FrameIndexPauseReason> shownPauseReason(const std::set<FrameIndexPauseReason>& active) {
  for (auto reason : allFrameIndexPauseReasons)
    if (active.count(reason)) return reason;
  return std::nullopt;
}

int FrameIndexStopReason::precedence() const {
  switch (kind) {
    case Kind::paused:
    case Kind::preempted: return 1;
    case Kind::disabled:
    case Kind::shuttingDown: return 2;
    case Kind::cancelledByUser: return 3;
    case Kind::recordingDeleted: return 4;
  }
  return 1;
}

std::string FrameIndexStopReason::indexingLogName() const {
  if (kind == Kind::disabled) return "turned off";
  return schedulerLogName();
}

std::string FrameIndexStopReason::schedulerLogName() const {
  switch (kind) {
    case Kind::paused: return "paused (" + std::string(rawValue(pause)) + ")";
    case Kind::preempted: return "preempted";
    case Kind::cancelledByUser: return "cancelled by the user";
    case Kind::recordingDeleted: return "recording deleted";
    case Kind::disabled: return "automatic indexing turned off";
    case Kind::shuttingDown: return "shutting down";
  }
  return "shutting down";
}

std::string_view FrameIndexFailure::name(Kind kind) {
  switch (kind) {
    case Kind::unreadableVideo: return "unreadableVideo";
    case Kind::videoDownloadFailed: return "videoDownloadFailed";
    case Kind::textReaderBusy: return "textReaderBusy";
    case Kind::storageFailed: return "storageFailed";
    case Kind::unknown: return "unknown";
  }
  return "unknown";
}

std::optional<FrameIndexFailure::Kind> FrameIndexFailure::kindNamed(std::string_view text) {
  for (auto kind : {Kind::unreadableVideo, Kind::videoDownloadFailed, Kind::textReaderBusy, Kind::storageFailed, Kind::unknown})
    if (name(kind) == text) return kind;
  return std::nullopt;
}

namespace {

std::string outcomeName(const FrameIndexJobOutcome& o, bool scheduler) {
  using Case = FrameIndexJobOutcome::Case;
  switch (o.kind) {
    case Case::completed:
      return "completed, " + std::to_string(o.keptFrames) + " frames, visual: " + (o.visualModelID ? "true" : "false");
    case Case::stopped:
      return "stopped: " + (scheduler ? o.stopReason.schedulerLogName() : o.stopReason.indexingLogName());
    case Case::failed:
      return "failed: " + std::string(FrameIndexFailure::name(o.failure.kind)) + ", can retry: " +
             (o.failure.canRetry ? "true" : "false");
    case Case::restartNeeded: return "restart needed";
  }
  return "restart needed";
}

}  // namespace

std::string FrameIndexJobOutcome::indexingLogName() const { return outcomeName(*this, false); }
std::string FrameIndexJobOutcome::schedulerLogName() const { return outcomeName(*this, true); }

bool FrameIndexJobOutcome::operator==(const FrameIndexJobOutcome& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Case::completed: return keptFrames == other.keptFrames && visualModelID == other.visualModelID;
    case Case::stopped: return stopReason == other.stopReason;
    case Case::failed: return failure == other.failure;
    case Case::restartNeeded: return true;
  }
  return true;
}

FrameVideoAvailability FrameVideoAvailability::of(const VideoFileState& state) {
  switch (state.kind) {
    case VideoFileState::Kind::local: return {Kind::local, 0};
    case VideoFileState::Kind::inICloud: return {Kind::inICloud, state.bytes};
    case VideoFileState::Kind::muxPending: return {Kind::notReady, 0};
    case VideoFileState::Kind::missing: return {Kind::missing, 0};
  }
  return {};
}

FrameIndexStatus FrameIndexStatus::unavailable(FrameSearchUnavailableReason reason) {
  FrameIndexStatus s;
  s.kind = Kind::unavailable;
  s.unavailableReason = reason;
  return s;
}
FrameIndexStatus FrameIndexStatus::notIndexed(FrameVideoAvailability video) {
  FrameIndexStatus s;
  s.kind = Kind::notIndexed;
  s.video = video;
  return s;
}
FrameIndexStatus FrameIndexStatus::queued(std::optional<FrameIndexPauseReason> pause) {
  FrameIndexStatus s;
  s.kind = Kind::queued;
  s.pause = pause;
  return s;
}
FrameIndexStatus FrameIndexStatus::indexing(double fraction, std::optional<FrameIndexPauseReason> pause) {
  FrameIndexStatus s;
  s.kind = Kind::indexing;
  s.fraction = fraction;
  s.pause = pause;
  return s;
}
FrameIndexStatus FrameIndexStatus::ready(FrameVisualCoverage coverage) {
  FrameIndexStatus s;
  s.kind = Kind::ready;
  s.coverage = coverage;
  return s;
}
FrameIndexStatus FrameIndexStatus::failed(FrameIndexFailure failure) {
  FrameIndexStatus s;
  s.kind = Kind::failed;
  s.failure = failure;
  return s;
}
FrameIndexStatus FrameIndexStatus::downloadingVideo() {
  FrameIndexStatus s;
  s.kind = Kind::downloadingVideo;
  return s;
}
FrameIndexStatus FrameIndexStatus::cancelled() {
  FrameIndexStatus s;
  s.kind = Kind::cancelled;
  return s;
}

std::string percentText(double fraction) {
  const double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
  return std::to_string(static_cast<int>(clamped * 100)) + "%";
}

namespace {

std::string pauseSuffix(const std::optional<FrameIndexPauseReason>& pause) {
  return pause ? "-paused-" + std::string(rawValue(*pause)) : "";
}

}  // namespace

std::string FrameIndexStatus::text() const {
  switch (kind) {
    case Kind::unavailable:
      return unavailableReason == FrameSearchUnavailableReason::starting ? "unavailable-starting" : "unavailable-library";
    case Kind::notIndexed: {
      static constexpr const char* words[] = {"in-cloud", "local", "not-ready", "missing"};
      return "not-indexed-" + std::string(words[static_cast<int>(video.kind)]);
    }
    case Kind::queued: return "queued" + pauseSuffix(pause);
    case Kind::indexing: return "indexing-" + percentText(fraction) + pauseSuffix(pause);
    case Kind::ready:
      switch (coverage.kind) {
        case FrameVisualCoverage::Kind::visual: return "ready-visual";
        case FrameVisualCoverage::Kind::addingVisual:
          return "ready-adding-visual" + (coverage.fraction ? "-" + percentText(*coverage.fraction) : std::string());
        case FrameVisualCoverage::Kind::textOnly: {
          static constexpr const char* words[] = {"model-not-installed", "video-not-local", "visual-failed",
                                                  "auto-indexing-off"};
          return "ready-text-only-" + std::string(words[static_cast<int>(coverage.textOnlyReason)]);
        }
      }
      return "ready";
    case Kind::failed: return "failed-" + std::string(FrameIndexFailure::name(failure.kind));
    case Kind::downloadingVideo: return "downloading-video";
    case Kind::cancelled: return "cancelled";
  }
  return "unavailable-starting";
}

FrameSearchEvent FrameSearchEvent::statusChanged(std::int64_t id, FrameIndexStatus status) {
  FrameSearchEvent e;
  e.kind = Kind::statusChanged;
  e.recordingId = id;
  e.status = std::move(status);
  return e;
}
FrameSearchEvent FrameSearchEvent::jobStarted(std::int64_t id, FrameIndexJobKind kind) {
  FrameSearchEvent e;
  e.kind = Kind::jobStarted;
  e.recordingId = id;
  e.jobKind = kind;
  return e;
}
FrameSearchEvent FrameSearchEvent::jobProgress(std::int64_t id, double fraction) {
  FrameSearchEvent e;
  e.kind = Kind::jobProgress;
  e.recordingId = id;
  e.fraction = fraction;
  return e;
}
FrameSearchEvent FrameSearchEvent::jobEnded(std::int64_t id) {
  FrameSearchEvent e;
  e.kind = Kind::jobEnded;
  e.recordingId = id;
  return e;
}
FrameSearchEvent FrameSearchEvent::pauseChanged(std::optional<FrameIndexPauseReason> pause) {
  FrameSearchEvent e;
  e.kind = Kind::pauseChanged;
  e.pause = pause;
  return e;
}
FrameSearchEvent FrameSearchEvent::queueChanged(int waiting) {
  FrameSearchEvent e;
  e.kind = Kind::queueChanged;
  e.waiting = waiting;
  return e;
}

FrameSearchEvent FrameSearchEvent::modelStateChanged(FrameSearchModelState state) {
  FrameSearchEvent e;
  e.kind = Kind::modelStateChanged;
  e.modelState = std::move(state);
  return e;
}

}  // namespace murmory::ai
