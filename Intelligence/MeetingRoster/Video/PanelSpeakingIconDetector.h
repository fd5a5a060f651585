#pragma once
// Reads the speaking badge some meeting apps draw right of each participant-panel row: a roundish
// disc holding a glyph that grows tall while the person speaks. Pure and stateless; any thread.
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "Intelligence/MeetingRoster/Video/HighlightColorRange.h"

namespace murmory::ai {

// One badge design.
struct PanelSpeakingIcon {
  HighlightColorRange disc;  // hue band, minSaturation and minValue of a coloured disc
  double glyphMaxValue = 0;  // a dark glyph's pixels are darker than this
  double speakingGlyphHeight = 0;  // glyph height, as a share of the disc's size, that means speaking
  std::pair<double, double> discWidth{0, 0};  // disc size as a share of the picture's width, inclusive
  double rowBand = 0;  // search reach above and below the row's centre, share of the picture's height
  std::optional<std::pair<double, double>> neutralDiscValue;  // present: a grey disc of this value
  double neutralDiscMaxSaturation = 0.3;
  std::optional<double> lightGlyphMinValue;  // present: a light glyph, brighter than this
  bool operator==(const PanelSpeakingIcon&) const = default;
};

struct PanelSpeakingIconDetector {
  // `row` is normalized to the picture (top-left origin); `panelMaxX` above 1 counts as 1.
  // True: a tall glyph; false: a badge without one; none: no badge of this design.
  std::optional<bool> isSpeaking(const cv::Rect2d& row, const cv::Mat& picture, double panelMaxX,
                                 const PanelSpeakingIcon& icon) const;
  // Per row: true when some icon says true, else false when one said false, else none.
  std::vector<std::optional<bool>> badgeStates(const cv::Mat& picture, const std::vector<cv::Rect2d>& rows,
                                               double panelMaxX, const std::vector<PanelSpeakingIcon>& icons) const;
  // The indexes of the rows for which some icon says true.
  std::vector<int> speakingRows(const cv::Mat& picture, const std::vector<cv::Rect2d>& rows, double panelMaxX,
                                const std::vector<PanelSpeakingIcon>& icons) const;
};

}  // namespace murmory::ai
