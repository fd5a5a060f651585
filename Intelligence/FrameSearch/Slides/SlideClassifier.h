#pragma once
// What a shared-screen run shows (slides, document, code, video or none) and whether it is a slide
// deck, from its pictures, states and text; and the tests on recognised text that tell slides from
// other shared content. Pure functions of the configuration and their arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/FrameSearch/RecognizedTextLine.h"
#include "Intelligence/FrameSearch/Slides/SlidePictures.h"
#include "Intelligence/FrameSearch/Slides/SlideSegmenter.h"
#include "Intelligence/FrameSearch/Slides/SlidesConfiguration.h"

namespace murmory::ai {

enum class SharedContentKind { slides, document, code, video, none };
std::string_view rawValue(SharedContentKind kind);
std::optional<SharedContentKind> sharedContentKind(std::string_view rawValue);

struct SlideClassification {
  SharedContentKind kind = SharedContentKind::none;
  double confidence = 0;  // sum of the weights of the slide signs that hold, at most 1
  bool isDeck = false;
  bool operator==(const SlideClassification&) const = default;
};

struct SlideClassifier {
  SlideClassifier() = default;
  explicit SlideClassifier(SlidesConfiguration configuration) : configuration(std::move(configuration)) {}

  // What a run shows, from its samples, states and the text lines of each state.
  SlideClassification classify(const std::vector<SlideSample>& samples, const SlideStateSegmentation& segmentation,
                               const std::vector<std::vector<RecognizedTextLine>>& lines) const;
  // Document (mostly scrolling) or video when the pictures alone settle it.
  std::optional<SlideClassification> visualVerdict(const std::vector<SlideSample>& samples,
                                                   const SlideStateSegmentation& segmentation) const;
  bool looksLikeSlide(const std::vector<RecognizedTextLine>& lines) const;
  // The lines of a slide less its running header and footer (lines of small print wholly within
  // runningLineBandShare of the top or bottom edge), and the share of the page's height between
  // those; all lines and 1 when fewer than minimumSlideLines would be left.
  struct Body {
    std::vector<RecognizedTextLine> lines;
    double height = 1.0;
  };
  Body body(const std::vector<RecognizedTextLine>& lines) const;
  bool hasPageCounter(const std::vector<RecognizedTextLine>& lines) const;
  std::optional<std::string> title(const std::vector<RecognizedTextLine>& lines) const;
  double titleRatio(const std::vector<RecognizedTextLine>& lines) const;
  double displayLineRatio(const std::vector<RecognizedTextLine>& lines) const;
  bool isVideo(const SlideStateSegmentation& segmentation) const;
  double scrollShare(const std::vector<SlideSample>& samples, const SlideStateSegmentation& segmentation) const;
  bool isTitleText(std::string_view text) const;

  static double medianLineHeight(const std::vector<RecognizedTextLine>& lines);
  static double textCoverage(const std::vector<RecognizedTextLine>& lines);
  // "slide 4 of 12", "slide 7", "3/10" anywhere in the lower-cased, trimmed text.
  static bool isSlideCounter(std::string_view text);
  // One number, or two a <= b with a >= 1 and b > 1.
  static bool isPageCounter(std::string_view text);
  static bool isVerticalScroll(const GreyMap& from, const GreyMap& to, std::int64_t maximumShift,
                               double explainedShare);

  SlidesConfiguration configuration = SlidesConfiguration::standard;

  // The middle value (the mean of the two middle values of an even count); 0 for no values.
  static double median(std::vector<double> values);
  // A line of program text: a code marker anywhere, or a declaration keyword at its start.
  static bool looksLikeCode(std::string_view text);
};

}  // namespace murmory::ai
