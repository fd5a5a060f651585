#include "Intelligence/FrameSearch/NearDuplicateFilter.h"

#include <algorithm>
#include <cstdlib>

#include "Intelligence/FrameSearch/FrameGeometry.h"

namespace murmory::ai {

NearDuplicateFilter::NearDuplicateFilter(NearDuplicateFilterSettings settings) : settings_(settings) {}

void NearDuplicateFilter::seed(const cv::Mat& picture) {
  auto [thumbnail, edgeMap] = measure(picture);
  lastKeptThumbnail_ = std::move(thumbnail);
  lastKeptEdges_ = std::move(edgeMap);
}

DedupeDecision NearDuplicateFilter::evaluate(const cv::Mat& picture) {
  auto [thumbnail, edgeMap] = measure(picture);
  if (!lastKeptThumbnail_) {
    lastKeptThumbnail_ = std::move(thumbnail);
    lastKeptEdges_ = std::move(edgeMap);
    return {true, 1.0};
  }
  const double changed = fractionOfBlocksChanged(thumbnail, *lastKeptThumbnail_);
  if (changed >= settings_.keepFraction || (settings_.keepsTextChanges && textChanged(edgeMap, lastKeptEdges_))) {
    lastKeptThumbnail_ = std::move(thumbnail);
    lastKeptEdges_ = std::move(edgeMap);
    return {true, changed};
  }
  return {false, changed};
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> NearDuplicateFilter::measure(const cv::Mat& picture) const {
  const int thumbnailWidth = settings_.thumbnailWidth, thumbnailHeight = settings_.thumbnailHeight;
  if (!settings_.keepsTextChanges) return {FrameGeometry::greyThumbnail(picture, thumbnailWidth, thumbnailHeight), {}};
  const int width = std::max(settings_.textWidth, 1), height = std::max(settings_.textHeight, 1);
  auto grey = FrameGeometry::greyThumbnail(picture, width, height);
  // The frame is shrunk once: the thumbnail is drawn from the larger grey picture.
  auto thumbnail = FrameGeometry::greyThumbnail(cv::Mat(height, width, CV_8UC1, grey.data()), thumbnailWidth, thumbnailHeight);
  std::vector<std::uint8_t> edgeMap(grey.size(), 0);
  const int threshold = static_cast<int>(settings_.edgeThreshold * 255.0);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = grey.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x + 1 < width; ++x)
      if (std::abs(int{row[x + 1]} - int{row[x]}) > threshold) edgeMap[static_cast<std::size_t>(y) * width + x] = 1;
  }
  return {std::move(thumbnail), std::move(edgeMap)};
}

bool NearDuplicateFilter::textChanged(const std::vector<std::uint8_t>& current,
                                      const std::vector<std::uint8_t>& previous) const {
  const int width = std::max(settings_.textWidth, 1), height = std::max(settings_.textHeight, 1);
  if (current.size() != static_cast<std::size_t>(width) * height || previous.size() != current.size()) return false;
  // An edge a pixel along its row from one in the other picture is the same edge, so a still
  // picture's small shifts add little; rows are not widened, or the edges of the lines of a page
  // of text would be near any other text's.
  auto near = [&](const std::vector<std::uint8_t>& map, int x, int y) {
    const std::uint8_t* row = map.data() + static_cast<std::size_t>(y) * width;
    return row[x] || (x > 0 && row[x - 1]) || (x + 1 < width && row[x + 1]);
  };
  const int columns = std::max(settings_.textBlockColumns, 1), rows = std::max(settings_.textBlockRows, 1);
  struct Tally {
    std::int64_t now = 0, then = 0, moved = 0;
  };
  std::vector<Tally> blocks(static_cast<std::size_t>(columns) * rows);
  Tally all;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto at = static_cast<std::size_t>(y) * width + x;
      auto& block = blocks[static_cast<std::size_t>(y * rows / height) * columns + x * columns / width];
      if (current[at]) {
        ++block.now;
        if (!near(previous, x, y)) ++block.moved;
      }
      if (previous[at]) {
        ++block.then;
        if (!near(current, x, y)) ++block.moved;
      }
    }
  for (const auto& block : blocks) {
    all.now += block.now;
    all.then += block.then;
    all.moved += block.moved;
    if (block.moved >= settings_.textBlockMinimumPixels &&
        static_cast<double>(block.moved) >= settings_.textBlockChangedShare * static_cast<double>(std::max(block.now, block.then)))
      return true;
  }
  if (all.moved < settings_.textMinimumPixels) return false;
  return static_cast<double>(all.moved) >= settings_.textChangedShare * static_cast<double>(std::max(all.now, all.then));
}

double NearDuplicateFilter::fractionOfBlocksChanged(const std::vector<std::uint8_t>& current,
                                                    const std::vector<std::uint8_t>& previous) const {
  const std::int64_t width = std::max(settings_.thumbnailWidth, 0);
  const std::int64_t height = std::max(settings_.thumbnailHeight, 0);
  const std::int64_t columns = settings_.blockColumns > 1 ? settings_.blockColumns : 1;
  const std::int64_t rows = settings_.blockRows > 1 ? settings_.blockRows : 1;
  // Both thumbnails come from greyThumbnail at the filter's own size; anything else compares as
  // nothing changed rather than reading outside them.
  if (current.size() != static_cast<std::size_t>(width * height) || previous.size() != current.size()) return 0;
  std::int64_t changed = 0;
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int64_t y0 = r * height / rows, y1 = (r + 1) * height / rows;
    for (std::int64_t c = 0; c < columns; ++c) {
      const std::int64_t x0 = c * width / columns, x1 = (c + 1) * width / columns;
      // A block without pixels (a thumbnail narrower than the grid) never counts as changed but
      // stays in the total.
      if (y1 <= y0 || x1 <= x0) continue;
      std::int64_t sum = 0;
      for (std::int64_t y = y0; y < y1; ++y)
        for (std::int64_t x = x0; x < x1; ++x)
          sum += std::abs(int{current[y * width + x]} - int{previous[y * width + x]});
      const double count = static_cast<double>((y1 - y0) * (x1 - x0));
      if (static_cast<double>(sum) / (count * 255.0) > settings_.blockThreshold) ++changed;
    }
  }
  return static_cast<double>(changed) / static_cast<double>(columns * rows);
}

}  // namespace murmory::ai
