#include "Intelligence/FrameSearch/Slides/SlidePictures.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <opencv2/imgproc.hpp>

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

InkMap::InkMap(const cv::Mat& image, std::int64_t w, std::int64_t h)
    : width(std::max<std::int64_t>(w, 0)), height(std::max<std::int64_t>(h, 0)) {
  packed.assign(static_cast<std::size_t>((width * height + 3) / 4), 0);
  if (image.empty() || width < 1 || height < 1) return;
  // Four by four pixels a cell, shrunk once by area: a stroke of 24 px type on a 2400 px frame still
  // spans most of the grey scale in its cell.
  constexpr int side = 4;
  cv::Mat grey;
  if (image.channels() == 1)
    grey = image;
  else
    cv::cvtColor(image, grey, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  cv::Mat small;
  cv::resize(grey, small, cv::Size(static_cast<int>(width) * side, static_cast<int>(height) * side), 0, 0, cv::INTER_AREA);
  for (std::int64_t y = 0; y < height; ++y)
    for (std::int64_t x = 0; x < width; ++x) {
      int lo = 255, hi = 0;
      for (int dy = 0; dy < side; ++dy) {
        const auto* row = small.ptr<std::uint8_t>(static_cast<int>(y) * side + dy) + x * side;
        for (int dx = 0; dx < side; ++dx) {
          lo = std::min<int>(lo, row[dx]);
          hi = std::max<int>(hi, row[dx]);
        }
      }
      const int contrast = hi - lo;
      set(x, y, contrast > inkStrongContrast ? 2 : contrast > inkFlatContrast ? 1 : 0);
    }
}

void InkMap::set(std::int64_t column, std::int64_t row, int level) {
  const auto at = static_cast<std::size_t>(row * width + column);
  auto& byte = packed[at / 4];
  byte = static_cast<std::uint8_t>((byte & ~(3u << (2 * (at % 4)))) | ((static_cast<unsigned>(level) & 3u) << (2 * (at % 4))));
}

InkMap InkMap::region(const cv::Rect2d& unitRect) const {
  if (empty()) return {};
  const GreyMap shape(width, height, {});
  const auto [columns, rows] = shape.cellRange(unitRect);
  InkMap out;
  out.width = columns.count();
  out.height = rows.count();
  out.packed.assign(static_cast<std::size_t>((out.width * out.height + 3) / 4), 0);
  for (std::int64_t y = 0; y < out.height; ++y)
    for (std::int64_t x = 0; x < out.width; ++x) out.set(x, y, (*this)(columns.start + x, rows.start + y));
  return out;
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
