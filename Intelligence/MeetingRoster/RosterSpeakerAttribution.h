#pragma once
// Names a finished transcript's anonymous lines (numbered clusters and unknown speakers) from the
// meeting roster's speaking intervals: a whole cluster by its summed overlap with one name, a line
// by its own overlap, with a guard against short switches to another name. The user's lines and
// lines that already carry a name are never touched. A pure function, callable from any thread.
#include <map>
#include <string>
#include <vector>

#include "Intelligence/MeetingRoster/MeetingRosterConfiguration.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"
#include "Intelligence/Transcription/TranscriptionEngine.h"

namespace murmory::ai {

struct RosterSpeakerAttribution {
  // Same length and order as the input.
  static std::vector<TranscriptionEngine::Segment> attribute(const std::vector<TranscriptionEngine::Segment>& segments,
                                                             const MeetingRosterTimeline& timeline,
                                                             const MeetingRosterConfiguration& configuration);

  using IntervalsByName = std::map<std::string, std::vector<MeetingRosterTimeline::SpeakingInterval>>;
  // Positive overlap seconds of the line's own span with each name's intervals; names without any are absent.
  static std::map<std::string, double> overlaps(const TranscriptionEngine::Segment& segment,
                                                const IntervalsByName& intervals);
};

}  // namespace murmory::ai
