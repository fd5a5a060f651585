#pragma once
// The picture of video search that the user interface (and `murmory status`) draws from: every
// recording's index status heard of, the running job and how far it is, why indexing is held, how
// many jobs wait, the visual model's state and how often the service has started. It only folds
// the service's events into these values; each value announces a change only when it changes.
// Entries of `statuses` are added and replaced, never removed.
//
// The application applies events on its main loop, in the order the service sent them; reads
// are safe from any thread.
#include <cstdint>
#include <map>
#include <optional>

#include "Intelligence/FrameSearch/FrameIndexTypes.h"
#include "UI/Published.h"

namespace murmory::ui {

class FrameSearchStatus {
 public:
  // The process's one status, as the application and its views use it.
  static FrameSearchStatus& shared();
  FrameSearchStatus() = default;
  FrameSearchStatus(const FrameSearchStatus&) = delete;
  FrameSearchStatus& operator=(const FrameSearchStatus&) = delete;

  Published<std::map<std::int64_t, ai::FrameIndexStatus>> statuses;
  Published<std::optional<std::int64_t>> activeRecordingId;
  Published<std::optional<ai::FrameIndexJobKind>> activeKind;
  Published<std::optional<double>> activeProgress;  // 0 to 1
  Published<std::optional<ai::FrameIndexPauseReason>> pauseReason;
  Published<int> waitingCount{0};  // never negative
  Published<ai::FrameSearchModelState> modelState{ai::FrameSearchModelState::unavailable()};
  Published<int> serviceGeneration{0};  // serviceStarted events seen

  // The recording's last status applied; none when none was.
  std::optional<ai::FrameIndexStatus> status(std::int64_t recordingId) const;
  // Folds one event; never fails. Progress counts only for the running job, clamped to 0..1 (not a
  // number and infinities ignored); a job's end counts only for the running job.
  void apply(const ai::FrameSearchEvent& event);
};

}  // namespace murmory::ui
