#include "Intelligence/FrameSearch/Slides/SlideSegmenter.h"

#include <gtest/gtest.h>

#include "support/GeneratedDecks.h"

namespace murmory::ai {
namespace {

// 96 x 54 maps: block (c, r) of the 16 x 9 grid is cells 6c...6c+5, 6r...6r+5.
GreyMap plain(std::uint8_t grey = 100) { return GreyMap(96, 54, std::vector<std::uint8_t>(96 * 54, grey)); }

GreyMap& setBlock(GreyMap& map, int block, std::uint8_t grey) {
  const int c = block % 16, r = block / 16;
  for (int y = 6 * r; y < 6 * r + 6; ++y)
    for (int x = 6 * c; x < 6 * c + 6; ++x) map.cells[y * 96 + x] = grey;
  return map;
}

GreyMap withBlocks(std::initializer_list<int> blocks, std::uint8_t grey, std::uint8_t base = 100) {
  auto map = plain(base);
  for (const int b : blocks) setBlock(map, b, grey);
  return map;
}

std::vector<SlideSample> samplesOf(const std::vector<GreyMap>& maps) {
  std::vector<SlideSample> out;
  for (std::size_t i = 0; i < maps.size(); ++i)
    out.push_back({static_cast<std::int64_t>(i) * 2000, static_cast<std::int64_t>(i) * 2000 + 10, maps[i], {}});
  return out;
}

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;
Spans spans(const SlideStateSegmentation& s) {
  Spans out;
  for (const auto& state : s.states) out.emplace_back(state.firstSample, state.lastSample);
  return out;
}

const SlideSegmenter segmenter(SlidesConfiguration::standard);

TEST(SlideSegmenterTest, EmptyAndSingleSampleRuns) {
  const auto none = segmenter.states({}, 5000);
  EXPECT_TRUE(none.states.empty());
  EXPECT_TRUE(none.dynamicBlocks.empty());
  EXPECT_TRUE(none.pairChanged.empty());
  EXPECT_EQ(none.blockCount, 144);

  const auto one = segmenter.states(samplesOf({plain()}), 5000);
  ASSERT_EQ(one.states.size(), 1u);
  EXPECT_EQ(one.states[0], (SlideState{0, 0, 10, 5000, 0}));
  EXPECT_TRUE(one.pairChangedAnyBlock.empty());
  EXPECT_EQ(segmenter.states(samplesOf({plain()}), 0).states[0].endMs, 10);
}

TEST(SlideSegmenterTest, CursorFaintAndStrongChanges) {
  struct Case {
    const char* name;
    GreyMap second;
    bool faintChanges;
    std::size_t states;
    bool flagged;
  } cases[] = {
      {"two blocks however far", withBlocks({3, 40}, 250), true, 1, false},
      {"three blocks", withBlocks({3, 40, 77}, 120), true, 2, true},
      {"twelve faint blocks", withBlocks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 105), true, 2, false},
      {"eleven faint blocks", withBlocks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 105), true, 1, false},
      {"twelve faint blocks, faint changes off", withBlocks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 105), false, 1, false},
      {"a change of exactly ten levels", withBlocks({0, 1, 2}, 110), false, 1, false},
  };
  for (const auto& c : cases) {
    const SlideSegmenter s(SlidesConfiguration::standard,
                           std::make_shared<BlockMeanChangeDetector>(SlidesConfiguration::standard, c.faintChanges));
    const auto result = s.states(samplesOf({plain(), c.second}), 0);
    EXPECT_EQ(result.states.size(), c.states) << c.name;
    EXPECT_EQ(result.pairChanged, std::vector<bool>{c.flagged}) << c.name;
    EXPECT_EQ(result.pairChangedAnyBlock, std::vector<bool>{c.flagged}) << c.name;
  }
}

// Blocks on a 100 background with a third of their cells (two cell columns, `third` 0 to 2) at
// `ink`: words written in another place of the same line keep each block's mean.
GreyMap inked(std::initializer_list<int> blocks, int third, std::uint8_t ink = 0) {
  auto map = plain();
  for (const int b : blocks) {
    const int c = b % 16, r = b / 16;
    for (int y = 6 * r; y < 6 * r + 6; ++y)
      for (int x = 6 * c + 2 * third; x < 6 * c + 2 * third + 2; ++x) map.cells[y * 96 + x] = ink;
  }
  return map;
}

TEST(SlideSegmenterTest, WordsReplacedInPlaceCutAStateWhereACursorDoesNot) {
  struct Case {
    const char* name;
    GreyMap first, second;
    std::size_t states;
    bool samePicture;  // read once
  } cases[] = {
      {"new words over three blocks", inked({3, 4, 5}, 0), inked({3, 4, 5}, 2), 2, false},
      {"new words over two blocks", inked({3, 4}, 0), inked({3, 4}, 2), 1, false},
      {"ninths moved by 40 levels", inked({3, 4, 5}, 0, 60), inked({3, 4, 5}, 1, 60), 1, true},
      {"ninths moved by 49 levels", inked({3, 4, 5}, 0, 51), inked({3, 4, 5}, 1, 51), 2, false},
  };
  for (const auto& c : cases) {
    const auto result = segmenter.states(samplesOf({c.first, c.first, c.second, c.second}), 0);
    EXPECT_EQ(result.states.size(), c.states) << c.name;
    // The flags the classifier reads count means only.
    EXPECT_EQ(result.pairChanged, (std::vector<bool>{false, false, false})) << c.name;
    EXPECT_EQ(segmenter.isSamePicture(segmenter.blocks(c.first), segmenter.blocks(c.second), {}), c.samePicture)
        << c.name;
  }
}

TEST(SlideSegmenterTest, DynamicBlocksNeedMoreThanSixSamples) {
  // Block 0 changes in pairs 0, 2 and 4; block 1 in pairs 0 and 2.
  auto run = [](int count) {
    std::vector<GreyMap> maps;
    for (int i = 0; i < count; ++i) {
      auto map = plain();
      setBlock(map, 0, i == 0 || i == 3 || i == 4 ? 100 : 200);
      setBlock(map, 1, i == 0 || i == 3 || i == 4 || i == 5 || i == 6 ? 100 : 200);
      maps.push_back(map);
    }
    return segmenter.states(samplesOf(maps), 0);
  };
  EXPECT_TRUE(run(6).dynamicBlocks.empty());
  EXPECT_EQ(run(7).dynamicBlocks, (BlockSet{0}));
}

TEST(SlideSegmenterTest, FlickersAreDroppedAndEqualNeighboursMerge) {
  const auto a = plain(100), flicker = plain(200), b = plain(40);
  auto equalAround = segmenter.states(samplesOf({a, a, a, a, a, flicker, a, a, a, a}), 0);
  EXPECT_EQ(spans(equalAround), (Spans{{0, 9}}));

  auto different = segmenter.states(samplesOf({a, a, a, a, a, flicker, b, b, b, b}), 0);
  EXPECT_EQ(spans(different), (Spans{{0, 4}, {6, 9}}));
  EXPECT_EQ(different.states[0].endMs, 6 * 2000 + 10);

  auto atTheEnds = segmenter.states(samplesOf({flicker, a, a, a, b}), 0);
  EXPECT_EQ(spans(atTheEnds), (Spans{{0, 0}, {1, 3}, {4, 4}}));
}

// A one-sample state kept for timing is marked brief; once timed, one shown under the minimum is a
// flicker and goes as the sampled flicker goes, one shown longer stays a state of its own.
TEST(SlideSegmenterTest, BriefStatesAreKeptForTimingAndDroppedWhenShownBriefly) {
  const auto a = plain(100), brief = plain(200), b = plain(40);
  struct Case {
    const char* name;
    std::vector<GreyMap> maps;
    std::int64_t shownMs;  // how long the brief state was found on screen
    Spans kept, timed;
  };
  const std::vector<Case> cases = {
      {"a flicker between equal pictures", {a, a, a, brief, a, a}, 400, {{0, 2}, {3, 3}, {4, 5}}, {{0, 5}}},
      {"a flicker between two slides", {a, a, a, brief, b, b}, 400, {{0, 2}, {3, 3}, {4, 5}}, {{0, 3}, {4, 5}}},
      {"a slide of 3 s between equal pictures", {a, a, a, brief, a, a}, 3000, {{0, 2}, {3, 3}, {4, 5}},
       {{0, 2}, {3, 3}, {4, 5}}},
      {"a slide of 3 s between two slides", {a, a, a, brief, b, b}, 3000, {{0, 2}, {3, 3}, {4, 5}},
       {{0, 2}, {3, 3}, {4, 5}}},
  };
  for (const auto& c : cases) {
    const auto samples = samplesOf(c.maps);
    auto segmentation = segmenter.states(samples, 0, true);
    EXPECT_EQ(spans(segmentation), c.kept) << c.name;
    ASSERT_EQ(segmentation.states.size(), 3u) << c.name;
    EXPECT_FALSE(segmentation.states[0].brief) << c.name;
    EXPECT_TRUE(segmentation.states[1].brief) << c.name;
    // As the pictures between the samples date it.
    segmentation.states[1].startMs = samples[3].timeMs - 100;
    segmentation.states[0].endMs = segmentation.states[1].startMs;
    segmentation.states[1].endMs = segmentation.states[2].startMs = segmentation.states[1].startMs + c.shownMs;
    const auto lastEnd = segmentation.states[2].endMs;
    segmenter.dropFlickers(samples, segmentation, 2500);
    EXPECT_EQ(spans(segmentation), c.timed) << c.name;
    EXPECT_EQ(segmentation.states.front().startMs, samples[0].timeMs) << c.name;
    EXPECT_EQ(segmentation.states.back().endMs, lastEnd) << c.name;
    for (std::size_t k = 1; k < segmentation.states.size(); ++k)
      EXPECT_EQ(segmentation.states[k - 1].endMs, segmentation.states[k].startMs) << c.name;
  }
  // Without timing, the one-sample state is left out as before.
  EXPECT_EQ(spans(segmenter.states(samplesOf({a, a, a, brief, b, b}), 0)), (Spans{{0, 2}, {4, 5}}));
}

TEST(SlideSegmenterTest, BlocksOfSmallMapsShareCells) {
  EXPECT_EQ(segmenter.blocks(GreyMap(4, 3, std::vector<std::uint8_t>(12, 7))).size(), 144u);
  const auto empty = segmenter.blocks(GreyMap(0, 0, {}));
  ASSERT_EQ(empty.size(), 144u);
  EXPECT_EQ(empty[0], (SlideBlock{0, 0}));
  EXPECT_EQ(SlideSegmenter::background({{1, 0}, {2, 0}, {3, 0}, {4, 0}}), 3);
  EXPECT_EQ(SlideSegmenter::background({}), 0);
}

SlideWords::WordSet words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

ReadSlideState read(std::int64_t startMs, std::int64_t endMs, std::uint64_t hash, SlideWords::WordSet w,
                    std::vector<SlideBlock> blocks = {}, std::int64_t run = 0) {
  return {{0, 0, startMs, endMs, 0}, hash, std::move(w), std::move(blocks), run, {}, {}, {}};
}

const auto wordsA = words({"alpha", "beta", "gamma", "delta", "epsilon"});
const auto wordsB = words({"one", "two", "three", "four", "five"});

TEST(SlideSegmenterTest, RevisitsJoinTheEarlierSlideWithANewAppearance) {
  const auto slides = segmenter.slides(
      {read(0, 10000, 0, wordsA), read(10000, 20000, ~0ull, wordsB), read(20000, 50000, 0, wordsA)}, {});
  ASSERT_EQ(slides.size(), 2u);
  EXPECT_EQ(slides[0].states, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(slides[0].appearances, (std::vector<SegmentedSlide::Appearance>{{0, 10000}, {20000, 50000}}));
  EXPECT_EQ(slides[0].finalState, 2) << "the longer showing represents the slide";
  EXPECT_EQ(slides[1].states, (std::vector<std::int64_t>{1}));
}

TEST(SlideSegmenterTest, BuildStepsTakeOverEvenWhenShorter) {
  // The earlier state has content in blocks 0-9; the later one keeps them and adds block 20.
  const auto before = segmenter.blocks(withBlocks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 240));
  const auto after = segmenter.blocks(withBlocks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 20}, 240));
  auto more = wordsA;
  more.insert({"zeta", "eta", "theta", "iota"});
  const auto sameRun = segmenter.slides({read(0, 30000, 0, wordsA, before), read(30000, 35000, ~0ull, more, after)}, {});
  ASSERT_EQ(sameRun.size(), 1u);
  EXPECT_EQ(sameRun[0].finalState, 1);
  EXPECT_EQ(sameRun[0].appearances, (std::vector<SegmentedSlide::Appearance>{{0, 35000}}));

  const auto otherRun =
      segmenter.slides({read(0, 30000, 0, wordsA, before, 0), read(30000, 35000, ~0ull, more, after, 1)}, {});
  ASSERT_EQ(otherRun.size(), 1u) << "not a build step, but the same words";
  EXPECT_EQ(otherRun[0].finalState, 0);

  // A blank earlier state is never built upon.
  const auto blank = segmenter.blocks(plain());
  EXPECT_FALSE(segmenter.isBuildStep(read(0, 1, 0, {}, after), read(0, 1, 0, {}, blank), {}));
}

TEST(SlideSegmenterTest, FewWordsNeverMatchByTextButMayByPicture) {
  const auto three = words({"one", "two", "three"});
  const WordsAndPictureMatcher matcher(SlidesConfiguration::standard);
  const std::vector<ReadSlideState> states{read(0, 1, 0, three), read(1, 2, ~0ull, three)};
  const SegmentedSlide slide{0, {0}, {{0, 1}}, 0, three};
  const SlideDeckWords noDeckWords;
  EXPECT_FALSE(matcher.isSameWords(states[1], slide, states, noDeckWords));
  EXPECT_TRUE(matcher.isSamePicture(read(1, 2, 0x3F, {}), {0, {0}, {{0, 1}}, 0, {}}, {read(0, 1, 0, {})}, noDeckWords))
      << "distance 6, both without words";
  EXPECT_FALSE(matcher.isSamePicture(read(1, 2, 0x7F, {}), {0, {0}, {{0, 1}}, 0, {}}, {read(0, 1, 0, {})}, noDeckWords))
      << "distance 7";
  EXPECT_TRUE(matcher.isSameWords(read(1, 2, ~0ull, wordsA), {0, {0}, {{0, 1}}, 0, wordsA}, {read(0, 1, 0, wordsA)},
                                  noDeckWords));
}

TEST(SlideSegmenterTest, OfTwoCandidateSlidesTheHigherJaccardWinsAndTheEarlierOnATie) {
  const auto base = words({"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8"});
  auto plus = [&](std::initializer_list<const char*> extra) {
    auto out = base;
    out.insert(extra.begin(), extra.end());
    return out;
  };
  // Either earlier slide shares all eight words of the probe but only 8 of 12 with the other, so
  // they stay apart; an unrelated slide in between makes the probe search the earlier ones.
  struct Case {
    const char* name;
    SlideWords::WordSet first, second;
    std::int64_t joins;
  } cases[] = {
      {"closer second slide", plus({"b1", "b2", "b3", "b4", "b5", "b6"}), plus({"a1", "a2", "a3", "a4"}), 1},
      {"tie", plus({"b1", "b2", "b3", "b4"}), plus({"a1", "a2", "a3", "a4"}), 0},
  };
  for (const auto& c : cases) {
    const auto slides = segmenter.slides({read(0, 1000, 0, c.first), read(1000, 2000, 0xFFFF, c.second),
                                          read(2000, 3000, ~0ull, wordsB), read(3000, 4000, 0xFF00FF, base)},
                                         {});
    ASSERT_EQ(slides.size(), 3u) << c.name;
    EXPECT_EQ(slides[c.joins].states.back(), 3) << c.name;
    EXPECT_EQ(slides[c.joins].appearances.size(), 2u) << c.name;
  }
}

// Decks whose slides carry the same header, footer and company line: what every state carries
// never makes two slides one, by their words, their picture or as a build step, and each slide
// keeps the time it was shown. Fewer than three states have no such lines.
TEST(SlideSegmenterTest, WordsOnEverySlideOfADeckNeverMakeTwoSlidesOne) {
  const auto lines = words({"larkwell", "quarterly", "business", "review", "confidential", "internal", "use", "only",
                            "systems", "inc"});
  auto slide = [&](std::initializer_list<const char*> own) {
    auto out = lines;
    out.insert(own.begin(), own.end());
    return out;
  };
  // One picture for every slide (text slides of one layout hash alike) with content in blocks 0-9,
  // of which the slides' own words change one.
  const auto layout = segmenter.blocks(withBlocks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 240));
  auto state = [&](int i, SlideWords::WordSet w) { return read(i * 15000, (i + 1) * 15000, 0x5A5A, std::move(w), layout); };
  const std::vector<SlideWords::WordSet> fiveSlides = {slide({"revenue", "grew"}), slide({"hiring", "twelve"}),
                                                       slide({"copper", "prices"}), slide({"warehouse", "7103"}),
                                                       slide({"juniper", "beta"})};
  struct Case {
    const char* name;
    std::vector<SlideWords::WordSet> shown;
    std::vector<std::vector<std::int64_t>> slides;  // the states of each slide found
  } cases[] = {
      {"five slides", fiveSlides, {{0}, {1}, {2}, {3}, {4}}},
      {"a slide shown again, read with a word of its own missing",
       {slide({"revenue", "grew", "north", "south", "east"}), slide({"hiring", "twelve"}),
        slide({"revenue", "grew", "north", "south", "west"})},
       {{0, 2}, {1}}},
      // Alone, the two share enough words to read as one, but each has a title word of its own.
      {"two states alone", {slide({"revenue", "grew"}), slide({"hiring", "twelve"})}, {{0}, {1}}},
      {"a title that differs by one word", {slide({"budget", "north"}), slide({"budget", "south"}), slide({"hiring", "twelve"})},
       {{0}, {1}, {2}}},
      // Ten of its eleven words kept, in the same places: no build step either.
      {"a title that differs by one word over a long body",
       {slide({"budget", "north", "region", "ticket", "7307", "spending", "held", "flat", "this", "quarter", "again"}),
        slide({"budget", "south", "region", "ticket", "7307", "spending", "held", "flat", "this", "quarter", "again"}),
        slide({"hiring", "twelve"})},
       {{0}, {1}, {2}}},
  };
  for (const auto& c : cases) {
    std::vector<ReadSlideState> states;
    for (std::size_t i = 0; i < c.shown.size(); ++i) states.push_back(state(static_cast<int>(i), c.shown[i]));
    const auto slides = segmenter.slides(states, {});
    ASSERT_EQ(slides.size(), c.slides.size()) << c.name;
    for (std::size_t k = 0; k < slides.size(); ++k) {
      EXPECT_EQ(slides[k].states, c.slides[k]) << c.name << ", slide " << k;
      EXPECT_EQ(slides[k].appearances.front().startMs, c.slides[k].front() * 15000) << c.name << ", slide " << k;
      EXPECT_EQ(slides[k].words, c.shown[static_cast<std::size_t>(c.slides[k].front())]) << c.name << ", slide " << k;
    }
  }
  std::vector<const SlideWords::WordSet*> sets;
  for (const auto& w : fiveSlides) sets.push_back(&w);
  const SlideDeckWords deck(sets);
  EXPECT_TRUE(deck.isOnEveryState("confidential"));
  EXPECT_FALSE(deck.isOnEveryState("copper"));
  EXPECT_FALSE(WordsAndPictureMatcher::isSameText(fiveSlides[0], fiveSlides[1], SlidesConfiguration::standard, deck));
  EXPECT_TRUE(WordsAndPictureMatcher::isSameText(fiveSlides[0], fiveSlides[1], SlidesConfiguration::standard))
      << "alone, the two share enough words";
}



// A slide after another whose title differs from an earlier slide's by one word, the same body
// below it ("roadmap ... west", another slide, then "roadmap ... central"), is a slide of its own,
// not the earlier one shown again; read with the word misread from the same picture, it is that
// slide again.
TEST(SlideSegmenterTest, ATitleWordReplacedAfterAnotherSlideIsNoRevisit) {
  murmory::testing::GeneratedDeck deck;
  deck.width = 960;
  deck.height = 540;
  deck.theme = {{255, 255, 255}, {20, 20, 20}, {200, 110, 40}, false};
  const std::vector<murmory::testing::DeckLine> body = {{"pricing travel 42", 26, 65, 190}, {"legal summit 17", 22, 65, 250}};
  auto showing = [&](const std::string& title, std::vector<murmory::testing::DeckLine> lines) {
    murmory::testing::DeckShowing out;
    out.lines = {{title, 42, 45, 105}};
    out.lines.insert(out.lines.end(), lines.begin(), lines.end());
    return out;
  };
  const auto west = showing("roadmap integration plan west", body);
  const auto other = showing("timber integration plan west", {{"hiring offices 63", 26, 65, 190}});
  const auto central = showing("roadmap integration plan central", body);
  // The same in a title of 30 px: "east" for "west" moves fewer ink cells than a cut needs.
  auto small = [&](const std::string& title) {
    auto out = showing(title, body);
    out.lines.front().px = 30;
    return out;
  };
  const auto smallEast = small("timber integration plan east"), smallWest = small("timber integration plan west");
  auto state = [&](int i, const murmory::testing::DeckShowing& drawn, const murmory::testing::DeckShowing& read) {
    const auto picture = murmory::testing::deckFrame(deck, drawn, 0);
    auto out = ReadSlideState{{0, 0, i * 15000, (i + 1) * 15000, 0}, 0x5A5A, murmory::testing::wordsOf(read.lines),
                              segmenter.blocks(GreyMap(picture, 96, 54)), 0, {}, InkMap(picture, 160, 90), {}};
    return out;
  };
  struct Case {
    const char* name;
    std::vector<ReadSlideState> states;
    std::vector<std::vector<std::int64_t>> slides;
  } cases[] = {
      {"the word replaced on the picture", {state(0, west, west), state(1, other, other), state(2, central, central)},
       {{0}, {1}, {2}}},
      {"the same picture read with a word misread", {state(0, west, west), state(1, other, other), state(2, west, central)},
       {{0, 2}, {1}}},
      {"a word replaced in small type", {state(0, smallEast, smallEast), state(1, other, other), state(2, smallWest, smallWest)},
       {{0}, {1}, {2}}},
      {"the small type read with a word misread",
       {state(0, smallEast, smallEast), state(1, other, other), state(2, smallEast, smallWest)}, {{0, 2}, {1}}},
  };
  for (const auto& c : cases) {
    const auto slides = segmenter.slides(c.states, {});
    ASSERT_EQ(slides.size(), c.slides.size()) << c.name;
    for (std::size_t k = 0; k < slides.size(); ++k) EXPECT_EQ(slides[k].states, c.slides[k]) << c.name << ", slide " << k;
  }
}

// A number put after the title of the slide before ("hiring" then "hiring 4642", the same body)
// is a slide of its own, not a build step of it nor the same words; a line added below is a build
// step, and the same picture read with a scrap more is the same slide.
TEST(SlideSegmenterTest, ANumberAddedToATitleIsASlideOfItsOwn) {
  murmory::testing::GeneratedDeck deck;
  deck.width = 1280;
  deck.height = 720;
  deck.theme = {{255, 255, 255}, {20, 20, 20}, {200, 110, 40}, false};
  const std::vector<murmory::testing::DeckLine> body = {{"pricing travel 42", 34, 86, 253},
                                                        {"legal summit 17", 29, 86, 333}};
  auto showing = [&](const std::string& title, std::vector<murmory::testing::DeckLine> more = {}) {
    murmory::testing::DeckShowing out;
    out.lines = {{title, 56, 60, 140}};
    out.lines.insert(out.lines.end(), body.begin(), body.end());
    out.lines.insert(out.lines.end(), more.begin(), more.end());
    return out;
  };
  const auto plain = showing("hiring"), numbered = showing("hiring 4642"), twice = showing("hiring 4642 4395"),
             built = showing("hiring", {{"offices canyon 63", 29, 86, 413}});
  auto state = [&](int i, const murmory::testing::DeckShowing& drawn, const murmory::testing::DeckShowing& read) {
    const auto picture = murmory::testing::deckFrame(deck, drawn, 0);
    std::vector<SlideWords::WordSet> lines;
    for (const auto& line : read.lines) lines.push_back(SlideWords::words(line.text, 2));
    return ReadSlideState{{0, 0, i * 15000, (i + 1) * 15000, 0}, 0x5A5A, murmory::testing::wordsOf(read.lines),
                          segmenter.blocks(GreyMap(picture, 96, 54)), 0, {}, InkMap(picture, 160, 90), lines};
  };
  struct Case {
    const char* name;
    std::vector<ReadSlideState> states;
    std::vector<std::vector<std::int64_t>> slides;
  } cases[] = {
      {"a number put after the title", {state(0, plain, plain), state(1, numbered, numbered)}, {{0}, {1}}},
      {"a line added below", {state(0, plain, plain), state(1, built, built)}, {{0, 1}}},
      {"the same picture read with a word more", {state(0, plain, plain), state(1, plain, numbered)}, {{0, 1}}},
      // Not the slide without the numbers shown again either.
      {"a second number put after the first", {state(0, plain, plain), state(1, numbered, numbered), state(2, twice, twice)},
       {{0}, {1}, {2}}},
      {"the title without its number after the numbered slide",
       {state(0, numbered, numbered), state(1, plain, plain)}, {{0}, {1}}},
  };
  for (const auto& c : cases) {
    const auto slides = segmenter.slides(c.states, {});
    ASSERT_EQ(slides.size(), c.slides.size()) << c.name;
    for (std::size_t k = 0; k < slides.size(); ++k) EXPECT_EQ(slides[k].states, c.slides[k]) << c.name << ", slide " << k;
    EXPECT_EQ(slides.back().appearances.front().startMs, c.slides.back().front() * 15000) << c.name;
  }
}

// Samples every 2 s of pictures drawn as a deck shows them (tests/support/GeneratedDecks.h): each
// entry of `shown` is a showing index per sample, -1 for a frame caught between the showing before
// and the one after (both drawn over each other).
std::vector<SlideSample> drawnSamples(const murmory::testing::GeneratedDeck& deck, const std::vector<int>& shown) {
  std::vector<SlideSample> out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const std::int64_t ms = static_cast<std::int64_t>(i) * 2000;
    cv::Mat picture;
    if (shown[i] >= 0) {
      picture = murmory::testing::deckFrame(deck, deck.showings[static_cast<std::size_t>(shown[i])], ms);
    } else {
      cv::addWeighted(murmory::testing::deckFrame(deck, deck.showings[static_cast<std::size_t>(shown[i - 1])], ms), 0.5,
                      murmory::testing::deckFrame(deck, deck.showings[static_cast<std::size_t>(shown[i + 1])], ms), 0.5, 0,
                      picture);
    }
    out.push_back({ms, ms, GreyMap(picture, 96, 54), InkMap(picture, 160, 90)});
  }
  return out;
}

TEST(SlideSegmenterTest, SlidesAreCutWhereTheirTextChangesAndAPlayingRegionStaysInItsSlide) {
  using murmory::testing::DeckLine;
  murmory::testing::GeneratedDeck deck;
  deck.theme = {{255, 255, 255}, {20, 20, 20}, {200, 110, 40}, false};
  deck.template_ = {{"larkwell systems quarterly review", 13, 20, 24}, {"confidential internal use only", 12, 20, 525}};
  deck.logo = true;
  auto showing = [](std::vector<DeckLine> lines, bool video = false) {
    murmory::testing::DeckShowing s;
    s.lines = std::move(lines);
    s.video = video;
    return s;
  };
  // One template, lines a little smaller than the deck tests draw: a title of 42 px and lines of 30.
  deck.showings = {
      showing({{"copper integration plan", 42, 45, 105}, {"ticket KX 7301", 30, 65, 190}, {"owners confirm dates", 26, 65, 250}}),
      showing({{"harbor integration plan", 42, 45, 105}, {"ticket KX 7302", 30, 65, 190}, {"owners confirm dates", 26, 65, 250}}),
      showing({{"budget review north region", 42, 45, 105}, {"ticket KX 7302", 30, 65, 190}}),
      showing({{"budget review south region", 42, 45, 105}, {"ticket KX 7302", 30, 65, 190}}),
      showing({{"falcon launch video", 42, 45, 105}, {"watch the demo", 30, 65, 190}}, true),
  };
  struct Case {
    const char* name;
    std::vector<int> shown;
    std::vector<std::pair<std::int64_t, std::int64_t>> states;
  } cases[] = {
      {"slides of one template", {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}, {{0, 5}, {6, 11}, {12, 15}}},
      {"a title that differs by one word", {2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3}, {{0, 6}, {7, 13}}},
      {"a slide with a playing video", {0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 1, 1, 1, 1}, {{0, 3}, {4, 9}, {10, 13}}},
      {"a short slide with a playing video", {0, 0, 0, 0, 4, 4, 4, 1, 1, 1, 1}, {{0, 3}, {4, 6}, {7, 10}}},
      {"a frame caught between two slides", {0, 0, 0, 0, -1, 1, 1, 1, 1}, {{0, 3}, {5, 8}}},
  };
  for (const auto& c : cases) {
    const auto samples = drawnSamples(deck, c.shown);
    EXPECT_EQ(spans(segmenter.states(samples, static_cast<std::int64_t>(samples.size()) * 2000)), c.states) << c.name;
  }
}

// A slide with a video shown a sample or two: the pair after it changes all over, so only what the
// pictures right after a sample do (here: a showing with a video moves in its playing region, the
// others stand still) tells the video playing on from a new slide.
TEST(SlideSegmenterTest, AChangeWhereThePicturesKeepPlayingStaysInItsSlide) {
  using murmory::testing::DeckLine;
  murmory::testing::GeneratedDeck deck;
  deck.theme = {{255, 255, 255}, {20, 20, 20}, {200, 110, 40}, false};
  deck.template_ = {{"larkwell systems quarterly review", 13, 20, 24}};
  auto showing = [](std::vector<DeckLine> lines, bool video = false) {
    murmory::testing::DeckShowing s;
    s.lines = std::move(lines);
    s.video = video;
    return s;
  };
  deck.showings = {
      showing({{"copper integration plan", 42, 45, 105}, {"ticket KX 7301", 30, 65, 190}}),
      showing({{"falcon launch video", 42, 45, 105}, {"watch the demo", 30, 65, 190}}, true),
      showing({{"harbor integration plan", 42, 45, 105}, {"ticket KX 7302", 30, 65, 190}}),
      showing({{"falcon launch recap", 42, 45, 105}, {"watch the demo", 30, 65, 190}}, true),
  };
  // The video's blocks as drawn (GeneratedDecks.h), on the 16 x 9 grid of the 960 x 540 frame.
  BlockSet videoBlocks;
  const cv::Rect video(deck.width / 2, deck.height / 2, deck.width * 8 / 24, deck.height * 8 / 24);
  for (int r = video.y * 9 / deck.height; r <= (video.br().y - 1) * 9 / deck.height; ++r)
    for (int c = video.x * 16 / deck.width; c <= (video.br().x - 1) * 16 / deck.width; ++c) videoBlocks.insert(r * 16 + c);
  struct Case {
    const char* name;
    std::vector<int> shown;
    Spans states;
  } cases[] = {
      {"a video slide of two samples", {0, 0, 0, 1, 1, 2, 2, 2}, {{0, 2}, {3, 4}, {5, 7}}},
      {"a video slide of two samples at the end", {0, 0, 0, 2, 2, 1, 1}, {{0, 2}, {3, 4}, {5, 6}}},
      {"a video slide of one sample", {0, 0, 0, 1, 2, 2, 2}, {{0, 2}, {3, 3}, {4, 6}}},
      {"two video slides whose titles differ by a word", {0, 0, 1, 1, 3, 3, 2, 2}, {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
      {"a still slide after a video slide", {1, 1, 0, 0, 0}, {{0, 1}, {2, 4}}},
  };
  for (const auto& c : cases) {
    const auto samples = drawnSamples(deck, c.shown);
    auto plays = [&](std::int64_t k) -> std::optional<BlockSet> {
      if (!deck.showings[static_cast<std::size_t>(c.shown[static_cast<std::size_t>(k)])].video) return std::nullopt;
      return videoBlocks;
    };
    EXPECT_EQ(spans(segmenter.states(samples, static_cast<std::int64_t>(samples.size()) * 2000, true, plays)), c.states)
        << c.name;
  }
}

}  // namespace
}  // namespace murmory::ai
