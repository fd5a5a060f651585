#include "Intelligence/MeetingRoster/Video/PanelSpeakingIconDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace murmory::ai {
namespace {

struct Blob {
  int minCol = 0, maxCol = 0, minRow = 0, maxRow = 0;
  long count = 0;
};

std::optional<Blob> largestBlob(const std::vector<std::uint8_t>& mask, int width, int height) {
  std::vector<std::uint8_t> visited(mask.size(), 0);
  std::optional<Blob> best;
  std::vector<int> stack;
  for (int start = 0; start < width * height; ++start) {
    if (!mask[start] || visited[start]) continue;
    Blob blob{start % width, start % width, start / width, start / width, 0};
    visited[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const int p = stack.back();
      stack.pop_back();
      const int x = p % width, y = p / width;
      ++blob.count;
      blob.minCol = std::min(blob.minCol, x);
      blob.maxCol = std::max(blob.maxCol, x);
      blob.minRow = std::min(blob.minRow, y);
      blob.maxRow = std::max(blob.maxRow, y);
      const int neighbours[4][2] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
      for (const auto& n : neighbours) {
        if (n[0] < 0 || n[1] < 0 || n[0] >= width || n[1] >= height) continue;
        const int q = n[1] * width + n[0];
        if (!mask[q] || visited[q]) continue;
        visited[q] = 1;
        stack.push_back(q);
      }
    }
    if (!best || blob.count > best->count) best = blob;
  }
  return best;
}

// Whole pixels, rounded outward; none when not finite.
std::optional<cv::Rect> outward(double x0, double y0, double x1, double y1) {
  if (x1 < x0) std::swap(x0, x1);
  if (y1 < y0) std::swap(y0, y1);
  for (double v : {x0, y0, x1, y1})
    if (!std::isfinite(v) || std::fabs(v) > 1e9) return std::nullopt;
  const int left = static_cast<int>(std::floor(x0)), top = static_cast<int>(std::floor(y0));
  const int right = static_cast<int>(std::ceil(x1)), bottom = static_cast<int>(std::ceil(y1));
  return cv::Rect(left, top, right - left, bottom - top);
}

}  // namespace

std::optional<bool> PanelSpeakingIconDetector::isSpeaking(const cv::Rect2d& row, const cv::Mat& picture,
                                                            double panelMaxX, const PanelSpeakingIcon& icon) const {
  const int W = picture.cols, H = picture.rows;
  if (W < 1 || H < 1 || (picture.type() != CV_8UC3 && picture.type() != CV_8UC4)) return std::nullopt;
  const double rowRight = std::max(row.x, row.x + row.width);
  const double centre = row.y + row.height / 2;
  const auto strip = outward(rowRight * W, std::max(centre - icon.rowBand, 0.0) * H,
                             std::min(panelMaxX, 1.0) * W, std::min(centre + icon.rowBand, 1.0) * H);
  if (!strip || strip->width < 4 || strip->height < 4) return std::nullopt;
  const cv::Rect inside = *strip & cv::Rect(0, 0, W, H);
  if (inside.width < 1 || inside.height < 1) return std::nullopt;
  // The strip is drawn 1:1 over zeroed pixels: whatever lies outside the picture stays black.
  const int w = strip->width, h = strip->height;
  std::vector<HsvColor> colours(static_cast<std::size_t>(w) * h, HsvColor{0, 0, 0});
  const int channels = picture.channels();
  for (int y = inside.y; y < inside.y + inside.height; ++y) {
    const std::uint8_t* line = picture.ptr<std::uint8_t>(y);
    for (int x = inside.x; x < inside.x + inside.width; ++x) {
      const std::uint8_t* px = line + x * channels;  // blue, green, red
      colours[(y - strip->y) * w + (x - strip->x)] = HsvColor::of(px[2], px[1], px[0]);
    }
  }
  std::vector<std::uint8_t> mask(colours.size(), 0);
  for (std::size_t i = 0; i < colours.size(); ++i) {
    const HsvColor& c = colours[i];
    if (icon.neutralDiscValue) {
      mask[i] = c.saturation <= icon.neutralDiscMaxSaturation && c.value >= icon.neutralDiscValue->first &&
                c.value <= icon.neutralDiscValue->second;
    } else {
      mask[i] = icon.disc.contains(c.hue, c.saturation, c.value);
    }
  }
  const auto blob = largestBlob(mask, w, h);
  if (!blob) return std::nullopt;
  const int bw = blob->maxCol - blob->minCol + 1, bh = blob->maxRow - blob->minRow + 1;
  const int side = std::max(bw, bh);
  const double share = static_cast<double>(side) / W;
  if (share < icon.discWidth.first || share > icon.discWidth.second) return std::nullopt;
  const double aspect = static_cast<double>(bh) / bw;
  if (aspect <= 0.75 || aspect >= 1.33) return std::nullopt;
  const int inset = static_cast<int>(side * 0.22);
  const int rowFrom = blob->minRow + inset, rowTo = std::max(blob->maxRow - inset, blob->minRow + inset);
  const int colFrom = blob->minCol + inset, colTo = std::max(blob->maxCol - inset, blob->minCol + inset);
  int glyph = 0, top = std::numeric_limits<int>::max(), bottom = -1;
  for (int y = rowFrom; y <= rowTo && y < h; ++y) {
    for (int x = colFrom; x <= colTo && x < w; ++x) {
      const double v = colours[y * w + x].value;
      const bool isGlyph = icon.lightGlyphMinValue ? v > *icon.lightGlyphMinValue : v < icon.glyphMaxValue;
      if (!isGlyph) continue;
      ++glyph;
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (glyph < 3) return false;
  return static_cast<double>(bottom - top + 1) / side >= icon.speakingGlyphHeight;
}

std::vector<std::optional<bool>> PanelSpeakingIconDetector::badgeStates(const cv::Mat& picture,
                                                                        const std::vector<cv::Rect2d>& rows,
                                                                        double panelMaxX,
                                                                        const std::vector<PanelSpeakingIcon>& icons) const {
  std::vector<std::optional<bool>> states;
  states.reserve(rows.size());
  for (const auto& row : rows) {
    std::optional<bool> state;
    for (const auto& icon : icons) {
      const auto answer = isSpeaking(row, picture, panelMaxX, icon);
      if (answer == true) {
        state = true;
        break;
      }
      if (answer == false) state = false;
    }
    states.push_back(state);
  }
  return states;
}

std::vector<int> PanelSpeakingIconDetector::speakingRows(const cv::Mat& picture, const std::vector<cv::Rect2d>& rows,
                                                        double panelMaxX,
                                                        const std::vector<PanelSpeakingIcon>& icons) const {
  std::vector<int> out;
  if (icons.empty()) return out;
  const auto states = badgeStates(picture, rows, panelMaxX, icons);
  for (std::size_t i = 0; i < states.size(); ++i)
    if (states[i] == true) out.push_back(static_cast<int>(i));
  return out;
}

}  // namespace murmory::ai
