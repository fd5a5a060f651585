#pragma once
// All mutable state of one video roster analysis: the frame view in force, the speaker memory,
// name sightings and join/leave notices, the snapshots handed to the roster differ (directly, or
// held back and replayed under consolidated spellings when the layout consolidates names), and
// the counters. Owned by the one task that runs the analysis; never shared.
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Intelligence/MeetingRoster/RosterDiffer.h"
#include "Intelligence/MeetingRoster/Video/MeetingVideoFrameView.h"
#include "Intelligence/MeetingRoster/Video/VideoRosterConsolidator.h"
#include "Intelligence/MeetingRoster/Video/VideoRosterTuning.h"

namespace murmory::ai {

// The speaking name the analysis gives the user when the microphone meter shows speech: U+0001
// then "self". Recognized text never holds control characters (they are removed where it enters),
// so no reading can be taken for it.
inline constexpr std::string_view videoRosterSelfMarker = "\x01self";

struct VideoRosterRun {
  struct NamedTile {
    cv::Rect2d tile;
    std::string name;
    double readAt = 0;
  };
  struct UnnamedTile {
    cv::Rect2d tile;
    double readAt = 0;
  };
  struct Strip {
    double bottom = 0;
    double at = 0;
  };

  VideoRosterRun(const VideoLayoutProfile& profile, MeetingRosterConfiguration configuration, VideoRosterTuning tuning,
                 double audioLeadTime, std::optional<std::string> selfHint);

  const VideoLayoutProfile* profile;  // a shared constant table
  MeetingRosterConfiguration configuration;
  VideoRosterTuning tuning;
  double audioLeadTime = 0;
  RosterDiffer differ;
  std::optional<MeetingVideoFrameView> view;
  double lastFullReadVideoTime = -std::numeric_limits<double>::infinity();
  double lastTime = -std::numeric_limits<double>::infinity();
  std::optional<NamedTile> lastSpeaker;
  std::optional<UnnamedTile> lastUnnamedTile;
  std::optional<cv::Rect2d> lastOutline;
  std::vector<RecognizedTextLine> lastRawLines;
  std::optional<cv::Rect2d> lastMeterBox;
  std::optional<Strip> strip;
  std::optional<std::string> lastSpeakerSource;
  std::vector<MeetingRosterTimeline::Event> toastEvents;
  bool usable = false;
  bool sawCallEvidence = false;
  VideoRosterCounts counts;
  std::optional<std::string> selfHint;
  std::vector<VideoNameSighting> sightings;
  std::vector<RosterSnapshot> buffered;

  // Every name a fully read frame shows, at its video time (consolidating layouts only).
  void recordSightings(const MeetingVideoFrameView& frameView, double time);
  // New join and leave notices at timeline time; the people who joined, as entries.
  std::vector<RosterSnapshot::Entry> recordToasts(const std::vector<VideoRosterToast>& toasts, double time);
  void add(const RosterSnapshot& snapshot);
  // The buffered snapshots replayed under consolidated spellings through a copy of the differ,
  // and whether any carried roster content.
  std::pair<RosterDiffer, bool> replayConsolidated() const;
  // The timeline ending at `end`, or none when the video gave no roster. Changes nothing.
  std::optional<MeetingRosterTimeline> finish(double end) const;

  VideoRosterConsolidator consolidator() const;

 private:
  bool hasRowMate(const VideoTileLabel& label, const MeetingVideoFrameView& frameView) const;
};

}  // namespace murmory::ai
