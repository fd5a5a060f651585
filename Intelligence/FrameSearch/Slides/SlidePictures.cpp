#include "Intelligence/FrameSearch/Slides/SlidePictures.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "Intelligence/FrameSearch/FrameGeometry.h"

namespace murmory::ai {
namespace {

GreyMap::Range span(double lo, double hi, std::int64_t n) {
  auto start = static_cast<std::int64_t>(std::llround(lo * static_cast<double>(n)));
  start = std::clamp<std::int64_t>(start, 0, n - 1);
  auto end = static_cast<std::int64_t>(std::llround(hi * static_cast<double>(n)));
  end = std::min(std::max(end, start + 1), n);
  return {start, end};
}

std::uint64_t hashOf9x8(const GreyMap& map) {
  std::uint64_t hash = 0;
  for (int row = 0; row < 8; ++row)
    for (int column = 0; column < 8; ++column)
      if (map(column, row) > map(column + 1, row)) hash |= std::uint64_t{1} << (8 * row + column);
  return hash;
}

}  // namespace

GreyMap::GreyMap(const cv::Mat& image, std::int64_t width, std::int64_t height) : width(width), height(height) {
  cells = FrameGeometry::greyThumbnail(image, static_cast<int>(width), static_cast<int>(height));
  cells.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, width * height)), 0);
}

std::pair<GreyMap::Range, GreyMap::Range> GreyMap::cellRange(const cv::Rect2d& r) const {
  const double x0 = std::min(r.x, r.x + r.width), x1 = std::max(r.x, r.x + r.width);
  const double y0 = std::min(r.y, r.y + r.height), y1 = std::max(r.y, r.y + r.height);
  return {span(x0, x1, width), span(y0, y1, height)};
}

GreyMap GreyMap::region(const cv::Rect2d& unitRect) const {
  const auto [columns, rows] = cellRange(unitRect);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(columns.count() * rows.count()));
  for (std::int64_t y = rows.start; y < rows.end; ++y) {
    const auto* row = cells.data() + y * width;
    out.insert(out.end(), row + columns.start, row + columns.end);
  }
  return GreyMap(columns.count(), rows.count(), std::move(out));
}

GreyMap SlideHash::resampled(const GreyMap& map, std::int64_t w, std::int64_t h) {
  const std::int64_t W = map.width, H = map.height;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h), 0);
  for (std::int64_t y = 0; y < h; ++y) {
    const std::int64_t y0 = y * H / h;
    const std::int64_t y1 = std::min(std::max((y + 1) * H / h, y0 + 1), H);
    for (std::int64_t x = 0; x < w; ++x) {
      const std::int64_t x0 = x * W / w;
      const std::int64_t x1 = std::min(std::max((x + 1) * W / w, x0 + 1), W);
      std::int64_t sum = 0, count = 0;
      for (std::int64_t yy = y0; yy < y1; ++yy)
        for (std::int64_t xx = x0; xx < x1; ++xx) {
          sum += map(xx, yy);
          ++count;
        }
      if (count > 0) out[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(sum / count);
    }
  }
  return GreyMap(w, h, std::move(out));
}

std::uint64_t SlideHash::dHash(const GreyMap& map) {
  if (map.width == 9 && map.height == 8) return hashOf9x8(map);
  return hashOf9x8(resampled(map, 9, 8));
}

std::uint64_t SlideHash::dHash(const cv::Mat& image) { return hashOf9x8(GreyMap(image, 9, 8)); }

int SlideHash::distance(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

}  // namespace murmory::ai
