#include "Intelligence/FrameSearch/Slides/SlideRectangleDetector.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace murmory::ai {
namespace {

double cornerAngleDegrees(const cv::Point& previous, const cv::Point& corner, const cv::Point& next) {
  const cv::Point2d a = previous - corner, b = next - corner;
  const double norms = std::hypot(a.x, a.y) * std::hypot(b.x, b.y);
  if (norms <= 0) return 0;
  return std::acos(std::clamp((a.x * b.x + a.y * b.y) / norms, -1.0, 1.0)) * 180.0 / CV_PI;
}

}  // namespace

std::vector<cv::Rect2d> ContourSlideRectangleDetector::rectangles(const cv::Mat& picture) const {
  try {
    if (picture.empty() || picture.depth() != CV_8U) return {};
    const auto maximumObservations = static_cast<std::size_t>(std::max<std::int64_t>(0, configuration.rectangleMaximumObservations));
    const double minimumSize =
        std::sqrt(std::min(configuration.pageMinimumAreaFraction, configuration.minimumAreaFraction));
    const double minimumAspect = 1.0 / configuration.maximumAspectRatio;
    const double maximumAspect = 1.0 / configuration.minimumAspectRatio;
    const double tolerance = configuration.rectangleQuadratureTolerance;

    // Slide borders are large: edges of a picture at most 960 pixels wide find them as well, at a
    // quarter of the cost for a full-HD frame. Boxes come back in unit coordinates either way.
    constexpr int detectionMaxSide = 960;
    cv::Mat small = picture;
    const int longest = std::max(picture.cols, picture.rows);
    if (longest > detectionMaxSide) {
      const double scale = static_cast<double>(detectionMaxSide) / longest;
      cv::resize(picture, small, cv::Size(), scale, scale, cv::INTER_AREA);
    }
    cv::Mat grey;
    if (small.channels() == 1)
      grey = small;
    else
      cv::cvtColor(small, grey, small.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    cv::Mat edges;
    cv::Canny(grey, edges, 30, 90);
    // Closing small gaps keeps an anti-aliased border one contour.
    cv::dilate(edges, edges, cv::Mat(), cv::Point(-1, -1), 1);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(edges, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

    const double shorterSide = std::min(small.cols, small.rows);
    struct Found {
      cv::Rect box;
      double area;
    };
    std::vector<Found> found;
    for (const auto& contour : contours) {
      std::vector<cv::Point> polygon;
      cv::approxPolyDP(contour, polygon, 0.02 * cv::arcLength(contour, true), true);
      if (polygon.size() != 4 || !cv::isContourConvex(polygon)) continue;
      bool square = true;
      for (int i = 0; i < 4 && square; ++i)
        square = std::abs(cornerAngleDegrees(polygon[(i + 3) % 4], polygon[i], polygon[(i + 1) % 4]) - 90.0) <= tolerance;
      if (!square) continue;
      const cv::Rect box = cv::boundingRect(polygon);
      const double shortSide = std::min(box.width, box.height), longSide = std::max(box.width, box.height);
      if (longSide <= 0 || shortSide < minimumSize * shorterSide) continue;
      const double aspect = shortSide / longSide;
      if (aspect < minimumAspect || aspect > maximumAspect) continue;
      // The inner and outer edge of one border are one rectangle.
      const bool seen = std::any_of(found.begin(), found.end(), [&](const Found& f) {
        return (f.box & box).area() >= 0.95 * std::max(f.box.area(), box.area());
      });
      if (!seen) found.push_back({box, static_cast<double>(box.area())});
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.area > b.area; });
    if (found.size() > maximumObservations) found.resize(maximumObservations);
    std::vector<cv::Rect2d> out;
    const double w = small.cols, h = small.rows;
    for (const auto& f : found) out.emplace_back(f.box.x / w, f.box.y / h, f.box.width / w, f.box.height / h);
    return out;
  } catch (...) {
    // A picture OpenCV refuses shows no rectangle; this runs on every sampled frame, so it stays quiet.
    return {};
  }
}

}  // namespace murmory::ai
