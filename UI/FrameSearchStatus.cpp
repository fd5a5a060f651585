#include "UI/FrameSearchStatus.h"

#include <algorithm>
#include <cmath>

namespace murmory::ui {

FrameSearchStatus& FrameSearchStatus::shared() {
  // Never destroyed: views and the service's follower may reach it until the process ends.
  static auto* status = new FrameSearchStatus;
  return *status;
}

std::optional<ai::FrameIndexStatus> FrameSearchStatus::status(std::int64_t recordingId) const {
  const auto all = statuses.value();
  const auto found = all.find(recordingId);
  if (found == all.end()) return std::nullopt;
  return found->second;
}

void FrameSearchStatus::apply(const ai::FrameSearchEvent& event) {
  using K = ai::FrameSearchEvent::Kind;
  switch (event.kind) {
    case K::statusChanged: {
      auto all = statuses.value();
      all[event.recordingId] = event.status;
      statuses.set(std::move(all));  // announces only a different map
      break;
    }
    case K::jobStarted:
      activeRecordingId.set(event.recordingId);
      activeKind.set(event.jobKind);
      activeProgress.set(std::nullopt);
      break;
    case K::jobProgress: {
      if (activeRecordingId.value() != event.recordingId) break;
      if (!std::isfinite(event.fraction)) break;
      activeProgress.set(std::clamp(event.fraction, 0.0, 1.0));
      break;
    }
    case K::jobEnded:
      if (activeRecordingId.value() != event.recordingId) break;
      activeRecordingId.set(std::nullopt);
      activeKind.set(std::nullopt);
      activeProgress.set(std::nullopt);
      break;
    case K::pauseChanged: pauseReason.set(event.pause); break;
    case K::queueChanged: waitingCount.set(std::max(event.waiting, 0)); break;
    case K::modelStateChanged: modelState.set(event.modelState); break;
    case K::serviceStarted: serviceGeneration.set(serviceGeneration.value() + 1); break;
  }
}

}  // namespace murmory::ui
