#include "Intelligence/FrameSearch/FrameTextRecognizer.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <limits>
#include <thread>

#include "Platform/Concurrency.h"
#include "support/MadeVideos.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using murmory::testing::DrawnText;

// A 1280 x 720 screen of separate labels, two of them side by side on one row, as a meeting
// window's tiles and panel show them.
class FrameTextRecognizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    murmory::testing::TempFolder folder;
    const auto file = folder / "screen.png";
    ASSERT_TRUE(murmory::testing::drawTextPicture(file, 1280, 720,
                                                  {{"Quarterly Review", 80, 60, 48},
                                                   {"Alice Smith", 80, 400, 36},
                                                   {"Bob Jones", 700, 400, 36},
                                                   {"Participants (3)", 900, 620, 32}}));
    screen_ = new cv::Mat(cv::imread(file.string(), cv::IMREAD_COLOR));
  }
  static void TearDownTestSuite() {
    delete screen_;
    screen_ = nullptr;
  }
  static cv::Mat* screen_;
};
cv::Mat* FrameTextRecognizerTest::screen_ = nullptr;

TEST_F(FrameTextRecognizerTest, ReadsEachLabelAloneWithItsBoxAndConfidence) {
  ASSERT_FALSE(screen_->empty());
  TesseractFrameTextRecognizer recognizer({.languages = {"en-US"}, .usesLanguageCorrection = false, .timeout = 120});
  const auto lines = recognizer.recognizeLines(*screen_, {});
  struct Expected {
    const char* text;
    double x, y;  // the drawn top-left corner, in shares of the screen
  } expected[] = {
      {"Quarterly Review", 80 / 1280.0, 60 / 720.0},
      {"Alice Smith", 80 / 1280.0, 400 / 720.0},
      {"Bob Jones", 700 / 1280.0, 400 / 720.0},
      {"Participants (3)", 900 / 1280.0, 620 / 720.0},
  };
  ASSERT_EQ(lines.size(), std::size(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.text);
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.text == e.text; });
    ASSERT_NE(line, lines.end());
    EXPECT_NEAR(line->boundingBox.x, e.x, 0.01);
    EXPECT_NEAR(line->boundingBox.y, e.y, 0.02);  // the font's ascent lies below the drawn top
    EXPECT_GT(line->boundingBox.width, 0.05);
    EXPECT_LT(line->boundingBox.height, 0.1);
    EXPECT_GT(line->confidence, 0.5f);
    EXPECT_LE(line->confidence, 1.0f);
  }
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line.text;
  EXPECT_EQ(recognizer.recognize(*screen_, {}), joined);

  const cv::Mat blank(360, 640, CV_8UC3, cv::Scalar::all(255));
  EXPECT_TRUE(recognizer.recognizeLines(blank, {}).empty());
  EXPECT_EQ(recognizer.recognize(blank, {}), "");
}

TEST_F(FrameTextRecognizerTest, AStopIsTheCancellationAndALimitReachedIsARecognitionError) {
  TesseractFrameTextRecognizer recognizer;
  std::stop_source stop;
  stop.request_stop();
  try {
    recognizer.recognizeLines(*screen_, stop.get_token());
    ADD_FAILURE() << "not stopped";
  } catch (const platform::ConcurrencyError& e) {
    EXPECT_EQ(e.code(), platform::ConcurrencyErrorCode::cancelled);
  }
  // Stopped while Tesseract reads: its cancel check ends the reading.
  std::stop_source midway;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    midway.request_stop();
  });
  cv::Mat page(2160, 3840, CV_8UC3, cv::Scalar::all(255));
  for (int row = 0; row < 40; ++row)
    cv::putText(page, "The quick brown fox jumps over the lazy dog 0123456789 again and again", {40, 50 + row * 52},
                cv::FONT_HERSHEY_SIMPLEX, 1.4, cv::Scalar::all(0), 2);
  EXPECT_THROW(recognizer.recognizeLines(page, midway.get_token()), platform::ConcurrencyError);

  for (double limit : {0.0, -1.5}) {
    TesseractFrameTextRecognizer expired({.timeout = limit});
    try {
      expired.recognizeLines(*screen_, {});
      ADD_FAILURE() << "no time-out";
    } catch (const FrameTextRecognitionError& e) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", limit);
      const std::string detail = std::string("Text recognition did not finish within ") + seconds + " s and was cancelled";
      EXPECT_EQ(e.detail(), detail);
      EXPECT_EQ(std::string(e.what()), "The text on this frame could not be read: " + detail);
    }
  }
  // A picture the engine cannot take is a recognition error too.
  EXPECT_THROW(recognizer.recognizeLines(cv::Mat(10, 10, CV_32FC1, cv::Scalar(0)), {}), FrameTextRecognitionError);
}

TEST(FrameTextRecognizerTextTest, JoinsLinesAndDropsMarkersAndControlCharacters) {
  struct Case {
    std::vector<std::string> lines;
    std::string text;
  } cases[] = {
      {{"A", "B"}, "A\nB"},
      {{}, ""},
      {{"", "x", ""}, "\nx\n"},  // nothing dropped or trimmed
      {{"  spaced  "}, "  spaced  "},
      {{"mark\xee\x80\x80" "ed\xee\x80\x81"}, "marked"},
      {{"\x01self", "tab\there", "bell\x07", "c1\xc2\x85"}, "self\ntabhere\nbell\nc1"},
      {{"Zoë Ångström"}, "Zoë Ångström"},
  };
  for (const auto& c : cases) EXPECT_EQ(TesseractFrameTextRecognizer::normalizedText(c.lines), c.text);
}

}  // namespace
}  // namespace murmory::ai
