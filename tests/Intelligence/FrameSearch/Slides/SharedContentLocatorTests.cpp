#include "Intelligence/FrameSearch/Slides/SharedContentLocator.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/GeneratedDecks.h"

namespace murmory::ai {
namespace {

constexpr int W = 96, H = 54;
const cv::Size2d hd{1920, 1080};

GreyMap uniform(std::uint8_t grey, int w = W, int h = H) {
  return GreyMap(w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), grey));
}

// Cells x0..x1, y0..y1 (included) set to `grey`.
GreyMap& paint(GreyMap& map, int x0, int x1, int y0, int y1, std::uint8_t grey) {
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) map.cells[y * map.width + x] = grey;
  return map;
}

cv::Rect2d cells(int x0, int x1, int y0, int y1) {
  return {double(x0) / W, double(y0) / H, double(x1 - x0 + 1) / W, double(y1 - y0 + 1) / H};
}

void expectRect(const cv::Rect2d& actual, const cv::Rect2d& expected, const std::string& what = {}) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9) << what;
  EXPECT_NEAR(actual.y, expected.y, 1e-9) << what;
  EXPECT_NEAR(actual.width, expected.width, 1e-9) << what;
  EXPECT_NEAR(actual.height, expected.height, 1e-9) << what;
}

const SharedContentLocator locator(SlidesConfiguration::standard);

TEST(SharedContentLocatorTest, ComponentsStandOutFromTheBorderMedianByMoreThanTheThreshold) {
  for (const auto& [difference, found] : std::vector<std::pair<int, bool>>{{24, false}, {25, true}}) {
    auto map = uniform(100);
    paint(map, 10, 19, 10, 19, static_cast<std::uint8_t>(100 + difference));
    EXPECT_EQ(SharedContentLocator::components(map, SlidesConfiguration::standard.backgroundDifference).size(),
              found ? 1u : 0u)
        << difference;
  }
  EXPECT_TRUE(SharedContentLocator::components(uniform(0, 2, 2), 0.1).empty());
}

TEST(SharedContentLocatorTest, FillCountsEnclosedHolesOnly) {
  // A one-cell outline around a uniform interior encloses it: fill 1.
  auto outline = uniform(100);
  paint(outline, 10, 40, 10, 30, 200);
  paint(outline, 11, 39, 11, 29, 100);
  auto found = SharedContentLocator::components(outline, 24.0 / 255);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].fill, 1.0);
  expectRect(found[0].rect, cells(10, 40, 10, 30));

  // An L shape leaves its corner open.
  auto ell = uniform(100);
  paint(ell, 10, 10, 10, 29, 200);
  paint(ell, 10, 29, 29, 29, 200);
  found = SharedContentLocator::components(ell, 24.0 / 255);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].fill, 39.0 / 400, 1e-12);

  // Boxes two cells wide or high enclose nothing.
  EXPECT_EQ(SharedContentLocator::enclosedCells(0, 1, 0, 9, 10, [](std::int64_t) { return false; }), 0);
  EXPECT_EQ(SharedContentLocator::enclosedCells(0, 9, 0, 1, 10, [](std::int64_t) { return false; }), 0);
}

// Runs over uniform maps, with detector rectangles at the given samples.
std::vector<SharedContentLocator::Run> runsWith(std::size_t count,
                                                const std::vector<std::pair<std::size_t, cv::Rect2d>>& seen,
                                                cv::Size2d frame = hd, std::vector<std::string>* trace = nullptr) {
  std::vector<GreyMap> maps(count, uniform(128));
  std::vector<std::vector<cv::Rect2d>> rectangles(count);
  for (const auto& [sample, rect] : seen) rectangles[sample].push_back(rect);
  SlidesTrace sink;
  if (trace) sink = [trace](const std::string& line) { trace->push_back(line); };
  return locator.runs(maps, rectangles, frame, sink);
}

using Runs = std::vector<std::pair<std::int64_t, std::int64_t>>;
Runs spans(const std::vector<SharedContentLocator::Run>& runs) {
  Runs out;
  for (const auto& r : runs) out.emplace_back(r.first, r.last);
  return out;
}

TEST(SharedContentLocatorTest, NothingToSearchGivesNoRuns) {
  std::vector<std::string> trace;
  EXPECT_TRUE(runsWith(0, {}, hd, &trace).empty());
  EXPECT_TRUE(runsWith(5, {{0, {0.1, 0.1, 0.8, 0.8}}}, {0, 1080}, &trace).empty());
  EXPECT_TRUE(trace.empty());
}

TEST(SharedContentLocatorTest, PlacesJoinAtTheStableOverlapWithTheirFirstRectangle) {
  const cv::Size2d square{1000, 1000};
  const cv::Rect2d first{0, 0, 1, 0.625};
  // Overlap 0.5625 / 0.625 is exactly 0.9: three samples of one place.
  auto runs = runsWith(3, {{0, first}, {1, first}, {2, {0, 0, 1, 0.5625}}}, square);
  ASSERT_EQ(spans(runs), (Runs{{0, 2}}));
  EXPECT_FALSE(runs[0].isWindow);
  EXPECT_NEAR(runs[0].area.height, (0.625 * 2 + 0.5625) / 3, 1e-12);
  // Overlap 0.8 opens a second place; neither is stable and a square frame makes no window run.
  EXPECT_TRUE(runsWith(3, {{0, first}, {1, first}, {2, {0, 0, 1, 0.5}}}, square).empty());
}

TEST(SharedContentLocatorTest, OwnersBridgeShortGapsAndShortStretchesMakeNoRun) {
  const cv::Rect2d place{0.1, 0.1, 0.8, 0.8};
  struct Case {
    const char* name;
    std::size_t count;
    std::vector<std::size_t> seenAt;
    Runs runs;
  } cases[] = {
      {"gap of 14 bridged", 30, {0, 1, 2, 10, 25}, {{0, 25}, {26, 29}}},
      {"gap of 15 not bridged", 30, {0, 1, 2, 10, 26}, {{0, 10}, {11, 25}, {27, 29}}},
      {"three samples make a run", 6, {0, 1, 2}, {{0, 2}, {3, 5}}},
      {"two samples are no place", 6, {0, 1}, {{0, 5}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::size_t, cv::Rect2d>> seen;
    for (const auto s : c.seenAt) seen.emplace_back(s, place);
    EXPECT_EQ(spans(runsWith(c.count, seen)), c.runs) << c.name;
  }
}

TEST(SharedContentLocatorTest, SharedSamplesGoToThePlaceSeenMostAndAnotherOwnerBlocksBridging) {
  const cv::Rect2d a{0.1, 0.1, 0.8, 0.8}, b{0.0, 0.0, 0.6, 0.6};
  std::vector<std::pair<std::size_t, cv::Rect2d>> seen;
  for (std::size_t s : {0, 1, 2, 3, 10}) seen.emplace_back(s, a);
  for (std::size_t s : {3, 4, 5, 6}) seen.emplace_back(s, b);
  std::vector<std::string> trace;
  const auto runs = runsWith(12, seen, hd, &trace);
  // Sample 3 goes to the place with five samples; b's stretch 4-6 blocks the bridge from 3 to 10.
  EXPECT_EQ(spans(runs), (Runs{{0, 3}, {4, 6}, {7, 9}}));
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "locator owners: 00:00+4=0 00:08+3=1 00:14+3=2 00:20+1=0 00:22+1=2");
  EXPECT_EQ(trace[0], "locator place 0: 5 samples, (0.100,0.100 0.800x0.800)");
}

TEST(SharedContentLocatorTest, WithoutPlacesAWindowRunNeedsFewerThanHalfPanelSamples) {
  struct Case {
    const char* name;
    int panels;
    cv::Size2d frame;
    bool window;
  } cases[] = {
      {"4 of 10 panels", 4, hd, true},
      {"5 of 10 panels", 5, hd, false},
      {"4:3 frame", 0, {1440, 1080}, true},
      {"21:9 frame", 0, {2520, 1080}, false},
      {"portrait frame", 0, {1080, 1920}, false},
  };
  for (const auto& c : cases) {
    std::vector<GreyMap> maps;
    for (int i = 0; i < 10; ++i) {
      auto map = uniform(50);
      if (i < c.panels) paint(map, 10, 29, 10, 29, 200);  // a small solid tile
      maps.push_back(map);
    }
    const auto runs = locator.runs(maps, {}, c.frame);
    EXPECT_EQ(spans(runs), (c.window ? Runs{{0, 9}} : Runs{})) << c.name;
    if (!runs.empty()) {
      EXPECT_TRUE(runs[0].isWindow) << c.name;
      EXPECT_FALSE(runs[0].stage) << c.name;
    }
  }
}

TEST(SharedContentLocatorTest, LetterboxBarsAreDarkAndFlatInEverySample) {
  auto barred = uniform(200);
  paint(barred, 0, 95, 0, 5, 0);
  paint(barred, 0, 95, 48, 53, 8);
  expectRect(locator.trimmingLetterbox({0, 0, 1, 1}, {barred}), cells(0, 95, 6, 47));
  const cv::Rect2d unit{0, 0, 1, 1};
  EXPECT_EQ(locator.trimmingLetterbox(unit, {uniform(200)}), unit);
  expectRect(locator.trimmingLetterbox(unit, {uniform(0)}), cells(95, 95, 53, 53));

  auto flicker = barred;
  paint(flicker, 0, 95, 0, 5, 12);
  EXPECT_EQ(locator.trimmingLetterbox(unit, {barred, flicker}).y, 0) << "a spread of 12 is no bar";
  auto grey41 = uniform(200);
  paint(grey41, 0, 95, 0, 5, 41);
  EXPECT_EQ(locator.trimmingLetterbox(unit, {grey41}).y, 0) << "41 is too bright for a bar";
  EXPECT_EQ(locator.trimmingLetterbox(unit, {uniform(0), uniform(0, 10, 10)}), unit) << "sizes differ";

  // Bars are the dark edges of the rectangle trimmed, wherever it lies: a dark console box (grey 40)
  // inside a bright window is no bar of the frame, but its own rectangle keeps only its lit text.
  auto console = uniform(220);
  paint(console, 10, 72, 7, 43, 40);
  paint(console, 12, 67, 10, 30, 200);
  EXPECT_EQ(locator.trimmingLetterbox(unit, {console}), unit);
  expectRect(locator.trimmingLetterbox(cells(10, 72, 7, 43), {console}), cells(12, 67, 10, 30));
}

// A window of `deck`'s size filmed into the 1920x1080 frame: scaled to fit, black bars where its
// shape differs. Gives the scale and the window's place in the frame.
struct Filmed {
  double scale;
  cv::Point offset;
};
Filmed filmed(const murmory::testing::GeneratedDeck& deck) {
  const double scale = std::min(1920.0 / deck.width, 1080.0 / deck.height);
  return {scale, {static_cast<int>((1920 - deck.width * scale) / 2), static_cast<int>((1080 - deck.height * scale) / 2)}};
}

// The maps of a deck's frames every 2 s, as the pipeline samples its recording.
std::vector<GreyMap> deckMaps(const murmory::testing::GeneratedDeck& deck) {
  const auto [scale, offset] = filmed(deck);
  std::vector<GreyMap> out;
  for (std::int64_t ms = 0; ms < deck.durationMs(); ms += 2000)
    for (const auto& showing : deck.showings)
      if (ms >= showing.startMs && ms < showing.endMs) {
        cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0)), window;
        cv::resize(murmory::testing::deckFrame(deck, showing, ms), window,
                   {static_cast<int>(deck.width * scale), static_cast<int>(deck.height * scale)}, 0, 0, cv::INTER_AREA);
        window.copyTo(frame(cv::Rect(offset, window.size())));
        out.emplace_back(frame, W, H);
      }
  return out;
}

// Where a deck's line puts ink, in units of the frame.
cv::Rect2d drawnBox(const murmory::testing::GeneratedDeck& deck, const murmory::testing::DeckLine& line) {
  cv::Mat alone(deck.height, deck.width, CV_8UC3, cv::Scalar(0, 0, 0)), grey;
  murmory::testing::drawLine(alone, line, {255, 255, 255});
  cv::cvtColor(alone, grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Point> ink;
  cv::findNonZero(grey > 64, ink);
  const auto box = cv::boundingRect(ink);
  const auto [k, offset] = filmed(deck);
  return {(offset.x + box.x * k) / 1920.0, (offset.y + box.y * k) / 1080.0, box.width * k / 1920.0,
          box.height * k / 1080.0};
}

// Dark decks drawn from `seed`: window sizes of several shapes, pages from black to dark grey (some
// tinted), light text of 24 to 96 px (at 1080 rows) anywhere on the page, 3 to 7 slides of 4 to 20 s.
std::vector<murmory::testing::GeneratedDeck> darkDecks(std::uint32_t seed, int count) {
  std::mt19937 random(seed);
  auto between = [&](int lo, int hi) { return lo + static_cast<int>(random() % static_cast<std::uint32_t>(hi - lo + 1)); };
  const std::pair<int, int> sizes[] = {{960, 540}, {2400, 1350}, {1280, 800}, {1440, 900}, {1366, 768}, {1920, 1080}, {1024, 768}};
  const auto& words = murmory::testing::deckWordList();
  auto word = [&] { return words[random() % words.size()]; };
  std::vector<murmory::testing::GeneratedDeck> out;
  for (int d = 0; d < count; ++d) {
    murmory::testing::GeneratedDeck deck;
    const auto [w, h] = sizes[random() % std::size(sizes)];
    deck.width = w;
    deck.height = h;
    const int grey = between(0, 40), tint = between(0, 1) * between(0, 12);
    deck.theme = {{double(grey + tint), double(grey), double(std::max(0, grey - tint))},
                  {double(between(200, 255)), double(between(200, 255)), double(between(200, 255))}, {80, 180, 240}, true};
    deck.name = "dark deck " + std::to_string(d) + " " + std::to_string(w) + "x" + std::to_string(h) + " page " +
                std::to_string(grey);
    const double k = h / 1080.0;
    std::int64_t t = 0;
    const int slides = between(3, 7);
    for (int i = 0; i < slides; ++i) {
      murmory::testing::DeckShowing showing;
      showing.slide = i + 1;
      showing.startMs = t;
      t += 1000LL * between(4, 20);
      showing.endMs = t;
      int y = int(between(40, 300) * k);
      for (int n = between(1, 5); n > 0 && y < h - int(60 * k); --n) {
        const int px = std::max(8, int(between(24, 96) * k));
        y += px;
        showing.lines.push_back({word() + " " + word() + " " + std::to_string(between(10, 99)), px,
                                 int(between(10, 400) * k), y});
        y += int(between(20, 120) * k);
      }
      deck.showings.push_back(showing);
    }
    out.push_back(std::move(deck));
  }
  return out;
}

// Light text on a dark page, shown as a whole window: the page's dark margins are no letterbox
// bars, however they lie. Five slides of text at the top left are a window run of the whole frame
// at both window sizes; over dark decks drawn from a fixed seed, neither the window's trim nor the
// trim of any rectangle cuts into a line of any slide.
TEST(SharedContentLocatorTest, ADarkPagesMarginsAreNoLetterboxBars) {
  using murmory::testing::GeneratedDeck;
  std::vector<GeneratedDeck> fixtures;
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{2400, 1350}, {960, 540}}) {
    GeneratedDeck deck;
    deck.name = "five slides " + std::to_string(w);
    deck.width = w;
    deck.height = h;
    deck.theme = {{18, 18, 18}, {232, 232, 232}, {80, 180, 240}, true};
    const char* const titles[] = {"majora design review", "cobalt launch checklist", "granite hiring update",
                                  "lantern budget forecast", "orchard partner summary"};
    const double k = h / 1080.0;
    for (int i = 0; i < 5; ++i) {
      murmory::testing::DeckShowing showing;
      showing.slide = i + 1;
      showing.startMs = i * 10000;
      showing.endMs = (i + 1) * 10000;
      showing.lines = {{titles[i], int(84 * k), int(72 * k), int(180 * k)},
                       {"owners confirm dates " + std::to_string(i + 10), int(52 * k), int(72 * k), int(330 * k)}};
      deck.showings.push_back(showing);
    }
    fixtures.push_back(deck);
  }
  for (const auto& deck : fixtures) {
    const auto runs = locator.runs(deckMaps(deck), {}, hd);
    ASSERT_EQ(runs.size(), 1u) << deck.name;
    EXPECT_TRUE(runs[0].isWindow) << deck.name;
    expectRect(runs[0].area, {0, 0, 1, 1}, deck.name);
  }
  auto decks = darkDecks(20261230, 40);
  decks.insert(decks.end(), fixtures.begin(), fixtures.end());
  for (const auto& deck : decks) {
    const auto maps = deckMaps(deck);
    for (const auto& [trim, area] : {std::pair{"window", locator.trimmingWindowLetterbox(maps)},
                                     std::pair{"rectangle", locator.trimmingLetterbox({0, 0, 1, 1}, maps)}})
      for (const auto& showing : deck.showings)
        for (const auto& line : showing.lines) {
          const auto box = drawnBox(deck, line);
          EXPECT_TRUE(box.x >= area.x && box.y >= area.y && box.x + box.width <= area.x + area.width &&
                      box.y + box.height <= area.y + area.height)
              << deck.name << ", " << trim << ": \"" << line.text << "\" " << SharedContentLocator::describe(box)
              << " outside " << SharedContentLocator::describe(area);
        }
  }
}

TEST(SharedContentLocatorTest, ChromeIsTexturedAndStillWhileTheContentChanges) {
  auto picture = [](std::uint8_t content) {
    auto map = uniform(content);
    paint(map, 0, 95, 0, 3, 90);
    for (int x = 2; x < 96; x += 8) paint(map, x, x + 2, 0, 3, 230);  // toolbar icons
    return map;
  };
  const cv::Rect2d unit{0, 0, 1, 1};
  expectRect(locator.trimmingChrome(unit, {picture(60), picture(120), picture(180)}), cells(0, 95, 4, 53));
  EXPECT_EQ(locator.trimmingChrome(unit, {picture(60), picture(120), picture(130)}), unit)
      << "two distinct pictures are too few";
  EXPECT_EQ(locator.trimmingChrome(unit, {uniform(60), uniform(120), uniform(180)}), unit) << "flat rows";
}

TEST(SharedContentLocatorTest, ChromeCutsAtMostItsShareAndJudgesLongRunsWithoutTheirEnds) {
  // A 12-row toolbar and a 20-column side panel, both still and textured, around content that
  // changes; in the first and last 8 of 40 pictures the toolbar is drawn inverted.
  auto picture = [](int i, bool inverted) {
    auto map = uniform(static_cast<std::uint8_t>(60 + 60 * (i % 3)));
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 96; ++x) map.cells[y * 96 + x] = (x % 8 < 3) != inverted ? 230 : 90;
    for (int y = 12; y < 54; ++y)
      for (int x = 0; x < 20; ++x) map.cells[y * 96 + x] = (y / 3) % 2 ? 230 : 90;
    return map;
  };
  std::vector<GreyMap> maps;
  for (int i = 0; i < 40; ++i) maps.push_back(picture(i, i < 8 || i >= 32));
  // At most 8 of 54 rows at the top and 14 of 96 columns at a side; never the bottom.
  expectRect(locator.trimmingChrome({0, 0, 1, 1}, maps), cells(14, 95, 8, 53));
  // Fewer than 32 pictures are all judged: the inverted toolbar moves, so it is no chrome.
  const std::vector<GreyMap> fewer(maps.begin(), maps.begin() + 31);
  EXPECT_EQ(locator.trimmingChrome({0, 0, 1, 1}, fewer).y, 0);
}

TEST(SharedContentLocatorTest, ChangedTogetherAreaLeavesAlwaysChangingCellsOutOnlyWithEnoughMaps) {
  auto maps = [](int count) {
    std::vector<GreyMap> out;
    for (int i = 0; i < count; ++i) {
      auto map = uniform(100);
      paint(map, 0, 9, 0, 9, i % 2 ? 200 : 100);            // changes in every pair
      paint(map, 50, 59, 30, 39, i == 0 ? 100 : i <= 2 ? 200 : i <= 4 ? 100 : 200);  // pairs 0, 2, 4
      out.push_back(map);
    }
    return out;
  };
  EXPECT_FALSE(locator.changedTogetherArea(maps(2)));
  EXPECT_FALSE(locator.changedTogetherArea(maps(3)));
  auto six = locator.changedTogetherArea(maps(6));
  ASSERT_TRUE(six);
  expectRect(*six, cells(0, 59, 0, 39));
  auto nine = locator.changedTogetherArea(maps(9));
  ASSERT_TRUE(nine);
  expectRect(*nine, cells(50, 59, 30, 39));
}

// Decks filmed as a whole window, drawn from a fixed seed across themes, title bands, logos, text
// sizes and window shapes: where the area is taken as the part that changes, it is grown over the
// page, so the header and footer every slide carries and the unchanging ends of lines are in it.
// A page amid a picture of many greys (a meeting app's tiles) grows no further than the page.
TEST(SharedContentLocatorTest, TheAreaThatChangesTogetherHoldsTheWholePage) {
  int together = 0;
  for (const auto& deck : murmory::testing::generateDecks(20261231, 10, 4)) {
    const auto runs = locator.runs(deckMaps(deck), {}, hd);
    ASSERT_EQ(runs.size(), 1u) << deck.name;
    if (runs[0].isWindow) continue;
    ++together;
    const auto& area = runs[0].area;
    std::vector<murmory::testing::DeckLine> lines = deck.template_;
    for (const auto& showing : deck.showings) lines.insert(lines.end(), showing.lines.begin(), showing.lines.end());
    for (const auto& line : lines) {
      const auto box = drawnBox(deck, line);
      EXPECT_TRUE(box.x >= area.x - 1e-9 && box.y >= area.y - 1e-9 && box.x + box.width <= area.x + area.width + 1e-9 &&
                  box.y + box.height <= area.y + area.height + 1e-9)
          << deck.name << ": \"" << line.text << "\" " << SharedContentLocator::describe(box) << " outside "
          << SharedContentLocator::describe(area);
    }
  }
  EXPECT_GT(together, 4);

  std::mt19937 random(7);
  auto tiles = uniform(0);
  for (auto& cell : tiles.cells) cell = static_cast<std::uint8_t>(random() % 256);  // of many greys
  paint(tiles, 20, 75, 10, 45, 230);                                                // the page
  std::vector<GreyMap> maps;
  for (int i = 0; i < 12; ++i) {
    auto map = tiles;
    paint(map, 30, 60, 20 + i / 3 * 6, 24 + i / 3 * 6, 40);  // its text, a new line every 3 samples
    maps.push_back(map);
  }
  expectRect(locator.grownToPage(locator.changedTogetherArea(maps).value(), maps), cells(20, 75, 10, 45));
}

TEST(SharedContentLocatorTest, StageIsWhereTheWindowChangesNowAndThen) {
  std::vector<GreyMap> maps;
  for (int i = 0; i < 8; ++i) {
    auto map = uniform(30);
    paint(map, 20, 75, 10, 45, static_cast<std::uint8_t>(60 + 60 * (i / 2)));
    maps.push_back(map);
  }
  std::vector<std::int64_t> all{0, 1, 2, 3, 4, 5, 6, 7};
  const cv::Rect2d unit{0, 0, 1, 1};
  auto found = locator.stage(maps, all, unit, hd);
  ASSERT_TRUE(found);
  expectRect(*found, cells(20, 75, 10, 45));
  EXPECT_FALSE(locator.stage(maps, {0, 1, 2, 3, 4}, unit, hd)) << "five samples";
  EXPECT_FALSE(locator.stage(std::vector<GreyMap>(8, uniform(30)), all, unit, hd)) << "nothing changes";
}

TEST(SharedContentLocatorTest, RunStageNeedsOverlapOrContainment) {
  const cv::Rect2d stage{0.1, 0.1, 0.8, 0.8};
  struct Case {
    const char* name;
    cv::Rect2d area;
    bool isWindow, kept;
  } cases[] = {
      {"window over the whole frame", {0, 0, 1, 1}, true, true},
      {"window barely overlapping", {0.8, 0.8, 0.2, 0.2}, true, false},
      {"rectangle inside, large enough", {0.09, 0.09, 0.6, 0.6}, false, true},
      {"rectangle inside, too small", {0.09, 0.09, 0.5, 0.5}, false, false},
      {"rectangle sticking out", {0.05, 0.1, 0.6, 0.6}, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(locator.runStage(stage, c.area, c.isWindow).has_value(), c.kept) << c.name;
}

TEST(SharedContentLocatorTest, LocateTakesTheLongestRunAndTheEarlierOnATie) {
  const cv::Rect2d a{0.1, 0.1, 0.8, 0.8};
  std::vector<GreyMap> maps(6, uniform(128));
  std::vector<std::vector<cv::Rect2d>> rectangles(6);
  for (int s : {0, 1, 2}) rectangles[s] = {a};
  const auto found = locator.locate(maps, rectangles, hd);
  ASSERT_TRUE(found);
  expectRect(*found, a);
  EXPECT_FALSE(locator.locate({}, {}, hd));
}

}  // namespace
}  // namespace murmory::ai
