#include "Intelligence/FrameSearch/Slides/SlideClassifier.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace murmory::ai {
namespace {

const SlideClassifier classifier(SlidesConfiguration::standard);

RecognizedTextLine line(std::string text, double y, double height, double width = 0.5) {
  return {std::move(text), {0.1, y, width, height}, 1.0f};
}

TEST(SlideClassifierTest, SlideCountersByTextAndByNumbers) {
  struct Case {
    const char* text;
    bool counter, numbers;
  } cases[] = {
      {"Slide 4 of 12", true, true}, {"slide 7", true, true},   {"3/10", true, true},
      {"3 / 10", true, true},        {"Slide4", false, true},  {"4 of 12", false, true},
      {"12/1", true, false},         {"1/1", true, false},      {"Slide 2 of 12 (2024)", true, false},
      {"slide 0", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlideClassifier::isSlideCounter(c.text), c.counter) << c.text;
    EXPECT_EQ(SlideClassifier::isPageCounter(c.text), c.numbers) << c.text;
  }
  // A page counter counts on a picture only in its bottom fifth.
  EXPECT_TRUE(classifier.hasPageCounter({line("Intro", 0.1, 0.1), line("3 / 10", 0.8, 0.03)}));
  EXPECT_FALSE(classifier.hasPageCounter({line("Intro", 0.1, 0.1), line("3 / 10", 0.79, 0.03)}));
}

TEST(SlideClassifierTest, TitlesNeedLettersTopPlacementAndHeight) {
  const auto body = [](double y) { return line("body text here", y, 0.05); };
  struct Case {
    const char* name;
    RecognizedTextLine top;
    std::optional<std::string> title;
  } cases[] = {
      {"twice the median", line("Agenda", 0.05, 0.10), "Agenda"},
      {"1.19 medians", line("Agenda", 0.05, 0.0595), std::nullopt},
      {"no letters", line("1.2", 0.05, 0.10), std::nullopt},
      {"two letters", line("Q&A", 0.05, 0.10), std::nullopt},
      {"below the top share", line("Agenda", 0.31, 0.10), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classifier.title({c.top, body(0.4), body(0.5), body(0.6)}), c.title) << c.name;
  EXPECT_FALSE(classifier.title({line("Agenda", 0.05, 0.10)})) << "one line";
  EXPECT_DOUBLE_EQ(classifier.titleRatio({line("Agenda", 0.05, 0.15), body(0.4), body(0.5)}), 3.0);
}

// A segmentation of `states` states of 5 s each over as many samples.
SlideStateSegmentation segmentation(int states, std::vector<bool> changed = {}, int dynamic = 0) {
  SlideStateSegmentation s;
  s.blockCount = 144;
  for (int i = 0; i < states; ++i) s.states.push_back({i, i, i * 5000, (i + 1) * 5000, i});
  s.pairChanged = changed;
  s.pairChangedAnyBlock = changed;
  for (int b = 0; b < dynamic; ++b) s.dynamicBlocks.insert(b);
  return s;
}

TEST(SlideClassifierTest, VideoAtTheChangedAndDynamicShares) {
  std::vector<bool> sixOfTen(10, false), sevenOfTen(10, false);
  std::fill(sixOfTen.begin(), sixOfTen.begin() + 6, true);
  std::fill(sevenOfTen.begin(), sevenOfTen.begin() + 7, true);
  EXPECT_FALSE(classifier.isVideo(segmentation(1, sixOfTen)));
  EXPECT_TRUE(classifier.isVideo(segmentation(1, sevenOfTen)));
  EXPECT_TRUE(classifier.isVideo(segmentation(1, {}, 72)));
  EXPECT_FALSE(classifier.isVideo(segmentation(1, {}, 71)));
  EXPECT_EQ(classifier.visualVerdict({}, segmentation(401)), (SlideClassification{SharedContentKind::video, 0, false}));
  EXPECT_FALSE(classifier.visualVerdict({}, segmentation(400)));
}

GreyMap stripes(int offset) {
  // Rows of alternating grey bands four rows high, moved up by `offset` rows.
  std::vector<std::uint8_t> cells(96 * 54);
  for (int y = 0; y < 54; ++y)
    for (int x = 0; x < 96; ++x) cells[y * 96 + x] = static_cast<std::uint8_t>(((y + offset) / 4) % 2 ? 200 : 40 + x);
  return GreyMap(96, 54, cells);
}

TEST(SlideClassifierTest, VerticalScrolls) {
  const auto& c = SlidesConfiguration::standard;
  EXPECT_TRUE(SlideClassifier::isVerticalScroll(stripes(0), stripes(5), c.scrollMaximumShiftRows, c.scrollExplainedShare));
  EXPECT_FALSE(SlideClassifier::isVerticalScroll(stripes(0), stripes(0), c.scrollMaximumShiftRows, c.scrollExplainedShare));
  EXPECT_FALSE(SlideClassifier::isVerticalScroll(stripes(0), GreyMap(96, 53, std::vector<std::uint8_t>(96 * 53)), 8, 0.35));
  const GreyMap low(96, 16, std::vector<std::uint8_t>(96 * 16, 0));
  GreyMap lowShifted = low;
  lowShifted.cells[0] = 255;
  EXPECT_FALSE(SlideClassifier::isVerticalScroll(low, lowShifted, 8, 0.35)) << "16 rows never scroll with shift 8";
}

TEST(SlideClassifierTest, ScrollShareBoundaryMakesADocument) {
  // 100 changed pairs of which 30 or 31 are scrolls.
  auto run = [](int scrolls) {
    std::vector<SlideSample> samples;
    std::vector<bool> changed;
    for (int i = 0; i <= 100; ++i) {
      const bool scrolled = i > 0 && i <= scrolls;
      samples.push_back({i * 2000, i * 2000, scrolled ? stripes(i % 2 ? 5 : 0) : stripes(0), {}});
      if (i > 0) changed.push_back(true);
    }
    // Unscrolled changes: a new picture that no shift explains.
    for (int i = scrolls + 1; i <= 100; ++i) {
      cv::Mat noise(54, 96, CV_8UC1);
      cv::RNG random(static_cast<std::uint64_t>(i));
      random.fill(noise, cv::RNG::UNIFORM, 0, 256);
      samples[i].map = GreyMap(96, 54, std::vector<std::uint8_t>(noise.begin<std::uint8_t>(), noise.end<std::uint8_t>()));
    }
    auto s = segmentation(1, changed);
    s.pairChanged.assign(100, false);
    return std::pair{samples, s};
  };
  for (const auto& [scrolls, document] : std::vector<std::pair<int, bool>>{{30, false}, {31, true}}) {
    const auto [samples, s] = run(scrolls);
    EXPECT_NEAR(classifier.scrollShare(samples, s), scrolls / 100.0, 1e-12);
    const auto verdict = classifier.visualVerdict(samples, s);
    EXPECT_EQ(verdict.has_value(), document) << scrolls;
  }
}

TEST(SlideClassifierTest, ConfidenceFromTheSigns) {
  // Lines of a slide with a title at twice the median height, and without one.
  const std::vector<RecognizedTextLine> titled{line("Agenda", 0.05, 0.10), line("first point here", 0.4, 0.05),
                                               line("second point here", 0.5, 0.05)};
  const std::vector<RecognizedTextLine> untitled{line("first point here", 0.4, 0.05), line("second point", 0.5, 0.05)};
  // A title and a line of large type that cover little of the picture (3.9%), and two small lines
  // that cover as little.
  const std::vector<RecognizedTextLine> large{line("Majora design review", 0.11, 0.052, 0.45),
                                              line("Screens ship in March", 0.27, 0.045, 0.35)};
  const std::vector<RecognizedTextLine> small{line("first point here", 0.4, 0.02, 0.9), line("second", 0.5, 0.02, 0.9)};
  struct Case {
    const char* name;
    int dwellMs;
    std::vector<std::vector<RecognizedTextLine>> lines;
    double confidence;
    bool deck;
  } cases[] = {
      {"no lines, long dwell", 5000, {}, 0.65, false},
      {"dwell, layout and title", 5000, {titled, titled}, 0.85 + 0.1, true},
      {"layout and title without dwell", 3000, {titled, titled}, 0.6, false},
      {"dwell and layout", 5000, {untitled, untitled}, 0.85, true},
      {"dwell and large lines of little coverage", 5000, {large, large}, 0.85, true},
      {"dwell and small lines of little coverage", 5000, {small, small}, 0.65, false},
  };
  for (const auto& c : cases) {
    SlideStateSegmentation s;
    s.blockCount = 144;
    s.states = {{0, 0, 0, c.dwellMs, 0}, {1, 1, c.dwellMs, 2 * c.dwellMs, 1}};
    const auto result = classifier.classify({}, s, c.lines);
    EXPECT_EQ(result.kind, SharedContentKind::slides) << c.name;
    EXPECT_NEAR(result.confidence, c.confidence, 1e-9) << c.name;
    EXPECT_EQ(result.isDeck, c.deck) << c.name;
  }
  EXPECT_EQ(classifier.classify({}, SlideStateSegmentation{}, {titled}), (SlideClassification{}));
}

TEST(SlideClassifierTest, OverFullListsMakeADocumentPastHalf) {
  std::vector<RecognizedTextLine> overFull;
  for (int i = 0; i < 41; ++i) overFull.push_back(line("line of text", i * 0.02, 0.015));
  const std::vector<RecognizedTextLine> slide{line("a slide line", 0.4, 0.05)};
  for (const auto& [full, kind] : std::vector<std::pair<int, SharedContentKind>>{{21, SharedContentKind::document},
                                                                                 {20, SharedContentKind::slides}}) {
    std::vector<std::vector<RecognizedTextLine>> lists(40, slide);
    std::fill(lists.begin(), lists.begin() + full, overFull);
    const auto result = classifier.classify({}, segmentation(40), lists);
    EXPECT_EQ(result.kind, kind) << full;
  }
}

TEST(SlideClassifierTest, SlideLikePictures) {
  struct Case {
    const char* name;
    std::vector<RecognizedTextLine> lines;
    bool slide;
  } cases[] = {
      {"large sparse text", {line("Big words", 0.3, 0.1)}, true},
      {"nothing", {}, false},
      {"too little coverage", {line("tiny", 0.3, 0.03, 0.2)}, false},
      {"code", {line("if (x == 1) {", 0.3, 0.05), line("return x;", 0.4, 0.05)}, false},
      {"small text, low coverage", {line("small text", 0.3, 0.02, 0.9), line("more small", 0.4, 0.02, 0.9), line("x", 0.5, 0.02, 0.9)}, false},
      {"small text, enough coverage", {line("small text", 0.3, 0.02, 0.95), line("more small", 0.4, 0.02, 0.95), line("x", 0.5, 0.02, 0.95)}, true},
      // The deck's running header, footer and page number are small print along the edges: the
      // slide is its title and line between them.
      {"a title and a line under a header and over a footer",
       {line("acme systems quarterly review", 0.03, 0.022, 0.35), line("budget integration plan", 0.14, 0.05, 0.45),
        line("owners confirm dates 12", 0.35, 0.035, 0.3), line("confidential internal use only", 0.955, 0.02, 0.35),
        line("3 / 8", 0.955, 0.02, 0.06)},
       true},
      // A small title over two lines of a 960 x 540 window stands little taller than the small print.
      {"a small title and two lines between a header and a footer of nearly its size",
       {line("mobile copper systems quarterly review", 0.028, 0.024, 0.281), line("research", 0.154, 0.044, 0.136),
        line("falcon events 10", 0.322, 0.033, 0.201), line("revenue legal 16", 0.433, 0.043, 0.201),
        line("confidential internal use only", 0.956, 0.024, 0.191), line("10/17", 0.954, 0.026, 0.052)},
       true},
      {"a title over two short lines of body type under a header",
       {line("summit mobile systems quarterly review", 0.028, 0.024, 0.282), line("juniper", 0.138, 0.078, 0.154),
        line("canyon canyon 33", 0.328, 0.034, 0.179), line("search warehouse 77", 0.433, 0.032, 0.256)},
       true},
      {"two short lines of body type without a title",
       {line("canyon canyon 33", 0.328, 0.034, 0.179), line("search warehouse 77", 0.433, 0.032, 0.256)},
       false},
      {"a header and a footer alone",
       {line("acme systems quarterly review", 0.03, 0.022, 0.35), line("confidential internal use only", 0.955, 0.02, 0.35)},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(classifier.looksLikeSlide(c.lines), c.slide) << c.name;
}

TEST(SlideClassifierTest, KindsByRawValue) {
  EXPECT_EQ(rawValue(SharedContentKind::document), "document");
  EXPECT_EQ(sharedContentKind("video"), SharedContentKind::video);
  EXPECT_FALSE(sharedContentKind("Video"));
}

}  // namespace
}  // namespace murmory::ai
