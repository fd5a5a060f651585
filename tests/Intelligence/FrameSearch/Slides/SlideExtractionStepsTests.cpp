// The pure steps of an extraction: lines inside a page, distinct slides, parts of slides, the
// picture of a slide and the episodes of a run.
#include <gtest/gtest.h>

#include "Intelligence/FrameSearch/Slides/SlideExtractionJob.h"

namespace murmory::ai {
namespace {

using ReadState = SlideExtractionJob::ReadState;

ReadState read(SlideWords::WordSet words, cv::Rect2d crop = {0, 0, 1, 1}, std::int64_t startMs = 0,
               std::int64_t endMs = 1000, std::int64_t width = 100, std::int64_t height = 100) {
  ReadState r;
  r.words = std::move(words);
  r.crop = crop;
  r.state.startMs = startMs;
  r.state.endMs = endMs;
  r.width = width;
  r.height = height;
  return r;
}

SegmentedSlide slide(std::vector<std::int64_t> states, std::int64_t startMs) {
  return {states.front(), states, {{startMs, startMs + 1000}}, 0, {}};
}

const SlideWords::WordSet five{"alpha", "beta", "gamma", "delta", "epsilon"};

TEST(SlideExtractionStepsTest, LinesInsideAPageAreInItsUnitsAndEndsAreOpen) {
  const std::vector<RecognizedTextLine> lines{{"in", {0.2, 0.2, 0.2, 0.1}, 1}, {"on the right edge", {0.5, 0.3, 0.2, 0.1}, 1},
                                              {"out", {0.8, 0.8, 0.1, 0.1}, 1}};
  const auto inside = SlideExtractionJob::lines(lines, {0.1, 0.1, 0.5, 0.5});
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].text, "in");
  EXPECT_NEAR(inside[0].boundingBox.x, 0.2, 1e-12);
  EXPECT_NEAR(inside[0].boundingBox.width, 0.4, 1e-12);
  EXPECT_TRUE(SlideExtractionJob::lines(lines, {0, 0, 0, 1}).empty());
}

TEST(SlideExtractionStepsTest, DistinctSlidesByWords) {
  const auto& c = SlidesConfiguration::standard;
  EXPECT_EQ(SlideExtractionJob::distinctSlides({read({"a", "b", "c", "d", "e"}), read({"a", "b", "c", "d", "f"}),
                                                read({"x", "y"})},
                                               c),
            2);
  EXPECT_EQ(SlideExtractionJob::distinctSlides({read({}), read({})}, c), 1);
  EXPECT_EQ(SlideExtractionJob::distinctSlides({}, c), 0);
}

// Picture slides whose only words are the deck's header and footer: their words cannot tell them
// apart, so their pictures do; a slide of words of its own is still told by its words.
TEST(SlideExtractionStepsTest, PictureSlidesWithOnlyTheDecksHeaderAndFooterAreToldApartByTheirPictures) {
  const auto& c = SlidesConfiguration::standard;
  const SlideWords::WordSet furniture{"larkwell", "review", "confidential", "internal"};
  auto withOwn = [&](std::initializer_list<const char*> own) {
    auto out = furniture;
    out.insert(own.begin(), own.end());
    return out;
  };
  auto shown = [](SlideWords::WordSet words, std::uint64_t hash) {
    auto r = read(std::move(words));
    r.mapHash = hash;
    return r;
  };
  // Pictures far apart by their hashes, and one a few bits off the first (the same picture
  // re-encoded).
  const std::uint64_t chart = 0x0F0F0F0F0F0F0F0Full, photo = 0xF0F0F0F0F0F0F0F0ull, map = 0x00FF00FF00FF00FFull,
                      chartAgain = chart ^ 0x7ull;
  struct Case {
    const char* name;
    std::vector<ReadState> reads;
    std::int64_t distinct;
  } cases[] = {
      {"three pictures", {shown(furniture, chart), shown(furniture, photo), shown(furniture, map)}, 3},
      {"a picture shown again", {shown(furniture, chart), shown(furniture, photo), shown(furniture, chartAgain)}, 2},
      {"pictures beside a slide of words",
       {shown(furniture, chart), shown(withOwn({"revenue", "grew"}), chart), shown(furniture, photo)}, 3},
      {"one slide of words in other pictures",
       {shown(withOwn({"revenue", "grew"}), chart), shown(withOwn({"revenue", "grew"}), photo), shown(furniture, map)}, 2},
  };
  for (const auto& k : cases) EXPECT_EQ(SlideExtractionJob::distinctSlides(k.reads, c), k.distinct) << k.name;
}

TEST(SlideExtractionStepsTest, APartOfASlideIsMergedIntoItOnlyWhenSmallerAndSameWords) {
  const auto& c = SlidesConfiguration::standard;
  auto more = five;
  more.insert("zeta");
  struct Case {
    const char* name;
    ReadState part;
    std::size_t slides;
  } cases[] = {
      {"inside, same words", read(five, {0.2, 0.2, 0.5, 0.5}), 1},
      {"same size", read(five, {0, 0, 1, 1}), 2},
      {"sticking out", read(five, {0.6, 0.6, 0.5, 0.5}), 2},
      {"too few words", read({"alpha", "beta", "gamma"}, {0.2, 0.2, 0.5, 0.5}), 2},
      {"other words", read({"one", "two", "three", "four", "five"}, {0.2, 0.2, 0.5, 0.5}), 2},
  };
  for (const auto& k : cases) {
    // The part is shown first; the whole slide later.
    const std::vector<ReadState> reads{k.part, read(more, {0, 0, 1, 1})};
    std::vector<std::string> trace;
    const auto merged = SlideExtractionJob::mergingParts({slide({0}, 0), slide({1}, 65000)}, reads, c,
                                                         [&](const std::string& line) { trace.push_back(line); });
    ASSERT_EQ(merged.size(), k.slides) << k.name;
    if (k.slides == 1) {
      EXPECT_EQ(merged[0].finalState, 1) << k.name;
      EXPECT_EQ(merged[0].states, (std::vector<std::int64_t>{1, 0})) << k.name;
      EXPECT_EQ(merged[0].appearances.front().startMs, 0) << k.name << ": appearances sorted";
      EXPECT_EQ(trace, (std::vector<std::string>{"slide at 00:00 is a part of the slide at 01:05: merged"}));
    }
  }
}

// Slides of one template: a slide shown in a smaller crop shares the header and footer with the next
// slide, and nothing else.
TEST(SlideExtractionStepsTest, WordsOnEverySlideNeverMakeASlideAPartOfAnother) {
  const SlideWords::WordSet deck = {"larkwell", "quarterly", "review", "confidential", "internal", "only", "systems"};
  auto with = [&](std::initializer_list<const char*> own) {
    auto out = deck;
    out.insert(own.begin(), own.end());
    return out;
  };
  const std::vector<ReadState> reads{read(with({"copper"}), {0.2, 0.2, 0.5, 0.5}), read(with({"harbor", "ticket"}), {0, 0, 1, 1}),
                                     read(with({"falcon"}), {0, 0, 1, 1})};
  const auto merged = SlideExtractionJob::mergingParts({slide({0}, 0), slide({1}, 12000), slide({2}, 24000)}, reads,
                                                       SlidesConfiguration::standard);
  EXPECT_EQ(merged.size(), 3u);
}

TEST(SlideExtractionStepsTest, MergingRepeatsUntilNoPartIsLeftAndSortsByFirstShowing) {
  // Three nested pictures with the same words fold into the largest, whatever order they come in.
  const std::vector<ReadState> reads{read(five, {0.3, 0.3, 0.3, 0.3}), read(five, {0, 0, 1, 1}),
                                     read(five, {0.2, 0.2, 0.6, 0.6})};
  const auto merged = SlideExtractionJob::mergingParts({slide({0}, 3000), slide({1}, 2000), slide({2}, 1000)}, reads,
                                                       SlidesConfiguration::standard);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].finalState, 1);
  EXPECT_EQ(merged[0].appearances.size(), 3u);
  EXPECT_EQ(merged[0].appearances.front().startMs, 1000);
}

TEST(SlideExtractionStepsTest, TheSlidePictureIsTheFinalStateUnlessMuchSmaller) {
  const std::vector<ReadState> reads{read({}, {}, 0, 5000, 1920, 1080), read({}, {}, 5000, 20000, 1920, 1080),
                                     read({}, {}, 20000, 21000, 640, 360), read({}, {}, 21000, 22000, 1500, 800),
                                     read({}, {}, 30000, 35000, 1920, 1080)};
  struct Case {
    const char* name;
    SegmentedSlide slide;
    std::int64_t picture;
  } cases[] = {
      {"final large enough", {3, {0, 3}, {}, 0, {}}, 3},
      {"final too small: longest large", {2, {0, 1, 2}, {}, 0, {}}, 1},
      {"equal dwell: the first", {2, {4, 0, 2}, {}, 0, {}}, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(SlideExtractionJob::picture(c.slide, reads, 0.5), c.picture) << c.name;
}

TEST(SlideExtractionStepsTest, EpisodesCutSamplesStatesAndFlags) {
  std::vector<SlideSample> samples(10);
  for (int i = 0; i < 10; ++i) samples[i].timeMs = i * 2000;
  SlideStateSegmentation s;
  s.blockCount = 144;
  s.dynamicBlocks = {3};
  s.states = {{0, 2, 0, 6000, 2}, {3, 5, 6000, 12000, 5}, {6, 9, 12000, 20000, 9}};
  for (int i = 0; i < 9; ++i) {
    s.pairChanged.push_back(i % 2 == 0);
    s.pairChangedAnyBlock.push_back(i % 3 == 0);
  }
  const auto [cut, segmentation] = SlideExtractionJob::episode(samples, s, 1, 2);
  ASSERT_EQ(cut.size(), 7u);
  EXPECT_EQ(cut.front().timeMs, 6000);
  EXPECT_EQ(segmentation.states, (std::vector<SlideState>{{0, 2, 6000, 12000, 2}, {3, 6, 12000, 20000, 6}}));
  EXPECT_EQ(segmentation.pairChanged, (std::vector<bool>{false, true, false, true, false, true}));
  EXPECT_EQ(segmentation.pairChangedAnyBlock.size(), 6u);
  EXPECT_EQ(segmentation.dynamicBlocks, (BlockSet{3}));
}

}  // namespace
}  // namespace murmory::ai
