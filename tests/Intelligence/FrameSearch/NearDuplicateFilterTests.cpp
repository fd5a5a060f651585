#include "Intelligence/FrameSearch/NearDuplicateFilter.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <string>

namespace murmory::ai {
namespace {

// A grey picture at the thumbnail's own size, so each 8 x 6 block of the standard grid is a block
// of pictures' pixels; `raised` blocks (counted row by row) are `by` levels brighter.
cv::Mat blocks(int raised = 0, int by = 0) {
  cv::Mat picture(36, 64, CV_8UC1, cv::Scalar(100));
  for (int b = 0; b < raised; ++b) picture(cv::Rect((b % 8) * 8, (b / 8) * 6, 8, 6)).setTo(cv::Scalar(100 + by));
  return picture;
}

TEST(NearDuplicateFilterTest, KeepsTheFirstFrameAndThenFramesWithEnoughChangedBlocks) {
  struct Case {
    const char* name;
    int raised, by;
    DedupeDecision decision;
  } cases[] = {
      {"same picture", 0, 0, {false, 0.0}},
      {"two blocks of 48", 2, 80, {false, 2.0 / 48}},
      {"three blocks of 48", 3, 80, {true, 3.0 / 48}},
      {"exactly 10 levels is no change", 3, 10, {false, 0.0}},
      {"11 levels is a change", 3, 11, {true, 3.0 / 48}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NearDuplicateFilter filter;
    EXPECT_EQ(filter.evaluate(blocks()), (DedupeDecision{true, 1.0}));
    EXPECT_EQ(filter.evaluate(blocks(c.raised, c.by)), c.decision);
  }
}

TEST(NearDuplicateFilterTest, ComparesWithTheLastKeptFrameSoSlowChangesAddUp) {
  NearDuplicateFilter filter;
  filter.seed(blocks());
  EXPECT_EQ(filter.evaluate(blocks()), (DedupeDecision{false, 0.0}));
  EXPECT_FALSE(filter.evaluate(blocks(2, 80)).keep);
  // Against the seeded frame, not the dropped one: three blocks have moved by now.
  EXPECT_EQ(filter.evaluate(blocks(3, 80)), (DedupeDecision{true, 3.0 / 48}));
  EXPECT_EQ(filter.evaluate(blocks(3, 80)), (DedupeDecision{false, 0.0}));
}

TEST(NearDuplicateFilterTest, BlocksWithoutPixelsNeverChangeButCount) {
  // Four thumbnail columns under eight block columns: every other block column has no pixels.
  NearDuplicateFilter filter({.thumbnailWidth = 4, .thumbnailHeight = 36});
  filter.evaluate(cv::Mat(360, 40, CV_8UC3, cv::Scalar::all(0)));
  EXPECT_EQ(filter.evaluate(cv::Mat(360, 40, CV_8UC3, cv::Scalar::all(255))), (DedupeDecision{true, 0.5}));
  // A full frame of another size is shrunk to the thumbnail first.
  NearDuplicateFilter standard;
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(40));
  standard.evaluate(frame);
  frame(cv::Rect(0, 0, 1280, 120)) = cv::Scalar::all(240);  // the top block row: 8 of 48
  EXPECT_EQ(standard.evaluate(frame), (DedupeDecision{true, 8.0 / 48}));
}

// A 1920x1080 slide: `lines` of text in black on white, one under the other, each `dx` pixels right
// of where it would be.
cv::Mat slide(const std::vector<std::string>& lines, int dx = 0) {
  cv::Mat picture(1080, 1920, CV_8UC3, cv::Scalar::all(255));
  for (std::size_t i = 0; i < lines.size(); ++i)
    cv::putText(picture, lines[i], {160 + dx, 220 + 110 * static_cast<int>(i)}, cv::FONT_HERSHEY_DUPLEX, 1.2,
                cv::Scalar::all(0), 2, cv::LINE_AA);
  return picture;
}

// The same with a large title line above them (scale 3 draws capitals of about 84 px).
cv::Mat titled(const std::string& title, const std::vector<std::string>& lines) {
  cv::Mat picture = slide(lines, 0);
  cv::putText(picture, title, {160, 150}, cv::FONT_HERSHEY_DUPLEX, 3.0, cv::Scalar::all(0), 4, cv::LINE_AA);
  return picture;
}

TEST(NearDuplicateFilterTest, AFrameWhoseTextChangedInPlaceIsKeptWhereAsked) {
  const std::vector<std::string> first = {"Quarterly revenue review", "Revenue grew in every region",
                                          "Margins held steady"};
  cv::Mat noisy(1080, 1920, CV_8UC3);
  cv::randn(noisy, cv::Scalar::all(128), cv::Scalar::all(60));
  struct Case {
    const char* name;
    cv::Mat before, after;
    bool kept;
  } cases[] = {
      {"new words in place", slide(first), slide({"Hiring plans engineering", "Twelve new engineers hired", "Two team leads"}),
       true},
      {"one line changed", slide(first), slide({"Quarterly revenue review", "Copper prices rose sharply", "Margins held steady"}),
       true},
      // A small share of the page's edges, most of the word's own place.
      {"one word of an 84 px title", titled("Budget review north region", first), titled("Budget review south region", first),
       true},
      {"the same words", slide(first), slide(first), false},
      {"the same words a pixel to the right", slide(first), slide(first, 1), false},
      {"fresh noise", cv::Mat(1080, 1920, CV_8UC3, cv::Scalar::all(128)) + 0, noisy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NearDuplicateFilter asked({.keepsTextChanges = true});
    ASSERT_TRUE(asked.evaluate(c.before).keep);
    const auto decision = asked.evaluate(c.after);
    EXPECT_EQ(decision.keep, c.kept);
    // The blocks alone keep none of these: their means hardly move.
    NearDuplicateFilter blocksOnly;
    blocksOnly.evaluate(c.before);
    const auto plain = blocksOnly.evaluate(c.after);
    EXPECT_FALSE(plain.keep);
    EXPECT_EQ(plain.changedFraction, decision.changedFraction);
  }
  // A kept frame is the new reference for the text too; a seeded one likewise.
  NearDuplicateFilter asked({.keepsTextChanges = true});
  asked.seed(slide(first));
  EXPECT_FALSE(asked.evaluate(slide(first)).keep);
  EXPECT_TRUE(asked.evaluate(slide({"Juniper launch plan"})).keep);
  EXPECT_FALSE(asked.evaluate(slide({"Juniper launch plan"})).keep);
}

}  // namespace
}  // namespace murmory::ai
