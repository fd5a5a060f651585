#include "Intelligence/MeetingRoster/Video/VideoRosterTuning.h"

#include <fmt/format.h>

#include <limits>

#include "Intelligence/MeetingRoster/MeetingRosterLog.h"

namespace murmory::ai {

const VideoRosterTuning VideoRosterTuning::standard{};

void VideoRosterCounts::bump(std::int64_t& counter) {
  if (counter < std::numeric_limits<std::int64_t>::max()) ++counter;
}

std::string VideoRosterCounts::summaryLine(const std::optional<MeetingRosterTimeline>& timeline) const {
  const std::size_t participants = timeline ? timeline->participants.size() : 0;
  const std::size_t events = timeline ? timeline->events.size() : 0;
  const std::size_t intervals = timeline ? timeline->speakingIntervals.size() : 0;
  const double coverage = timeline ? timeline->coverage : 0.0;
  return fmt::format(
      "Video roster: samples={} decodeFailures={} fullReads={} stripReads={} readFailures={} rosterFrames={} "
      "panelFrames={} outlinedFrames={} speakingVisibleFrames={} toasts={} participants={} events={} intervals={} "
      "coverage={:f}",
      samples, decodeFailures, fullReads, stripReads, readFailures, rosterFrames, panelFrames, outlinedFrames,
      speakingVisibleFrames, toasts, participants, events, intervals, coverage);
}

void VideoRosterCounts::log(const std::optional<MeetingRosterTimeline>& timeline) const {
  // Counts and sizes only: no name reaches the log.
  MeetingRosterLog::logger().info("{}", platform::pub(summaryLine(timeline)));
}

}  // namespace murmory::ai
