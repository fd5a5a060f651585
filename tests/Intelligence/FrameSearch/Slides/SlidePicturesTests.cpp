#include "Intelligence/FrameSearch/Slides/SlidePictures.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "Intelligence/FrameSearch/FrameGeometry.h"

namespace murmory::ai {
namespace {

GreyMap map9x8(const std::function<std::uint8_t(int, int)>& grey) {
  std::vector<std::uint8_t> cells;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 9; ++x) cells.push_back(grey(x, y));
  return GreyMap(9, 8, cells);
}

TEST(SlideHashTest, BitsFollowTheRowAndColumnLayout) {
  struct Case {
    const char* name;
    std::function<std::uint8_t(int, int)> grey;
    std::uint64_t hash;
  } cases[] = {
      {"one grey level", [](int, int) { return 128; }, 0},
      {"darker to the right", [](int x, int) { return 200 - 10 * x; }, ~std::uint64_t{0}},
      {"brighter to the right", [](int x, int) { return 10 * x; }, 0},
      {"only the top row darkens", [](int x, int y) { return y == 0 ? 200 - 10 * x : 50; }, 255},
      {"only the bottom row darkens", [](int x, int y) { return y == 7 ? 200 - 10 * x : 50; }, 0xFFull << 56},
  };
  for (const auto& c : cases) EXPECT_EQ(SlideHash::dHash(map9x8(c.grey)), c.hash) << c.name;
}

TEST(SlideHashTest, DistanceCountsDifferingBits) {
  EXPECT_EQ(SlideHash::distance(0x1234, 0x1234), 0);
  EXPECT_EQ(SlideHash::distance(0, ~std::uint64_t{0}), 64);
  EXPECT_EQ(SlideHash::distance(0b1010, 0b0110), 2);
}

TEST(SlideHashTest, ResamplingAveragesBlocksInIntegers) {
  // 96 x 54 to 9 x 8: the first block is columns 0-9 and rows 0-5.
  std::vector<std::uint8_t> cells(96 * 54, 0);
  for (int y = 0; y < 54; ++y)
    for (int x = 0; x < 96; ++x) cells[y * 96 + x] = static_cast<std::uint8_t>(x < 10 && y < 6 ? 100 : 0);
  cells[0] = 159;  // sum of the first block 5,999 + 59 = 6,059 over 60 cells: 100 with the remainder dropped
  const auto small = SlideHash::resampled(GreyMap(96, 54, cells), 9, 8);
  EXPECT_EQ(small.width, 9);
  EXPECT_EQ(small.height, 8);
  EXPECT_EQ(small(0, 0), 100);
  EXPECT_EQ(small(1, 0), 0);
  EXPECT_EQ(small(0, 1), 0);

  const auto empty = SlideHash::resampled(GreyMap(0, 0, {}), 9, 8);
  EXPECT_EQ(empty, GreyMap(9, 8, std::vector<std::uint8_t>(72, 0)));
  EXPECT_EQ(SlideHash::dHash(GreyMap(0, 0, {})), 0u);
}

TEST(GreyMapTest, CellRangesRoundClampAndNeverComeOutEmpty) {
  const GreyMap map(96, 54, std::vector<std::uint8_t>(96 * 54, 0));
  struct Case {
    const char* name;
    cv::Rect2d rect;
    GreyMap::Range columns, rows;
  } cases[] = {
      {"whole map", {0, 0, 1, 1}, {0, 96}, {0, 54}},
      {"halves round away from zero", {0.5 / 96, 0, 1.0 / 96, 1}, {1, 2}, {0, 54}},
      {"zero width still one column", {0.5, 0.5, 0, 0}, {48, 49}, {27, 28}},
      {"outside on the right", {1.5, 0, 0.2, 1}, {95, 96}, {0, 54}},
      {"partly outside on the left", {-0.5, -0.5, 0.75, 0.75}, {0, 24}, {0, 14}},
      {"negative size swaps edges", {0.5, 0.5, -0.25, -0.5}, {24, 48}, {0, 27}},
  };
  for (const auto& c : cases) {
    const auto [columns, rows] = map.cellRange(c.rect);
    EXPECT_EQ(columns, c.columns) << c.name;
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

TEST(GreyMapTest, RegionCopiesTheCoveredCellsRowByRow) {
  std::vector<std::uint8_t> cells(4 * 3);
  for (int i = 0; i < 12; ++i) cells[i] = static_cast<std::uint8_t>(i);
  const GreyMap map(4, 3, cells);
  EXPECT_EQ(map.region({0.25, 1.0 / 3, 0.5, 2.0 / 3}), GreyMap(2, 2, {5, 6, 9, 10}));
  EXPECT_EQ(map(3, 2), 11);
}

TEST(GreyMapTest, PictureMapsComeFromTheSharedThumbnail) {
  cv::Mat picture(108, 192, CV_8UC3, cv::Scalar(30, 120, 220));
  cv::rectangle(picture, {20, 10, 80, 40}, cv::Scalar(255, 255, 255), cv::FILLED);
  const GreyMap map(picture, 96, 54);
  EXPECT_EQ(map.cells, FrameGeometry::greyThumbnail(picture, 96, 54));
  const auto straight = FrameGeometry::greyThumbnail(picture, 9, 8);
  EXPECT_EQ(SlideHash::dHash(picture), SlideHash::dHash(GreyMap(9, 8, straight)));
  // A picture that cannot be drawn gives a black map and hash 0.
  EXPECT_EQ(GreyMap(cv::Mat(), 3, 2), GreyMap(3, 2, std::vector<std::uint8_t>(6, 0)));
  EXPECT_EQ(SlideHash::dHash(cv::Mat()), 0u);
}

}  // namespace
}  // namespace murmory::ai
