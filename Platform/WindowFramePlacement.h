#pragma once
// Where a window's picture lands in a stream's fixed-size frame. The whole window is scaled to fit
// the frame, down or up, with its aspect kept, and centred: bars of black fill the rest. Only the
// part of a window that lies on the screen can be read from it, so a window hanging over the
// screen's edge gives a part, which lands where it lies in the window, the rest of the window black.
// Frames are NV12, whose colour comes in 2x2 blocks: every edge in the frame is even.
//
// Pure functions of their arguments.
#include <algorithm>
#include <cmath>

namespace murmory::platform {

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const PixelRect&) const = default;
};

// The part of a window of `width` x `height` whose top-left lies at (`x`, `y`) on the screen that
// the screen (`screenWidth` x `screenHeight`, from (0, 0)) shows, in the window's own coordinates;
// empty when none of it does.
inline PixelRect partOnScreen(int x, int y, int width, int height, int screenWidth, int screenHeight) {
  const int left = std::max(x, 0), top = std::max(y, 0);
  const int right = std::min(x + width, screenWidth), bottom = std::min(y + height, screenHeight);
  if (right <= left || bottom <= top) return {};
  return {left - x, top - y, right - left, bottom - top};
}

// Where `part` of a `windowWidth` x `windowHeight` window lands in a `frameWidth` x `frameHeight`
// frame (both even); empty when the window or the part has no area, or the part is too small to
// show at the window's scale.
inline PixelRect placeInFrame(int windowWidth, int windowHeight, const PixelRect& part, int frameWidth, int frameHeight) {
  if (windowWidth <= 0 || windowHeight <= 0 || part.empty()) return {};
  const double scale = std::min(static_cast<double>(frameWidth) / windowWidth, static_cast<double>(frameHeight) / windowHeight);
  const auto even = [](double v) { return 2 * static_cast<int>(std::lround(v / 2)); };
  const int width = std::min(frameWidth, even(windowWidth * scale));
  const int height = std::min(frameHeight, even(windowHeight * scale));
  const int left = even((frameWidth - width) / 2.0), top = even((frameHeight - height) / 2.0);
  // Edges, not sizes, are rounded, so parts that meet in the window meet in the frame.
  const auto column = [&](int x) { return left + even(static_cast<double>(x) * width / windowWidth); };
  const auto row = [&](int y) { return top + even(static_cast<double>(y) * height / windowHeight); };
  const int x0 = column(std::max(part.x, 0)), x1 = column(std::min(part.x + part.width, windowWidth));
  const int y0 = row(std::max(part.y, 0)), y1 = row(std::min(part.y + part.height, windowHeight));
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace murmory::platform
