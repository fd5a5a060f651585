#include "Intelligence/FrameSearch/FrameGeometry.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace murmory::ai::FrameGeometry {
namespace {

bool isFinite(const cv::Rect2d& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// Unit coordinates times a pixel count carry binary rounding (0.1 x 1920 is 192.00000000000003);
// an edge that close to a whole pixel is that pixel, or floor and ceiling would add a column.
double snapped(double pixels) {
  const double whole = std::round(pixels);
  return std::abs(pixels - whole) < 1e-6 ? whole : pixels;
}

}  // namespace

cv::Rect2d standardized(const cv::Rect2d& rect) {
  cv::Rect2d out = rect;
  if (out.width < 0) {
    out.x += out.width;
    out.width = -out.width;
  }
  if (out.height < 0) {
    out.y += out.height;
    out.height = -out.height;
  }
  return out;
}

std::optional<cv::Mat> crop(const cv::Mat& picture, const cv::Rect2d& unitRect) {
  constexpr double minimumSide = 8;
  if (picture.empty()) return std::nullopt;
  const cv::Rect2d r = standardized(unitRect);
  if (!isFinite(r)) return std::nullopt;
  const double width = picture.cols;
  const double height = picture.rows;
  // Grow outward to whole pixels, then clip.
  const double left = std::max(0.0, std::floor(snapped(r.x * width)));
  const double top = std::max(0.0, std::floor(snapped(r.y * height)));
  const double right = std::min(width, std::ceil(snapped((r.x + r.width) * width)));
  const double bottom = std::min(height, std::ceil(snapped((r.y + r.height) * height)));
  if (!(right - left >= minimumSide) || !(bottom - top >= minimumSide)) return std::nullopt;
  const cv::Rect pixels(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                        static_cast<int>(bottom - top));
  return picture(pixels);
}

double intersectionOverUnion(const cv::Rect2d& a, const cv::Rect2d& b) {
  const cv::Rect2d sa = standardized(a);
  const cv::Rect2d sb = standardized(b);
  if (!isFinite(sa) || !isFinite(sb)) return 0;
  const double left = std::max(sa.x, sb.x);
  const double top = std::max(sa.y, sb.y);
  const double right = std::min(sa.x + sa.width, sb.x + sb.width);
  const double bottom = std::min(sa.y + sa.height, sb.y + sb.height);
  if (!(right > left) || !(bottom > top)) return 0;
  const double intersection = (right - left) * (bottom - top);
  const double unionArea = sa.width * sa.height + sb.width * sb.height - intersection;
  if (!(unionArea > 0)) return 0;
  return std::clamp(intersection / unionArea, 0.0, 1.0);
}

std::vector<std::uint8_t> greyThumbnail(const cv::Mat& picture, int width, int height) {
  if (width < 1 || height < 1) return {};
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  if (picture.empty() || picture.depth() != CV_8U) return cells;
  const int channels = picture.channels();
  if (channels != 1 && channels != 3 && channels != 4) return cells;
  // Scaling first keeps the colour conversion to the few thumbnail pixels.
  cv::Mat small;
  cv::resize(picture, small, cv::Size(width, height), 0, 0, cv::INTER_AREA);
  cv::Mat grey(height, width, CV_8UC1, cells.data());
  if (channels == 1) {
    small.copyTo(grey);
  } else {
    cv::cvtColor(small, grey, channels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
  }
  return cells;
}

}  // namespace murmory::ai::FrameGeometry
