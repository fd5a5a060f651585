#pragma once
// Small grey maps of frames and pictures, and the 64-bit difference hashes that compare them. Every
// map of a picture is made by FrameGeometry::greyThumbnail, so maps of different stages compare.
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace murmory::ai {

struct GreyMap {
  struct Range {
    std::int64_t start = 0;
    std::int64_t end = 0;  // half-open
    std::int64_t count() const { return end - start; }
    bool operator==(const Range&) const = default;
  };

  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> cells;  // row-major, top row first; width x height entries

  GreyMap() = default;
  GreyMap(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> cells)
      : width(width), height(height), cells(std::move(cells)) {}
  // The picture stretched to width x height (all cells 0 when it cannot be drawn).
  GreyMap(const cv::Mat& image, std::int64_t width, std::int64_t height);

  std::uint8_t operator()(std::int64_t column, std::int64_t row) const {
    return cells[static_cast<std::size_t>(row * width + column)];
  }
  // The columns and rows a unit rectangle covers; always at least one of each, clamped to the map.
  std::pair<Range, Range> cellRange(const cv::Rect2d& unitRect) const;
  GreyMap region(const cv::Rect2d& unitRect) const;

  bool operator==(const GreyMap&) const = default;
};

// Where a frame holds text and edges, as a viewer sees its layout: the frame cut into width x height
// cells, each 2 where its pixels span more than inkStrongContrast grey levels (a stroke of a letter, a
// line's edge), 0 where they span at most inkFlatContrast (plain page), 1 between. Light text on a
// dark page marks the same cells as dark text on a light one. Two bits a cell: an hour of samples
// holds about 7 MB of them.
struct InkMap {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> packed;  // four cells a byte, row-major

  InkMap() = default;
  InkMap(const cv::Mat& image, std::int64_t width, std::int64_t height);
  bool empty() const { return packed.empty(); }
  int operator()(std::int64_t column, std::int64_t row) const {
    const auto at = static_cast<std::size_t>(row * width + column);
    return (packed[at / 4] >> (2 * (at % 4))) & 3;
  }
  void set(std::int64_t column, std::int64_t row, int level);
  // The cells a unit rectangle covers, as GreyMap::region cuts them.
  InkMap region(const cv::Rect2d& unitRect) const;
  bool operator==(const InkMap&) const = default;
};
inline constexpr int inkStrongContrast = 64;
inline constexpr int inkFlatContrast = 24;

struct SlideHash {
  // Bit 8 x row + column is set when cell (column, row) of the 9 x 8 map is brighter than its right
  // neighbour. Other sizes are box-averaged to 9 x 8 first.
  static std::uint64_t dHash(const GreyMap& map);
  // The picture drawn straight to 9 x 8; differs in general from the hash of a larger map of it.
  static std::uint64_t dHash(const cv::Mat& image);
  static GreyMap resampled(const GreyMap& map, std::int64_t width, std::int64_t height);
  static int distance(std::uint64_t a, std::uint64_t b);
};

}  // namespace murmory::ai
