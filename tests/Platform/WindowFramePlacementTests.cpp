#include "Platform/WindowFramePlacement.h"

#include <gtest/gtest.h>

namespace murmory::platform {

// Found by the test's printer beside the type.
static void PrintTo(const PixelRect& r, std::ostream* os) { *os << r.x << "," << r.y << " " << r.width << "x" << r.height; }

namespace {

TEST(WindowFramePlacementTest, TheWindowIsScaledToFitTheFrameCentredAndItsPartKeepsItsPlace) {
  const struct {
    const char* name;
    int windowWidth, windowHeight;
    PixelRect part;
    PixelRect expected;  // in a 1920x1080 frame
  } cases[] = {
      {"the frame's own size", 1920, 1080, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
      {"larger, scaled down", 2560, 1440, {0, 0, 2560, 1440}, {0, 0, 1920, 1080}},
      {"a quarter, scaled up", 960, 540, {0, 0, 960, 540}, {0, 0, 1920, 1080}},
      {"square, between bars", 720, 720, {0, 0, 720, 720}, {420, 0, 1080, 1080}},
      {"wide, between bars above and below", 3840, 1080, {0, 0, 3840, 1080}, {0, 270, 1920, 540}},
      {"its left half", 1600, 900, {0, 0, 800, 900}, {0, 0, 960, 1080}},
      {"its bottom-right part", 1600, 900, {400, 300, 1200, 600}, {480, 360, 1440, 720}},
      // Odd sizes: every edge even, and inside the frame.
      {"odd sizes", 1001, 563, {0, 0, 1001, 563}, {0, 0, 1920, 1080}},
      {"an odd part", 1001, 563, {333, 1, 667, 561}, {638, 2, 1280, 1076}},
      {"nothing of it", 1600, 900, {0, 0, 0, 900}, {}},
      {"a part too thin to show", 3840, 2160, {0, 0, 1, 2160}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placed = placeInFrame(c.windowWidth, c.windowHeight, c.part, 1920, 1080);
    EXPECT_EQ(placed, c.expected);
    EXPECT_EQ(placed.x % 2 + placed.y % 2 + placed.width % 2 + placed.height % 2, 0);
    EXPECT_LE(placed.x + placed.width, 1920);
    EXPECT_LE(placed.y + placed.height, 1080);
  }
}

TEST(WindowFramePlacementTest, OnlyThePartOnTheScreenIsRead) {
  const struct {
    const char* name;
    int x, y;
    PixelRect expected;  // of a 1600x900 window on a 2560x1440 screen
  } cases[] = {
      {"on the screen", 100, 100, {0, 0, 1600, 900}},
      {"over the right edge", 1760, 100, {0, 0, 800, 900}},
      {"over the top-left corner", -400, -300, {400, 300, 1200, 600}},
      {"over the bottom edge", 0, 1000, {0, 0, 1600, 440}},
      {"off the screen", 2560, 0, {}},
      {"above the screen", 0, -900, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(partOnScreen(c.x, c.y, 1600, 900, 2560, 1440), c.expected);
  }
}

}  // namespace
}  // namespace murmory::platform
