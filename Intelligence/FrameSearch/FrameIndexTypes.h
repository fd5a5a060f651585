#pragma once
// The values frame indexing speaks in: the kinds and origins of jobs, why indexing pauses or a job
// stops, how a job fails and ends, a recording's index status, and the events the scheduler reports.
// Plain values, safe to copy between threads.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Intelligence/FrameSearch/FrameSearchModelState.h"
#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"

namespace murmory::ai {

enum class FrameIndexJobKind { full, visualOnly };
// "full" or "visualOnly".
std::string_view rawValue(FrameIndexJobKind kind);

// Who asked; compared by value, userRequested highest.
enum class FrameIndexOrigin : int { backfill = 0, newRecording = 1, userRequested = 2 };
// "background", "new recording", "asked for": the words of the scheduler's log lines.
std::string_view logWords(FrameIndexOrigin origin);

// Declaration order is the order of precedence when one reason is shown.
enum class FrameIndexPauseReason { recording, lowPowerMode, thermal, memoryPressure, otherProcessing, searching };
inline constexpr std::array<FrameIndexPauseReason, 6> allFrameIndexPauseReasons{
    FrameIndexPauseReason::recording,      FrameIndexPauseReason::lowPowerMode,    FrameIndexPauseReason::thermal,
    FrameIndexPauseReason::memoryPressure, FrameIndexPauseReason::otherProcessing, FrameIndexPauseReason::searching};
std::string_view rawValue(FrameIndexPauseReason reason);
std::optional<FrameIndexPauseReason> frameIndexPauseReason(std::string_view rawValue);
// A fraction as whole percent, cut down, within 0 and 100 ("37%"); not a number reads as 0.
std::string percentText(double fraction);
// The reason to show for a set of active reasons: the first in declaration order; none when empty.
std::optional<FrameIndexPauseReason> shownPauseReason(const std::set<FrameIndexPauseReason>& active);

struct FrameIndexStopReason {
  enum class Kind { paused, preempted, cancelledByUser, recordingDeleted, disabled, shuttingDown };
  Kind kind = Kind::shuttingDown;
  FrameIndexPauseReason pause = FrameIndexPauseReason::recording;  // paused only

  static FrameIndexStopReason paused(FrameIndexPauseReason reason) { return {Kind::paused, reason}; }
  static FrameIndexStopReason preempted() { return {Kind::preempted}; }
  static FrameIndexStopReason cancelledByUser() { return {Kind::cancelledByUser}; }
  static FrameIndexStopReason recordingDeleted() { return {Kind::recordingDeleted}; }
  static FrameIndexStopReason disabled() { return {Kind::disabled}; }
  static FrameIndexStopReason shuttingDown() { return {Kind::shuttingDown}; }

  // 1 paused and preempted, 2 disabled and shuttingDown, 3 cancelledByUser, 4 recordingDeleted.
  int precedence() const;
  // The job's end line ("turned off" for disabled) and the scheduler's lines ("automatic indexing
  // turned off"); every other reason reads the same in both.
  std::string indexingLogName() const;
  std::string schedulerLogName() const;

  bool operator==(const FrameIndexStopReason& other) const {
    return kind == other.kind && (kind != Kind::paused || pause == other.pause);
  }
};

struct FrameIndexFailure {
  enum class Kind { unreadableVideo, videoDownloadFailed, textReaderBusy, storageFailed, unknown };
  Kind kind = Kind::unknown;
  bool canRetry = true;

  // The case name, also the stored last error.
  static std::string_view name(Kind kind);
  static std::optional<Kind> kindNamed(std::string_view name);
  bool operator==(const FrameIndexFailure&) const = default;
};

struct FrameIndexJobRequest {
  std::int64_t recordingId = 0;
  std::filesystem::path videoURL;
  FrameIndexJobKind kind = FrameIndexJobKind::full;
  FrameIndexOrigin origin = FrameIndexOrigin::backfill;
  VideoFileIdentity identity;  // the size and modification time the job expects of the file
  bool reset = false;          // start the stored index over instead of resuming it
  bool operator==(const FrameIndexJobRequest&) const = default;
};

struct FrameIndexJobOutcome {
  enum class Case { completed, stopped, failed, restartNeeded };
  Case kind = Case::restartNeeded;
  int keptFrames = 0;                        // completed: the whole stored index's kept frames
  std::optional<std::string> visualModelID;  // completed: the model covering every kept frame
  FrameIndexStopReason stopReason;           // stopped
  FrameIndexFailure failure;                 // failed

  static FrameIndexJobOutcome completed(int keptFrames, std::optional<std::string> visualModelID) {
    return {Case::completed, keptFrames, std::move(visualModelID), {}, {}};
  }
  static FrameIndexJobOutcome stopped(FrameIndexStopReason reason) { return {Case::stopped, 0, std::nullopt, reason, {}}; }
  static FrameIndexJobOutcome failed(FrameIndexFailure failure) { return {Case::failed, 0, std::nullopt, {}, failure}; }
  static FrameIndexJobOutcome restartNeeded() { return {}; }

  // "completed, 12 frames, visual: true", "stopped: ...", "failed: storageFailed, can retry: true",
  // "restart needed": the job's end line (stop reasons by their indexing names) and the scheduler's.
  std::string indexingLogName() const;
  std::string schedulerLogName() const;

  bool operator==(const FrameIndexJobOutcome& other) const;
};

enum class FrameSearchUnavailableReason { starting, libraryUnavailable };
enum class FrameTextOnlyReason { modelNotInstalled, videoNotLocal, visualFailed, autoIndexingOff };

struct FrameVideoAvailability {
  enum class Kind { inICloud, local, notReady, missing };
  Kind kind = Kind::missing;
  std::int64_t bytes = 0;  // inICloud
  // local from local, inICloud with its bytes, notReady from muxPending, missing from missing.
  static FrameVideoAvailability of(const VideoFileState& state);
  bool operator==(const FrameVideoAvailability&) const = default;
};

struct FrameVisualCoverage {
  enum class Kind { textOnly, addingVisual, visual };
  Kind kind = Kind::textOnly;
  FrameTextOnlyReason textOnlyReason = FrameTextOnlyReason::modelNotInstalled;  // textOnly
  std::optional<double> fraction;                                                 // addingVisual
  bool operator==(const FrameVisualCoverage&) const = default;
};

// A recording's index status as the user sees it.
struct FrameIndexStatus {
  enum class Kind { unavailable, notIndexed, queued, indexing, ready, failed, downloadingVideo, cancelled };
  Kind kind = Kind::unavailable;
  FrameSearchUnavailableReason unavailableReason = FrameSearchUnavailableReason::starting;  // unavailable
  FrameVideoAvailability video;                                                             // notIndexed
  std::optional<FrameIndexPauseReason> pause;                                               // queued, indexing
  double fraction = 0;                                                                      // indexing
  FrameVisualCoverage coverage;                                                             // ready
  FrameIndexFailure failure;                                                                // failed

  static FrameIndexStatus unavailable(FrameSearchUnavailableReason reason);
  static FrameIndexStatus notIndexed(FrameVideoAvailability video);
  static FrameIndexStatus queued(std::optional<FrameIndexPauseReason> pause);
  static FrameIndexStatus indexing(double fraction, std::optional<FrameIndexPauseReason> pause);
  static FrameIndexStatus ready(FrameVisualCoverage coverage);
  static FrameIndexStatus failed(FrameIndexFailure failure);
  static FrameIndexStatus downloadingVideo();
  static FrameIndexStatus cancelled();

  // One token without blanks: "ready-visual", "indexing-40%-paused-thermal", "failed-storageFailed"...
  std::string text() const;
  bool operator==(const FrameIndexStatus&) const = default;
};

struct FrameSearchEvent {
  enum class Kind { statusChanged, jobStarted, jobProgress, jobEnded, pauseChanged, queueChanged, modelStateChanged,
                    serviceStarted };
  Kind kind = Kind::serviceStarted;
  std::int64_t recordingId = 0;                // status and job events
  FrameIndexStatus status;                     // statusChanged
  FrameIndexJobKind jobKind = FrameIndexJobKind::full;  // jobStarted
  double fraction = 0;                         // jobProgress
  std::optional<FrameIndexPauseReason> pause;  // pauseChanged
  int waiting = 0;                             // queueChanged
  FrameSearchModelState modelState;            // modelStateChanged

  static FrameSearchEvent statusChanged(std::int64_t id, FrameIndexStatus status);
  static FrameSearchEvent jobStarted(std::int64_t id, FrameIndexJobKind kind);
  static FrameSearchEvent jobProgress(std::int64_t id, double fraction);
  static FrameSearchEvent jobEnded(std::int64_t id);
  static FrameSearchEvent pauseChanged(std::optional<FrameIndexPauseReason> pause);
  static FrameSearchEvent queueChanged(int waiting);
  static FrameSearchEvent modelStateChanged(FrameSearchModelState state);
  static FrameSearchEvent serviceStarted() { return {}; }
  bool operator==(const FrameSearchEvent&) const = default;
};

}  // namespace murmory::ai
