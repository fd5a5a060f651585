#include "Intelligence/FrameSearch/Slides/SlideRectangleDetector.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace murmory::ai {
namespace {

cv::Mat frameWith(const cv::Rect& box) {
  cv::Mat frame(540, 960, CV_8UC3, cv::Scalar(40, 40, 40));
  if (box.area() > 0) cv::rectangle(frame, box, cv::Scalar(235, 235, 235), cv::FILLED);
  return frame;
}

TEST(SlideRectangleDetectorTest, FindsLargeSlideShapedRectanglesOnly) {
  const ContourSlideRectangleDetector detector(SlidesConfiguration::standard);
  struct Case {
    const char* name;
    cv::Rect box;
    bool found;
  } cases[] = {
      {"16:9 slide", {120, 60, 640, 360}, true},
      {"4:3 page", {200, 60, 480, 360}, true},
      {"square", {200, 60, 400, 400}, false},
      {"too small", {100, 100, 200, 112}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    const auto found = detector.rectangles(frameWith(c.box));
    ASSERT_EQ(!found.empty(), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_NEAR(found[0].x, c.box.x / 960.0, 0.01) << c.name;
    EXPECT_NEAR(found[0].y, c.box.y / 540.0, 0.01) << c.name;
    EXPECT_NEAR(found[0].width, c.box.width / 960.0, 0.02) << c.name;
    EXPECT_NEAR(found[0].height, c.box.height / 540.0, 0.02) << c.name;
  }
  // A full-HD frame is searched at a smaller size; the box comes back in unit coordinates.
  cv::Mat hd(1080, 1920, CV_8UC3, cv::Scalar(40, 40, 40));
  cv::rectangle(hd, {240, 120, 1280, 720}, cv::Scalar(235, 235, 235), cv::FILLED);
  const auto found = detector.rectangles(hd);
  ASSERT_FALSE(found.empty());
  EXPECT_NEAR(found[0].x, 0.125, 0.01);
  EXPECT_NEAR(found[0].width, 2.0 / 3, 0.01);
  EXPECT_TRUE(detector.rectangles(cv::Mat()).empty());
  EXPECT_TRUE(detector.rectangles(cv::Mat(10, 10, CV_32FC1, cv::Scalar(0))).empty());
}

}  // namespace
}  // namespace murmory::ai
