#pragma once
// Finds slide and page rectangles in a decoded frame, as a second source beside the grey maps.
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <vector>

#include "Intelligence/FrameSearch/Slides/SlidesConfiguration.h"

namespace murmory::ai {

class SlideRectangleDetecting {
 public:
  virtual ~SlideRectangleDetecting() = default;
  // Axis-aligned boxes in unit coordinates of the picture, origin top-left; empty on any failure.
  virtual std::vector<cv::Rect2d> rectangles(const cv::Mat& picture) const = 0;
};

// Contours of the picture's edges simplified to quadrilaterals with near-right corners. Settings:
// at most rectangleMaximumObservations boxes (largest first); each side at least
// sqrt(min(page, candidate) area fraction) of the picture's shorter side; short over long side
// between 1/maximumAspectRatio and 1/minimumAspectRatio; corners within
// rectangleQuadratureTolerance degrees of a right angle.
class ContourSlideRectangleDetector final : public SlideRectangleDetecting {
 public:
  explicit ContourSlideRectangleDetector(SlidesConfiguration configuration) : configuration(std::move(configuration)) {}
  std::vector<cv::Rect2d> rectangles(const cv::Mat& picture) const override;

  SlidesConfiguration configuration;
};

}  // namespace murmory::ai
