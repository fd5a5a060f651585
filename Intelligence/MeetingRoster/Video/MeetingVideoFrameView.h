#pragma once
// What one fully read frame of a meeting video says about the call: who is listed (the panel's
// rows, or the names on the tiles), the notices on screen, whether the frame shows the call at
// all, the stage name and where the user's microphone meter sits. Built after every successful
// full read and reused by the frames until the next one. An immutable value.
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/MeetingRoster/Video/VideoLayoutProfile.h"
#include "Intelligence/MeetingRoster/Video/VideoRosterTuning.h"

namespace murmory::ai {

struct MeetingVideoFrameView {
  std::vector<RosterSnapshot::Entry> entries;
  bool rosterVisible = false;  // a complete panel
  std::vector<VideoTileLabel> labels;
  std::vector<VideoRosterToast> toasts;
  bool foundPanel = false;
  std::vector<cv::Rect2d> panelRows;  // row i holds entry i of a panel
  std::optional<std::vector<std::string>> wholeList;  // every name of a complete panel
  bool outOfCall = false;
  std::optional<VideoTileLabel> stage;
  std::optional<cv::Rect2d> meterBox;
  bool operator==(const MeetingVideoFrameView&) const = default;

  // `lines` as sanitizedLines gives them; `picture` BGR.
  MeetingVideoFrameView(const std::vector<RecognizedTextLine>& lines, const cv::Mat& picture,
                        const VideoLayoutProfile& profile, const VideoRosterTuning& tuning);
  MeetingVideoFrameView() = default;

  // The empty view of frames before any successful full read.
  static const MeetingVideoFrameView& unseen();

  // Mean grey level (0 to 1) of `box` in a grey picture of width x height bytes, the box clamped to
  // the picture's edge rows and columns.
  static double meanLuma(const std::vector<std::uint8_t>& pixels, int width, int height, const cv::Rect2d& box);

  // The name to use for a highlighted tile named `name` on this frame, or none.
  std::optional<std::string> outlinedName(const std::string& name, const VideoLayoutProfile& profile,
                                          const MeetingRosterConfiguration& configuration) const;
};

}  // namespace murmory::ai
