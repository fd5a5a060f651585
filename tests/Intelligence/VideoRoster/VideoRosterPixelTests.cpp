// The pixel detectors of the video roster on pictures drawn with OpenCV (BGR).
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "Intelligence/MeetingRoster/Video/ActiveSpeakerBorderDetector.h"
#include "Intelligence/MeetingRoster/Video/MeetingVideoProfiles.h"
#include "Intelligence/MeetingRoster/Video/PanelSpeakingIconDetector.h"

namespace murmory::ai {
namespace {

const cv::Scalar zoomGreen(40, 200, 40);  // BGR: hue 120, saturation 0.8

cv::Mat canvas(int w = 640, int h = 360) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(30, 30, 30)); }

// A border drawn inside `box`, `thickness` pixels wide.
void border(cv::Mat& picture, const cv::Rect& box, const cv::Scalar& colour, int thickness) {
  cv::rectangle(picture, cv::Rect(box.x, box.y, box.width, thickness), colour, cv::FILLED);
  cv::rectangle(picture, cv::Rect(box.x, box.y + box.height - thickness, box.width, thickness), colour, cv::FILLED);
  cv::rectangle(picture, cv::Rect(box.x, box.y, thickness, box.height), colour, cv::FILLED);
  cv::rectangle(picture, cv::Rect(box.x + box.width - thickness, box.y, thickness, box.height), colour, cv::FILLED);
}

std::vector<cv::Rect2d> detect(const cv::Mat& picture, int closing = 0, std::vector<HighlightColorRange> colors = {}) {
  if (colors.empty()) colors = {HighlightColorRange::band(95, 165, 0.45, 0.45, {0.3, 0.21})};
  return ActiveSpeakerBorderDetector().detect(picture, colors, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                              closing);
}

TEST(HighlightColorRangeTest, BandsAndSteps) {
  const auto wrap = HighlightColorRange::band(350, 10, 0.3, 0.3);
  EXPECT_TRUE(wrap.contains(355, 0.5, 0.5));
  EXPECT_TRUE(wrap.contains(5, 0.5, 0.5));
  EXPECT_FALSE(wrap.contains(180, 0.5, 0.5));
  EXPECT_TRUE(wrap.contains(350, 0.3, 0.3));
  EXPECT_FALSE(wrap.contains(std::nan(""), 0.5, 0.5));
  EXPECT_EQ(HighlightColorRange::band(0, 10, 0.3, 0, {0.14, 0.3, 0.5, 0.2}).saturationSteps,
            (std::vector<double>{0.3, 0.2, 0.14}));
  const auto hsv = HsvColor::of(255, 0, 128);
  EXPECT_NEAR(hsv.hue, 329.882, 1e-3);
  EXPECT_EQ(HsvColor::of(0, 0, 0).saturation, 0);
}

TEST(ActiveSpeakerBorderDetectorTest, TileOutlines) {
  cv::Mat picture = canvas();
  border(picture, cv::Rect(100, 80, 200, 120), zoomGreen, 2);
  auto found = detect(picture);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].x, 100.0 / 640, 1e-9);
  EXPECT_NEAR(found[0].width, 200.0 / 640, 1e-9);
  // One side hidden: still found. Two sides missing: not.
  picture = canvas();
  cv::line(picture, {100, 80}, {299, 80}, zoomGreen, 2);
  cv::line(picture, {100, 199}, {299, 199}, zoomGreen, 2);
  cv::line(picture, {100, 80}, {100, 199}, zoomGreen, 2);
  EXPECT_EQ(detect(picture).size(), 1u);
  picture = canvas();
  cv::line(picture, {100, 80}, {299, 80}, zoomGreen, 2);
  cv::line(picture, {100, 80}, {100, 199}, zoomGreen, 2);
  EXPECT_TRUE(detect(picture).empty());
  // A solid block fails the hollow test; black never matches.
  picture = canvas();
  cv::rectangle(picture, cv::Rect(100, 80, 200, 120), zoomGreen, cv::FILLED);
  EXPECT_TRUE(detect(picture).empty());
  EXPECT_TRUE(detect(cv::Mat(360, 640, CV_8UC3, cv::Scalar(0, 0, 0)), 0,
                     {HighlightColorRange::band(0, 360, 0, 0)}).empty());
  EXPECT_TRUE(detect(cv::Mat()).empty());
  EXPECT_TRUE(ActiveSpeakerBorderDetector().detect(picture, MeetingVideoProfiles::teams()).empty());
}

TEST(ActiveSpeakerBorderDetectorTest, WrappingHueAndStrictestLevelFirst) {
  cv::Mat picture = canvas();
  border(picture, cv::Rect(100, 80, 200, 120), cv::Scalar(60, 20, 230), 2);  // red, hue about 350
  EXPECT_EQ(detect(picture, 0, {HighlightColorRange::band(340, 20, 0.5, 0.5)}).size(), 1u);
  EXPECT_TRUE(detect(picture, 0, {HighlightColorRange::band(20, 340, 0.5, 0.5)}).empty());
  // A strict small outline wins over a larger one only a looser saturation finds.
  border(picture, cv::Rect(20, 20, 300, 300), cv::Scalar(110, 160, 110), 2);  // pale green, saturation 0.31
  border(picture, cv::Rect(350, 80, 200, 120), zoomGreen, 2);
  const auto found = detect(picture);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].x, 350.0 / 640, 1e-9);
}

TEST(ActiveSpeakerBorderDetectorTest, ClosingRadiusBridgesGaps) {
  cv::Mat picture = canvas();
  border(picture, cv::Rect(100, 80, 200, 120), zoomGreen, 1);
  for (int x = 197; x < 203; ++x) picture.at<cv::Vec3b>(80, x) = {30, 30, 30};
  for (int x = 197; x < 203; ++x) picture.at<cv::Vec3b>(199, x) = {30, 30, 30};
  EXPECT_EQ(detect(picture, 0).size(), 0u);  // two tall halves, each too narrow
  const auto found = detect(picture, 4);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].width, 200.0 / 640, 1e-9);  // the box covers only truly marked pixels
  EXPECT_EQ(ActiveSpeakerBorderDetector::Tuning::standard.sideBand(124), 2);
  EXPECT_EQ(ActiveSpeakerBorderDetector::Tuning::standard.sideBand(125), 3);
}

TEST(ActiveSpeakerBorderDetectorTest, LargePicturesAreScaledNarrowOnesNot) {
  cv::Mat picture = canvas(1920, 1080);
  border(picture, cv::Rect(300, 240, 600, 360), zoomGreen, 6);
  auto found = detect(picture);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].x, 300.0 / 1920, 0.002);
  cv::Mat narrow = canvas(320, 180);
  border(narrow, cv::Rect(50, 40, 100, 60), zoomGreen, 2);
  EXPECT_EQ(detect(narrow).size(), 1u);
}

PanelSpeakingIcon blueIcon() { return *MeetingVideoProfiles::meet().panelSpeakingIcon(); }

// A row at y 0.5 with a blue disc right of it, and a dark glyph `glyphHeight` pixels high.
cv::Mat badge(int glyphHeight, int discSize = 24) {
  cv::Mat picture = canvas(1280, 720);
  const cv::Point centre(1100, 360);
  cv::circle(picture, centre, discSize / 2, cv::Scalar(250, 160, 60), cv::FILLED);  // light blue, hue 207
  if (glyphHeight > 0)
    cv::rectangle(picture, cv::Rect(centre.x - 1, centre.y - glyphHeight / 2, 3, glyphHeight), cv::Scalar(20, 20, 20),
                  cv::FILLED);
  return picture;
}

TEST(PanelSpeakingIconDetectorTest, BadgeStates) {
  const PanelSpeakingIconDetector detector;
  const cv::Rect2d row(0.7, 0.49, 0.1, 0.02);
  EXPECT_EQ(detector.isSpeaking(row, badge(12), 1.0, blueIcon()), true);
  EXPECT_EQ(detector.isSpeaking(row, badge(3), 1.0, blueIcon()), false);
  EXPECT_EQ(detector.isSpeaking(row, badge(0), 1.0, blueIcon()), false);  // empty disc
  EXPECT_EQ(detector.isSpeaking(row, badge(12, 80), 1.0, blueIcon()), std::nullopt);  // too large
  EXPECT_EQ(detector.isSpeaking(row, canvas(1280, 720), 1.0, blueIcon()), std::nullopt);
  EXPECT_EQ(detector.isSpeaking(cv::Rect2d(0.999, 0.49, 0.0, 0.02), badge(12), 1.0, blueIcon()), std::nullopt);
  EXPECT_EQ(detector.isSpeaking(row, badge(12), 7.0, blueIcon()), true);  // panelMaxX above 1 counts as 1
  const auto grey = MeetingVideoProfiles::meet().panelSpeakingIcons[1];
  EXPECT_EQ(detector.badgeStates(badge(12), {row}, 1.0, {grey, blueIcon()}), (std::vector<std::optional<bool>>{true}));
  EXPECT_EQ(detector.badgeStates(badge(3), {row}, 1.0, {blueIcon(), grey}), (std::vector<std::optional<bool>>{false}));
  EXPECT_EQ(detector.badgeStates(canvas(1280, 720), {row}, 1.0, {blueIcon(), grey}),
            (std::vector<std::optional<bool>>{std::nullopt}));
  EXPECT_EQ(detector.speakingRows(badge(12), {row, cv::Rect2d(0.7, 0.1, 0.1, 0.02)}, 1.0, {blueIcon()}),
            (std::vector<int>{0}));
}

TEST(PanelSpeakingIconDetectorTest, ShapeGlyphAndDiscRules) {
  const PanelSpeakingIconDetector detector;
  const cv::Rect2d row(0.7, 0.49, 0.1, 0.02);
  const cv::Scalar blue(250, 160, 60);
  // A disc-coloured bar clearly wider than high is no badge.
  cv::Mat picture = canvas(1280, 720);
  cv::rectangle(picture, cv::Rect(1090, 352, 36, 16), blue, cv::FILLED);
  EXPECT_EQ(detector.isSpeaking(row, picture, 1.0, blueIcon()), std::nullopt);
  // Of two equal patches the first found (top row first) is measured: the upper one is speaking.
  picture = canvas(1280, 720);
  cv::rectangle(picture, cv::Rect(1100, 340, 20, 20), blue, cv::FILLED);
  cv::rectangle(picture, cv::Rect(1106, 344, 4, 12), cv::Scalar(20, 20, 20), cv::FILLED);
  cv::rectangle(picture, cv::Rect(1200, 362, 20, 20), blue, cv::FILLED);
  cv::rectangle(picture, cv::Rect(1200, 366, 4, 12), cv::Scalar(20, 20, 20), cv::FILLED);  // as many pixels, no glyph
  EXPECT_EQ(detector.isSpeaking(row, picture, 1.0, blueIcon()), true);
  // A glyph exactly the speaking share of the disc's size counts as speaking.
  PanelSpeakingIcon exact = blueIcon();
  exact.speakingGlyphHeight = 5.0 / 20.0;
  picture = canvas(1280, 720);
  cv::rectangle(picture, cv::Rect(1100, 350, 20, 20), blue, cv::FILLED);
  cv::rectangle(picture, cv::Rect(1108, 357, 3, 5), cv::Scalar(20, 20, 20), cv::FILLED);
  EXPECT_EQ(detector.isSpeaking(row, picture, 1.0, exact), true);
  exact.speakingGlyphHeight = 6.0 / 20.0;
  EXPECT_EQ(detector.isSpeaking(row, picture, 1.0, exact), false);
  // A grey disc with a light glyph: dark pixels inside never count as glyph.
  const auto grey = MeetingVideoProfiles::meet().panelSpeakingIcons[1];
  picture = canvas(1280, 720);
  cv::rectangle(picture, cv::Rect(1100, 350, 24, 24), cv::Scalar(55, 55, 55), cv::FILLED);  // value 0.22
  cv::rectangle(picture, cv::Rect(1110, 354, 4, 16), cv::Scalar(5, 5, 5), cv::FILLED);
  EXPECT_EQ(detector.isSpeaking(row, picture, 1.0, grey), false);
  cv::rectangle(picture, cv::Rect(1110, 354, 4, 16), cv::Scalar(240, 240, 240), cv::FILLED);
  EXPECT_EQ(detector.isSpeaking(row, picture, 1.0, grey), true);
}

}  // namespace
}  // namespace murmory::ai
