#include "Intelligence/FrameSearch/FrameGeometry.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace murmory::ai {
namespace {

cv::Mat numberedPicture(int width, int height) {
  // Each pixel holds its column in the first channel and its row in the second, so a crop can be
  // located from its corner.
  cv::Mat picture(height, width, CV_16UC2);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) picture.at<cv::Vec2w>(y, x) = cv::Vec2w(x, y);
  }
  return picture;
}

TEST(FrameGeometryTest, CropGrowsToWholePixelsClipsAndRefusesSlivers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    int width, height;
    cv::Rect2d rect;
    bool some;
    cv::Rect pixels;
  } cases[] = {
      {"whole picture", 1920, 1080, {0, 0, 1, 1}, true, {0, 0, 1920, 1080}},
      {"tenths", 1920, 1080, {0.1, 0.1, 0.2, 0.2}, true, {192, 108, 384, 216}},
      {"grows outward", 100, 100, {0.104, 0.104, 0.102, 0.102}, true, {10, 10, 11, 11}},
      {"negative size swaps edges", 100, 100, {0.5, 0.5, -0.2, -0.2}, true, {30, 30, 20, 20}},
      {"clipped to the picture", 100, 100, {0.9, 0.9, 0.5, 0.5}, true, {90, 90, 10, 10}},
      {"entirely outside", 100, 100, {1.5, 0, 0.2, 0.2}, false, {}},
      {"seven wide", 100, 100, {0, 0, 0.07, 0.5}, false, {}},
      {"exactly eight", 100, 100, {0, 0, 0.08, 0.08}, true, {0, 0, 8, 8}},
      {"not a number", 100, 100, {nan, 0, 0.5, 0.5}, false, {}},
      {"infinite", 100, 100, {0, 0, std::numeric_limits<double>::infinity(), 0.5}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat picture = numberedPicture(c.width, c.height);
    const auto cut = FrameGeometry::crop(picture, c.rect);
    ASSERT_EQ(cut.has_value(), c.some);
    if (!cut) continue;
    EXPECT_EQ(cut->cols, c.pixels.width);
    EXPECT_EQ(cut->rows, c.pixels.height);
    EXPECT_EQ(cut->at<cv::Vec2w>(0, 0), cv::Vec2w(c.pixels.x, c.pixels.y));
  }
  EXPECT_FALSE(FrameGeometry::crop(cv::Mat(), {0, 0, 1, 1}).has_value());
}

TEST(FrameGeometryTest, IntersectionOverUnion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    cv::Rect2d a, b;
    double expected;
  } cases[] = {
      {"itself", {0.1, 0.1, 0.3, 0.2}, {0.1, 0.1, 0.3, 0.2}, 1},
      {"disjoint", {0, 0, 0.1, 0.1}, {0.5, 0.5, 0.1, 0.1}, 0},
      {"touching edges", {0, 0, 0.5, 0.5}, {0.5, 0, 0.5, 0.5}, 0},
      {"inside", {0, 0, 1, 1}, {0.25, 0.25, 0.5, 0.5}, 0.25},
      {"half overlap", {0, 0, 0.2, 0.1}, {0.1, 0, 0.2, 0.1}, 1.0 / 3},
      {"negative size", {0.4, 0.3, -0.3, -0.2}, {0.1, 0.1, 0.3, 0.2}, 1},
      {"two empty", {0.2, 0.2, 0, 0}, {0.2, 0.2, 0, 0}, 0},
      {"not a number", {nan, 0, 1, 1}, {0, 0, 1, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(FrameGeometry::intersectionOverUnion(c.a, c.b), c.expected, 1e-12);
    EXPECT_NEAR(FrameGeometry::intersectionOverUnion(c.b, c.a), c.expected, 1e-12);
  }
}

TEST(FrameGeometryTest, GreyThumbnailStretchesAndAverages) {
  // Left half black, right half white, in colour: a 2 x 1 thumbnail keeps the halves apart, a
  // 1 x 1 one averages them, and a 4 x 2 one is stretched over the whole picture.
  cv::Mat picture(90, 160, CV_8UC3, cv::Scalar(0, 0, 0));
  picture(cv::Rect(80, 0, 80, 90)).setTo(cv::Scalar(255, 255, 255));
  EXPECT_EQ(FrameGeometry::greyThumbnail(picture, 2, 1), (std::vector<std::uint8_t>{0, 255}));
  const auto mean = FrameGeometry::greyThumbnail(picture, 1, 1);
  ASSERT_EQ(mean.size(), 1u);
  EXPECT_NEAR(mean[0], 128, 1);
  EXPECT_EQ(FrameGeometry::greyThumbnail(picture, 4, 2), (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 0, 255, 255}));

  // BT.601 weights: pure green is brighter than pure red, which is brighter than pure blue.
  const auto luma = [](cv::Scalar bgr) {
    return FrameGeometry::greyThumbnail(cv::Mat(8, 8, CV_8UC3, bgr), 1, 1).at(0);
  };
  EXPECT_NEAR(luma({0, 255, 0}), 150, 1);
  EXPECT_NEAR(luma({0, 0, 255}), 76, 1);
  EXPECT_NEAR(luma({255, 0, 0}), 29, 1);

  // Grey and BGRA pictures give the same cells as the BGR one.
  cv::Mat grey;
  cv::Mat bgra;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA);
  EXPECT_EQ(FrameGeometry::greyThumbnail(grey, 4, 2), FrameGeometry::greyThumbnail(picture, 4, 2));
  EXPECT_EQ(FrameGeometry::greyThumbnail(bgra, 4, 2), FrameGeometry::greyThumbnail(picture, 4, 2));

  EXPECT_EQ(FrameGeometry::greyThumbnail(cv::Mat(), 3, 2), std::vector<std::uint8_t>(6, 0));
  EXPECT_TRUE(FrameGeometry::greyThumbnail(picture, 0, 5).empty());
}

}  // namespace
}  // namespace murmory::ai
