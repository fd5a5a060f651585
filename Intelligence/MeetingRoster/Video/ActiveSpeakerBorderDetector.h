#pragma once
// Finds the coloured frame a meeting app draws around the speaking participant's tile: the
// picture scaled down, pixels of a highlight colour marked (strictest saturation first), marked
// pixels grouped into shapes, and the shapes kept whose box looks like a tile's outline (three
// sides drawn or more, hollow inside, tile-like size and shape). Pure; any thread.
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Intelligence/MeetingRoster/Video/HighlightColorRange.h"
#include "Intelligence/MeetingRoster/Video/VideoLayoutProfile.h"

namespace murmory::ai {

class ActiveSpeakerBorderDetector {
 public:
  struct Tuning {
    int analysisWidth = 640;
    double minTileFraction = 0.08;
    double maxAreaFraction = 0.75;
    std::pair<double, double> aspectRatio{0.9, 2.8};  // width / height, inclusive
    double minSecondWeakestSideCoverage = 0.5;
    double minStrongSidesMeanCoverage = 0.6;
    double maxInteriorFill = 0.2;
    double sideBandFraction = 0.02;
    std::pair<int, int> sideBandPixels{2, 3};
    // The band examined along each side of a box, in pixels.
    int sideBand(int shorterSide) const;
    static const Tuning standard;
    bool operator==(const Tuning&) const = default;
  };

  explicit ActiveSpeakerBorderDetector(Tuning tuning = Tuning::standard) : tuning_(tuning) {}

  // Outlines normalized to the picture (top-left origin), largest first. `picture` is BGR or BGRA.
  std::vector<cv::Rect2d> detect(const cv::Mat& picture, const VideoLayoutProfile& profile) const;
  // Absent limits take the tuning's; a closing radius below 1 closes nothing.
  std::vector<cv::Rect2d> detect(const cv::Mat& picture, const std::vector<HighlightColorRange>& colors,
                                 std::optional<double> maxAreaFraction, std::optional<int> analysisWidth,
                                 std::optional<double> minTileFraction,
                                 std::optional<std::pair<double, double>> aspectRatio, int closingRadius) const;

 private:
  struct Box {
    int minCol, maxCol, minRow, maxRow;
  };
  std::vector<cv::Rect2d> outlines(const std::vector<std::uint8_t>& mask, int width, int height, double maxAreaFraction,
                                   double minTileFraction, std::pair<double, double> aspectRatio,
                                   int closingRadius) const;
  bool isOutline(const Box& box, const std::vector<std::uint8_t>& mask, int width) const;

  Tuning tuning_;
};

}  // namespace murmory::ai
