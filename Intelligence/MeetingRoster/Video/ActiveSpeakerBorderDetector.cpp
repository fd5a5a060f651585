#include "Intelligence/MeetingRoster/Video/ActiveSpeakerBorderDetector.h"

#include <algorithm>
#include <cmath>

namespace murmory::ai {
namespace {

// The picture read at aw x ah without interpolation: each analysis pixel takes the source pixel
// its centre falls on, so a thin border keeps its colour instead of blending with its neighbours.
// One level byte a pixel: 255 for no colour, else the strictest saturation step reached.
std::vector<std::uint8_t> matchLevels(const cv::Mat& picture, int aw, int ah,
                                      const std::vector<HighlightColorRange>& colors) {
  double minValue = 1;
  std::optional<double> minStep;
  for (const auto& c : colors) {
    minValue = std::min(minValue, c.minValue);
    for (double s : c.saturationSteps) minStep = minStep ? std::min(*minStep, s) : s;
  }
  const double valueFloor = std::floor(minValue * 255);
  const double stepFloor = minStep.value_or(0);
  std::vector<std::uint8_t> levels(static_cast<std::size_t>(aw) * ah, 255);
  const int channels = picture.channels();
  const int W = picture.cols, H = picture.rows;
  for (int y = 0; y < ah; ++y) {
    const int sy = std::min(H - 1, static_cast<int>((y + 0.5) * H / ah));
    const std::uint8_t* row = picture.ptr<std::uint8_t>(sy);
    for (int x = 0; x < aw; ++x) {
      const int sx = std::min(W - 1, static_cast<int>((x + 0.5) * W / aw));
      const std::uint8_t* px = row + sx * channels;
      const std::uint8_t b = px[0], g = px[1], r = px[2];
      const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
      if (mx == 0 || mx < valueFloor || stepFloor * mx > mx - mn) continue;
      const HsvColor hsv = HsvColor::of(r, g, b);
      std::uint8_t& level = levels[static_cast<std::size_t>(y) * aw + x];
      for (const auto& colour : colors) {
        if (!colour.contains(hsv.hue, hsv.value)) continue;
        for (std::size_t j = 0; j < colour.saturationSteps.size() && j < 255; ++j) {
          if (colour.saturationSteps[j] <= hsv.saturation) {
            level = std::min<std::uint8_t>(level, static_cast<std::uint8_t>(j));
            break;
          }
        }
      }
    }
  }
  return levels;
}

std::vector<std::uint8_t> dilated(const std::vector<std::uint8_t>& mask, int width, int height, int radius) {
  std::vector<std::uint8_t> rows(mask.size(), 0), out(mask.size(), 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!mask[static_cast<std::size_t>(y) * width + x]) continue;
      for (int dx = std::max(0, x - radius); dx <= std::min(width - 1, x + radius); ++dx)
        rows[static_cast<std::size_t>(y) * width + dx] = 1;
    }
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!rows[static_cast<std::size_t>(y) * width + x]) continue;
      for (int dy = std::max(0, y - radius); dy <= std::min(height - 1, y + radius); ++dy)
        out[static_cast<std::size_t>(dy) * width + x] = 1;
    }
  }
  return out;
}

}  // namespace

const ActiveSpeakerBorderDetector::Tuning ActiveSpeakerBorderDetector::Tuning::standard{};

int ActiveSpeakerBorderDetector::Tuning::sideBand(int shorterSide) const {
  const double raw = std::round(shorterSide * sideBandFraction);
  int band = std::isfinite(raw) ? static_cast<int>(std::clamp(raw, -1e6, 1e6)) : 0;
  band = std::min(band, sideBandPixels.second);
  band = std::max(band, sideBandPixels.first);
  return std::max(band, 1);
}

std::vector<cv::Rect2d> ActiveSpeakerBorderDetector::detect(const cv::Mat& picture,
                                                            const VideoLayoutProfile& profile) const {
  return detect(picture, profile.speakerHighlightColors, profile.speakerOutlineMaxAreaFraction,
                profile.speakerOutlineAnalysisWidth, profile.speakerOutlineMinTileFraction,
                profile.speakerOutlineAspectRatio, profile.speakerOutlineClosingRadius);
}

std::vector<cv::Rect2d> ActiveSpeakerBorderDetector::detect(const cv::Mat& picture,
                                                            const std::vector<HighlightColorRange>& colors,
                                                            std::optional<double> maxAreaFraction,
                                                            std::optional<int> analysisWidth,
                                                            std::optional<double> minTileFraction,
                                                            std::optional<std::pair<double, double>> aspectRatio,
                                                            int closingRadius) const {
  if (colors.empty() || picture.cols < 1 || picture.rows < 1) return {};
  if (picture.depth() != CV_8U || (picture.channels() != 3 && picture.channels() != 4)) return {};
  const int aw = std::max(1, std::min(picture.cols, analysisWidth.value_or(tuning_.analysisWidth)));
  const double rawHeight = std::round(static_cast<double>(picture.rows) * aw / picture.cols);
  const int ah = static_cast<int>(std::clamp(rawHeight, 1.0, static_cast<double>(picture.rows)));
  const auto levels = matchLevels(picture, aw, ah, colors);
  std::size_t levelCount = 0;
  for (const auto& c : colors) levelCount = std::max(levelCount, c.saturationSteps.size());
  std::vector<std::uint8_t> mask(levels.size());
  for (std::size_t level = 0; level < levelCount && level < 255; ++level) {
    for (std::size_t i = 0; i < levels.size(); ++i) mask[i] = levels[i] <= level;
    auto found = outlines(mask, aw, ah, maxAreaFraction.value_or(tuning_.maxAreaFraction),
                          minTileFraction.value_or(tuning_.minTileFraction), aspectRatio.value_or(tuning_.aspectRatio),
                          closingRadius);
    if (found.empty()) continue;
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.width * a.height > b.width * b.height; });
    return found;
  }
  return {};
}

std::vector<cv::Rect2d> ActiveSpeakerBorderDetector::outlines(const std::vector<std::uint8_t>& mask, int width,
                                                              int height, double maxAreaFraction,
                                                              double minTileFraction,
                                                              std::pair<double, double> aspectRatio,
                                                              int closingRadius) const {
  const std::vector<std::uint8_t> grown = closingRadius >= 1 ? dilated(mask, width, height, closingRadius) : mask;
  const auto truncated = [](double v) {
    return std::isfinite(v) ? static_cast<long>(std::clamp(std::trunc(v), -1e9, 1e9)) : 0L;
  };
  const long minW = truncated(minTileFraction * width), minH = truncated(minTileFraction * height);
  const double maxArea = maxAreaFraction * width * height;
  std::vector<std::uint8_t> visited(mask.size(), 0);
  std::vector<int> stack;
  std::vector<cv::Rect2d> out;
  for (int start = 0; start < width * height; ++start) {
    if (!mask[start] || visited[start]) continue;
    visited[start] = 1;
    stack.push_back(start);
    Box box{start % width, start % width, start / width, start / width};
    while (!stack.empty()) {
      const int p = stack.back();
      stack.pop_back();
      const int x = p % width, y = p / width;
      if (mask[p]) {
        box.minCol = std::min(box.minCol, x);
        box.maxCol = std::max(box.maxCol, x);
        box.minRow = std::min(box.minRow, y);
        box.maxRow = std::max(box.maxRow, y);
      }
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          const int q = ny * width + nx;
          if (!grown[q] || visited[q]) continue;
          visited[q] = 1;
          stack.push_back(q);
        }
      }
    }
    const long bw = box.maxCol - box.minCol + 1, bh = box.maxRow - box.minRow + 1;
    if (bw < minW || bh < minH) continue;
    if (static_cast<double>(bw) * bh > maxArea) continue;
    const double aspect = static_cast<double>(bw) / bh;
    if (aspect < aspectRatio.first || aspect > aspectRatio.second) continue;
    if (!isOutline(box, mask, width)) continue;
    out.emplace_back(static_cast<double>(box.minCol) / width, static_cast<double>(box.minRow) / height,
                     static_cast<double>(bw) / width, static_cast<double>(bh) / height);
  }
  return out;
}

bool ActiveSpeakerBorderDetector::isOutline(const Box& box, const std::vector<std::uint8_t>& mask, int width) const {
  const int bw = box.maxCol - box.minCol + 1, bh = box.maxRow - box.minRow + 1;
  const int band = tuning_.sideBand(std::min(bw, bh));
  const auto at = [&](int x, int y) { return mask[static_cast<std::size_t>(y) * width + x] != 0; };
  const auto columnsCovered = [&](int rowFrom, int rowTo) {
    int covered = 0;
    for (int x = box.minCol; x <= box.maxCol; ++x) {
      for (int y = rowFrom; y <= rowTo; ++y) {
        if (at(x, y)) {
          ++covered;
          break;
        }
      }
    }
    return static_cast<double>(covered) / bw;
  };
  const auto rowsCovered = [&](int colFrom, int colTo) {
    int covered = 0;
    for (int y = box.minRow; y <= box.maxRow; ++y) {
      for (int x = colFrom; x <= colTo; ++x) {
        if (at(x, y)) {
          ++covered;
          break;
        }
      }
    }
    return static_cast<double>(covered) / bh;
  };
  double c[4] = {columnsCovered(box.minRow, std::min(box.minRow + band - 1, box.maxRow)),
                 columnsCovered(std::max(box.maxRow - band + 1, box.minRow), box.maxRow),
                 rowsCovered(box.minCol, std::min(box.minCol + band - 1, box.maxCol)),
                 rowsCovered(std::max(box.maxCol - band + 1, box.minCol), box.maxCol)};
  std::sort(std::begin(c), std::end(c));
  if (c[1] < tuning_.minSecondWeakestSideCoverage) return false;
  if ((c[1] + c[2] + c[3]) / 3 < tuning_.minStrongSidesMeanCoverage) return false;
  const int x0 = box.minCol + band + 1, x1 = box.maxCol - band - 1;
  const int y0 = box.minRow + band + 1, y1 = box.maxRow - band - 1;
  if (!(x0 < x1) || !(y0 < y1)) return false;
  long filled = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) filled += at(x, y);
  const double fill = static_cast<double>(filled) / (static_cast<double>(x1 - x0 + 1) * (y1 - y0 + 1));
  return fill <= tuning_.maxInteriorFill;
}

}  // namespace murmory::ai
