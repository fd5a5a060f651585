#pragma once
// The fixed thresholds of one video roster analysis, and the counters of what happened in it with
// the one summary line that reports them.
#include <cstdint>
#include <optional>

#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"

namespace murmory::ai {

struct VideoRosterTuning {
  double keyframeToleranceShare = 0.4;  // of the sample interval
  double maxKeyframeTolerance = 0.2;   // seconds
  double minRereadGap = 1.0;           // seconds between full reads of a changed picture
  double toastRepeatWindow = 15.0;     // a notice repeated within this is the same notice
  double sameTileIoU = 0.8;
  double stripCutOffExtent = 0.92;
  double labelMaxTileShare = 1.1;
  double rowMateMaxBaselineShift = 0.008;
  double rowMateMinSeparation = 0.045;
  double rowMateMinGap = 0.012;
  double stripMaxBottom = 0.2;  // labels or tiles ending above this belong to the strip along the top
  double stripMemory = 120.0;
  double belowStripMargin = 0.01;
  double tileTitleMaxGap = 0.05;
  double tileTitleMaxCentreShift = 0.04;
  double meterGreenShare = 0.0015;
  int backdropThumbnailWidth = 192;
  int backdropThumbnailHeight = 108;
  static const VideoRosterTuning standard;
  bool operator==(const VideoRosterTuning&) const = default;
};

// Saturating: a counter stops at the largest value instead of wrapping.
struct VideoRosterCounts {
  std::int64_t samples = 0;
  std::int64_t decodeFailures = 0;
  std::int64_t fullReads = 0;
  std::int64_t stripReads = 0;
  std::int64_t readFailures = 0;
  std::int64_t rosterFrames = 0;
  std::int64_t panelFrames = 0;
  std::int64_t outlinedFrames = 0;
  std::int64_t speakingVisibleFrames = 0;
  std::int64_t toasts = 0;
  bool operator==(const VideoRosterCounts&) const = default;

  static void bump(std::int64_t& counter);
  // "Video roster: samples=… coverage=…", with the timeline's sizes (0 without one).
  std::string summaryLine(const std::optional<MeetingRosterTimeline>& timeline) const;
  // Writes the summary line to the roster log at info level.
  void log(const std::optional<MeetingRosterTimeline>& timeline) const;
};

}  // namespace murmory::ai
