#include "Intelligence/FrameSearch/Slides/SharedContentLocator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "Intelligence/FrameSearch/FrameGeometry.h"

namespace murmory::ai {
namespace {

bool sameSize(const std::vector<GreyMap>& maps) {
  return std::all_of(maps.begin(), maps.end(),
                     [&](const GreyMap& m) { return m.width == maps[0].width && m.height == maps[0].height; });
}

// Columns a ... b and rows c ... d (all included) as a unit rectangle.
cv::Rect2d cellRect(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, std::int64_t W, std::int64_t H) {
  return {double(a) / double(W), double(c) / double(H), double(b - a + 1) / double(W), double(d - c + 1) / double(H)};
}

std::uint8_t upperMedian(std::vector<std::uint8_t>& values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double area(const cv::Rect2d& r) { return r.width * r.height; }

struct Place {
  cv::Rect2d first;
  cv::Rect2d sum;
  std::set<std::int64_t> samples;
  cv::Rect2d mean() const {
    const double n = samples.empty() ? 1.0 : double(samples.size());
    return {sum.x / n, sum.y / n, sum.width / n, sum.height / n};
  }
};

void add(const cv::Rect2d& r, std::int64_t sample, std::vector<Place>& places, double stableIoU) {
  for (auto& place : places) {
    if (FrameGeometry::intersectionOverUnion(place.first, r) < stableIoU) continue;
    if (place.samples.insert(sample).second) {
      place.sum.x += r.x;
      place.sum.y += r.y;
      place.sum.width += r.width;
      place.sum.height += r.height;
    }
    return;
  }
  places.push_back({r, r, {sample}});
}

// The best stretch of active lines: weights of active lines (or -1 for inactive), bridging up to
// `gap` inactive ones; the first of equal scores wins.
std::optional<std::pair<std::int64_t, std::int64_t>> bestRun(const std::vector<std::int64_t>& weights,
                                                             std::int64_t offset, std::int64_t gap) {
  std::optional<std::pair<std::int64_t, std::int64_t>> best;
  std::int64_t bestScore = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> open;
  std::int64_t score = 0, gaps = 0;
  auto close = [&] {
    if (open && (!best || score > bestScore)) {
      best = open;
      bestScore = score;
    }
    open.reset();
  };
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(weights.size()); ++i) {
    if (weights[i] >= 0) {
      if (!open) {
        open = {i + offset, i + offset};
        score = 0;
      }
      open->second = i + offset;
      score += weights[i];
      gaps = 0;
    } else if (open) {
      if (++gaps > gap) close();
    }
  }
  close();
  return best;
}

}  // namespace

std::string SharedContentLocator::describe(const cv::Rect2d& r) {
  return fmt::format("({:.3f},{:.3f} {:.3f}x{:.3f})", r.x, r.y, r.width, r.height);
}

std::int64_t SharedContentLocator::enclosedCells(std::int64_t minX, std::int64_t maxX, std::int64_t minY,
                                                 std::int64_t maxY, std::int64_t width,
                                                 const std::function<bool(std::int64_t)>& isComponent) {
  const std::int64_t bw = maxX - minX + 1, bh = maxY - minY + 1;
  if (bw <= 2 || bh <= 2) return 0;
  std::vector<char> reached(static_cast<std::size_t>(bw * bh), 0);
  std::vector<std::pair<std::int64_t, std::int64_t>> stack;
  auto visit = [&](std::int64_t x, std::int64_t y) {
    auto& r = reached[static_cast<std::size_t>((y - minY) * bw + (x - minX))];
    if (r || isComponent(y * width + x)) return;
    r = 1;
    stack.emplace_back(x, y);
  };
  for (std::int64_t x = minX; x <= maxX; ++x) {
    visit(x, minY);
    visit(x, maxY);
  }
  for (std::int64_t y = minY; y <= maxY; ++y) {
    visit(minX, y);
    visit(maxX, y);
  }
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    if (x > minX) visit(x - 1, y);
    if (x < maxX) visit(x + 1, y);
    if (y > minY) visit(x, y - 1);
    if (y < maxY) visit(x, y + 1);
  }
  std::int64_t enclosed = 0;
  for (std::int64_t y = minY; y <= maxY; ++y)
    for (std::int64_t x = minX; x <= maxX; ++x)
      if (!reached[static_cast<std::size_t>((y - minY) * bw + (x - minX))] && !isComponent(y * width + x)) ++enclosed;
  return enclosed;
}

std::vector<SharedContentLocator::Component> SharedContentLocator::components(const GreyMap& map,
                                                                              double backgroundDifference) {
  const std::int64_t W = map.width, H = map.height;
  if (W < 3 || H < 3) return {};
  std::vector<std::uint8_t> border;
  for (std::int64_t x = 0; x < W; ++x) {
    border.push_back(map(x, 0));
    border.push_back(map(x, H - 1));
  }
  for (std::int64_t y = 1; y < H - 1; ++y) {
    border.push_back(map(0, y));
    border.push_back(map(W - 1, y));
  }
  const int background = upperMedian(border);
  const int threshold = greyLevel(backgroundDifference);
  auto foreground = [&](std::int64_t i) { return std::abs(int(map.cells[i]) - background) > threshold; };

  std::vector<std::int64_t> labels(map.cells.size(), 0);
  std::vector<char> visited(map.cells.size(), 0);
  std::int64_t label = 0;
  std::vector<Component> out;
  std::vector<std::int64_t> stack;
  for (std::int64_t start = 0; start < W * H; ++start) {
    if (visited[start] || !foreground(start)) continue;
    ++label;
    visited[start] = 1;
    stack.push_back(start);
    std::int64_t count = 0, minX = W, maxX = -1, minY = H, maxY = -1;
    while (!stack.empty()) {
      const auto i = stack.back();
      stack.pop_back();
      labels[i] = label;
      ++count;
      const auto x = i % W, y = i / W;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
      auto push = [&](std::int64_t j) {
        if (!visited[j] && foreground(j)) {
          visited[j] = 1;
          stack.push_back(j);
        }
      };
      if (x > 0) push(i - 1);
      if (x < W - 1) push(i + 1);
      if (y > 0) push(i - W);
      if (y < H - 1) push(i + W);
    }
    const std::int64_t bw = maxX - minX + 1, bh = maxY - minY + 1;
    const auto enclosed = enclosedCells(minX, maxX, minY, maxY, W, [&](std::int64_t i) { return labels[i] == label; });
    out.push_back({{double(minX) / double(W), double(minY) / double(H), double(bw) / double(W), double(bh) / double(H)},
                   double(count + enclosed) / double(bw * bh)});
  }
  return out;
}

bool SharedContentLocator::isCandidate(const cv::Rect2d& r, double fill, cv::Size2d frameSize) const {
  if (!(r.width > 0) || !(r.height > 0)) return false;
  if (!(r.width * r.height >= configuration.minimumAreaFraction)) return false;
  const double aspect = (frameSize.width * r.width) / (frameSize.height * r.height);
  if (!(aspect >= configuration.minimumAspectRatio && aspect <= configuration.maximumAspectRatio)) return false;
  return fill >= configuration.minimumFillFraction;
}

namespace {

// The lines a letterbox trim keeps: columns left ... right, rows top ... bottom.
struct Trim {
  std::int64_t left, right, top, bottom;
};

// Bars are cut side by side as the record of letterbox trimming says; `even` keeps a pair of
// opposite bars only where they are within one line of each other. A rectangle dark and flat all
// over shrinks to its bottom-right cell.
Trim letterboxTrim(const cv::Rect2d& rect, const std::vector<GreyMap>& maps, const SlidesConfiguration& configuration,
                   bool even) {
  const auto [columns, rows] = maps[0].cellRange(rect);
  const std::int64_t c0 = columns.start, lastColumn = columns.end - 1, r0 = rows.start, lastRow = rows.end - 1;
  const int luma = greyLevel(configuration.letterboxMaximumLuma), spread = greyLevel(configuration.letterboxTolerance);
  auto isBarCell = [&](std::int64_t x, std::int64_t y, int& lo, int& hi) {
    for (const auto& m : maps) {
      const int v = m(x, y);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      if (hi > luma || hi - lo > spread) return false;
    }
    return true;
  };
  auto isBar = [&](std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
    int lo = 255, hi = 0;
    for (std::int64_t y = y0; y <= y1; ++y)
      for (std::int64_t x = x0; x <= x1; ++x)
        if (!isBarCell(x, y, lo, hi)) return false;
    return true;
  };
  // A quarter of the line's cells would pass as bars alone: the page beside the bar is as dark.
  auto isDarkPage = [&](std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
    std::int64_t dark = 0, all = 0;
    for (std::int64_t y = y0; y <= y1; ++y)
      for (std::int64_t x = x0; x <= x1; ++x) {
        int lo = 255, hi = 0;
        dark += isBarCell(x, y, lo, hi);
        ++all;
      }
    return 4 * dark >= all;
  };
  // Trimmed down to `at`, the line beside the bars begins the picture: where it is a dark page, the
  // last bar line is kept.
  auto keepingTips = [&](std::int64_t at, std::int64_t from, std::int64_t step, bool darkPage) {
    return at != from && darkPage ? at - step : at;
  };
  const std::int64_t rowFrom = lastColumn - c0 < 2 ? c0 : c0 + 1, rowTo = lastColumn - c0 < 2 ? lastColumn : lastColumn - 1;
  std::int64_t top = r0;
  while (top < lastRow && isBar(rowFrom, rowTo, top, top)) ++top;
  if (top == lastRow && isBar(rowFrom, rowTo, top, top)) {
    std::int64_t left = c0;
    while (left < lastColumn && isBar(left, left, top, top)) ++left;
    return {left, lastColumn, top, lastRow};
  }
  std::int64_t bottom = lastRow;
  while (top < bottom && isBar(rowFrom, rowTo, bottom, bottom)) --bottom;
  if (even && std::abs((top - r0) - (lastRow - bottom)) > 1) {
    top = r0;
    bottom = lastRow;
  }
  top = keepingTips(top, r0, 1, isDarkPage(rowFrom, rowTo, top, top));
  bottom = keepingTips(bottom, lastRow, -1, isDarkPage(rowFrom, rowTo, bottom, bottom));
  const std::int64_t columnFrom = bottom - top < 2 ? top : top + 1, columnTo = bottom - top < 2 ? bottom : bottom - 1;
  std::int64_t left = c0;
  while (left < lastColumn && isBar(left, left, columnFrom, columnTo)) ++left;
  std::int64_t right = lastColumn;
  while (left < right && isBar(right, right, columnFrom, columnTo)) --right;
  if (even && std::abs((left - c0) - (lastColumn - right)) > 1) {
    left = c0;
    right = lastColumn;
  }
  left = keepingTips(left, c0, 1, isDarkPage(left, left, columnFrom, columnTo));
  right = keepingTips(right, lastColumn, -1, isDarkPage(right, right, columnFrom, columnTo));
  return {left, right, top, bottom};
}

}  // namespace

cv::Rect2d SharedContentLocator::trimmingLetterbox(const cv::Rect2d& rect, const std::vector<GreyMap>& maps) const {
  if (maps.empty() || !sameSize(maps)) return rect;
  const auto [columns, rows] = maps[0].cellRange(rect);
  const auto t = letterboxTrim(rect, maps, configuration, false);
  if (t.top == rows.start && t.bottom == rows.end - 1 && t.left == columns.start && t.right == columns.end - 1) return rect;
  return cellRect(t.left, t.right, t.top, t.bottom, maps[0].width, maps[0].height);
}

cv::Rect2d SharedContentLocator::trimmingWindowLetterbox(const std::vector<GreyMap>& maps) const {
  const cv::Rect2d unit(0, 0, 1, 1);
  if (maps.empty() || !sameSize(maps)) return unit;
  const auto t = letterboxTrim(unit, maps, configuration, true);
  if (t.top == 0 && t.bottom == maps[0].height - 1 && t.left == 0 && t.right == maps[0].width - 1) return unit;
  return cellRect(t.left, t.right, t.top, t.bottom, maps[0].width, maps[0].height);
}

cv::Rect2d SharedContentLocator::trimmingChrome(const cv::Rect2d& rect, const std::vector<GreyMap>& maps) const {
  if (maps.empty() || !sameSize(maps)) return rect;
  const auto W = maps[0].width, H = maps[0].height;
  const auto [columns, rows] = maps[0].cellRange(rect);
  const std::int64_t c0 = columns.start, lastColumn = columns.end - 1, r0 = rows.start, lastRow = rows.end - 1;
  const int change = greyLevel(configuration.contentDifference), flat = greyLevel(configuration.letterboxTolerance);

  const auto edge = configuration.chromeEdgeSamples;
  std::size_t from = 0, to = maps.size();
  if (static_cast<std::int64_t>(maps.size()) >= 4 * edge) {
    from = static_cast<std::size_t>(edge);
    to = maps.size() - static_cast<std::size_t>(edge);
  }
  const auto minimum = static_cast<std::int64_t>(configuration.changeEventCellShare * double(W * H));
  std::vector<const GreyMap*> pictures;
  for (std::size_t i = from; i < to; ++i) {
    if (pictures.empty()) {
      pictures.push_back(&maps[i]);
      continue;
    }
    const auto& latest = *pictures.back();
    std::int64_t differing = 0;
    for (std::size_t c = 0; c < latest.cells.size(); ++c)
      differing += std::abs(int(latest.cells[c]) - int(maps[i].cells[c])) > change;
    if (differing > minimum) pictures.push_back(&maps[i]);
  }
  if (static_cast<std::int64_t>(pictures.size()) < configuration.chromeMinimumPictures) return rect;

  auto isChrome = [&](const std::vector<std::pair<std::int64_t, std::int64_t>>& line) {
    const auto n = line.size();
    if (n == 0) return false;
    std::vector<std::uint8_t> medians(n);
    std::vector<std::uint8_t> values(pictures.size());
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t p = 0; p < pictures.size(); ++p) values[p] = (*pictures[p])(line[k].first, line[k].second);
      medians[k] = upperMedian(values);
    }
    auto sorted = medians;
    const int lineGrey = upperMedian(sorted);
    std::int64_t textured = 0;
    for (const auto m : medians) textured += std::abs(int(m) - lineGrey) > flat;
    if (!(double(textured) > configuration.chromeContentShare * double(n))) return false;
    std::int64_t moving = 0;
    for (const auto* picture : pictures) {
      std::int64_t differing = 0;
      for (std::size_t k = 0; k < n; ++k)
        differing += std::abs(int((*picture)(line[k].first, line[k].second)) - int(medians[k])) > change;
      moving += double(differing) > configuration.chromeMovingCellShare * double(n);
    }
    return double(moving) <= std::max(configuration.chromeMovingSampleShare * double(pictures.size()), 1.0);
  };
  auto row = [&](std::int64_t y) {
    std::vector<std::pair<std::int64_t, std::int64_t>> line;
    for (std::int64_t x = c0; x <= lastColumn; ++x) line.emplace_back(x, y);
    return line;
  };
  auto column = [&](std::int64_t x, std::int64_t top) {
    std::vector<std::pair<std::int64_t, std::int64_t>> line;
    for (std::int64_t y = top; y <= lastRow; ++y) line.emplace_back(x, y);
    return line;
  };
  const auto mostRows = static_cast<std::int64_t>(configuration.chromeMaximumShare * double(rows.count()));
  const auto mostColumns = static_cast<std::int64_t>(configuration.chromeMaximumShare * double(columns.count()));
  std::int64_t top = r0;
  while (top - r0 < mostRows && isChrome(row(top))) ++top;
  std::int64_t left = c0;
  while (left - c0 < mostColumns && isChrome(column(left, top))) ++left;
  std::int64_t right = lastColumn;
  while (lastColumn - right < mostColumns && isChrome(column(right, top))) --right;
  if (top == r0 && left == c0 && right == lastColumn) return rect;
  return cellRect(left, right, top, lastRow, W, H);
}

std::optional<cv::Rect2d> SharedContentLocator::changedTogetherArea(const std::vector<GreyMap>& maps) const {
  if (maps.size() < 2 || !sameSize(maps)) return std::nullopt;
  const auto W = maps[0].width, H = maps[0].height, N = W * H;
  const int threshold = greyLevel(configuration.blockThreshold);
  std::vector<std::vector<std::int64_t>> changes;
  std::vector<std::int64_t> counts(static_cast<std::size_t>(N), 0);
  for (std::size_t i = 1; i < maps.size(); ++i) {
    std::vector<std::int64_t> cells;
    for (std::int64_t c = 0; c < N; ++c)
      if (std::abs(int(maps[i - 1].cells[c]) - int(maps[i].cells[c])) > threshold) {
        cells.push_back(c);
        ++counts[c];
      }
    changes.push_back(std::move(cells));
  }
  const bool masking = static_cast<std::int64_t>(maps.size()) > configuration.minimumPairsForDynamicMask;
  auto dynamic = [&](std::int64_t c) {
    return masking && double(counts[c]) / double(maps.size() - 1) >= configuration.dynamicBlockChangeRate;
  };
  std::int64_t events = 0, minX = W, maxX = -1, minY = H, maxY = -1;
  for (const auto& cells : changes) {
    std::vector<std::int64_t> left;
    for (const auto c : cells)
      if (!dynamic(c)) left.push_back(c);
    if (!(double(left.size()) >= configuration.changeEventCellShare * double(N))) continue;
    ++events;
    for (const auto c : left) {
      minX = std::min(minX, c % W);
      maxX = std::max(maxX, c % W);
      minY = std::min(minY, c / W);
      maxY = std::max(maxY, c / W);
    }
  }
  if (events < configuration.minimumStableSamples || maxX < 0) return std::nullopt;
  return cellRect(minX, maxX, minY, maxY, W, H);
}

cv::Rect2d SharedContentLocator::grownToPage(const cv::Rect2d& rect, const std::vector<GreyMap>& maps) const {
  if (maps.empty() || !sameSize(maps) || maps[0].width < 1 || maps[0].height < 1) return rect;
  const auto W = maps[0].width, H = maps[0].height;
  std::vector<std::uint8_t> median(static_cast<std::size_t>(W * H));
  std::vector<std::uint8_t> values(maps.size());
  for (std::size_t c = 0; c < median.size(); ++c) {
    for (std::size_t i = 0; i < maps.size(); ++i) values[i] = maps[i].cells[c];
    median[c] = upperMedian(values);
  }
  const auto [columns, rows] = maps[0].cellRange(rect);
  std::int64_t x0 = columns.start, x1 = columns.end - 1, y0 = rows.start, y1 = rows.end - 1;
  std::vector<std::uint8_t> inside;
  for (std::int64_t y = y0; y <= y1; ++y)
    for (std::int64_t x = x0; x <= x1; ++x) inside.push_back(median[static_cast<std::size_t>(y * W + x)]);
  if (inside.empty()) return rect;
  const int page = upperMedian(inside);
  const int tolerance = greyLevel(configuration.backgroundDifference);
  // A line of cells is page when at least half of it is of the page's grey, or of one grey of its
  // own (a title band, bars the letterbox trim cuts after).
  auto isPage = [&](std::int64_t fromX, std::int64_t toX, std::int64_t fromY, std::int64_t toY) {
    std::vector<std::uint8_t> strip;
    for (std::int64_t y = fromY; y <= toY; ++y)
      for (std::int64_t x = fromX; x <= toX; ++x) strip.push_back(median[static_cast<std::size_t>(y * W + x)]);
    if (strip.empty()) return false;
    const int own = upperMedian(strip);
    std::int64_t plain = 0, even = 0;
    for (const auto v : strip) {
      plain += std::abs(int(v) - page) <= tolerance;
      even += std::abs(int(v) - own) <= tolerance;
    }
    const auto all = static_cast<std::int64_t>(strip.size());
    return 2 * plain >= all || 2 * even >= all;
  };
  bool grown = false;
  for (bool again = true; again;) {
    again = false;
    if (y0 > 0 && isPage(x0, x1, y0 - 1, y0 - 1)) again = true, --y0;
    if (y1 + 1 < H && isPage(x0, x1, y1 + 1, y1 + 1)) again = true, ++y1;
    if (x0 > 0 && isPage(x0 - 1, x0 - 1, y0, y1)) again = true, --x0;
    if (x1 + 1 < W && isPage(x1 + 1, x1 + 1, y0, y1)) again = true, ++x1;
    grown = grown || again;
  }
  return grown ? cellRect(x0, x1, y0, y1, W, H) : rect;
}

std::optional<cv::Rect2d> SharedContentLocator::stage(const std::vector<GreyMap>& maps,
                                                      const std::vector<std::int64_t>& samples,
                                                      const cv::Rect2d& within, cv::Size2d frameSize) const {
  if (static_cast<std::int64_t>(samples.size()) < configuration.minimumPairsForDynamicMask || maps.empty() ||
      !sameSize(maps))
    return std::nullopt;
  const auto W = maps[0].width, H = maps[0].height;
  const auto [columns, rows] = maps[0].cellRange(within);
  const std::int64_t c0 = columns.start, c1 = columns.end, r0 = rows.start, r1 = rows.end;
  const int change = greyLevel(configuration.contentDifference);
  std::vector<std::int64_t> counts(static_cast<std::size_t>(W * H), 0);
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    const auto& a = maps[samples[i]];
    const auto& b = maps[samples[i + 1]];
    for (std::size_t c = 0; c < counts.size(); ++c) counts[c] += std::abs(int(a.cells[c]) - int(b.cells[c])) > change;
  }
  const double pairs = double(samples.size() - 1);
  auto active = [&](std::int64_t x, std::int64_t y) {
    const auto n = counts[static_cast<std::size_t>(y * W + x)];
    return n >= configuration.stageMinimumChanges && double(n) / pairs < configuration.dynamicBlockChangeRate;
  };
  const auto columnNeed = std::max<std::int64_t>(1, std::int64_t(configuration.stageActiveShare * double(r1 - r0)));
  std::vector<std::int64_t> columnWeights;
  for (std::int64_t x = c0; x < c1; ++x) {
    std::int64_t n = 0;
    for (std::int64_t y = r0; y < r1; ++y) n += active(x, y);
    columnWeights.push_back(n >= columnNeed ? n : -1);
  }
  const auto columnRun = bestRun(columnWeights, c0, configuration.stageGapCells);
  if (!columnRun) return std::nullopt;
  std::int64_t left = columnRun->first, right = columnRun->second;
  const auto rowNeed = std::max<std::int64_t>(1, std::int64_t(configuration.stageActiveShare * double(right - left + 1)));
  std::vector<std::int64_t> rowWeights;
  for (std::int64_t y = r0; y < r1; ++y) {
    std::int64_t n = 0;
    for (std::int64_t x = left; x <= right; ++x) n += active(x, y);
    rowWeights.push_back(n >= rowNeed ? n : -1);
  }
  const auto rowRun = bestRun(rowWeights, r0, configuration.stageGapCells);
  if (!rowRun) return std::nullopt;
  std::int64_t top = rowRun->first, bottom = rowRun->second;

  std::vector<std::uint8_t> median(static_cast<std::size_t>(W * H));
  std::vector<std::uint8_t> values(samples.size());
  for (std::size_t c = 0; c < median.size(); ++c) {
    for (std::size_t k = 0; k < samples.size(); ++k) values[k] = maps[samples[k]].cells[c];
    median[c] = upperMedian(values);
  }
  std::vector<std::uint8_t> outside;
  for (std::int64_t y = r0; y < r1; ++y)
    for (std::int64_t x = c0; x < c1; ++x)
      if (x < left || x > right || y < top || y > bottom) outside.push_back(median[y * W + x]);
  if (outside.empty()) return std::nullopt;
  const int background = upperMedian(outside);
  const int contentLevel = greyLevel(configuration.backgroundDifference);
  auto content = [&](std::int64_t x, std::int64_t y) { return std::abs(int(median[y * W + x]) - background) > contentLevel; };
  auto rowJoins = [&](std::int64_t y) {
    std::int64_t n = 0;
    for (std::int64_t x = left; x <= right; ++x) n += content(x, y);
    return double(n) >= configuration.stageGrowShare * double(right - left + 1);
  };
  auto columnJoins = [&](std::int64_t x) {
    std::int64_t n = 0;
    for (std::int64_t y = top; y <= bottom; ++y) n += content(x, y);
    return double(n) >= configuration.stageGrowShare * double(bottom - top + 1);
  };
  while (top > r0 && rowJoins(top - 1)) --top;
  while (bottom < r1 - 1 && rowJoins(bottom + 1)) ++bottom;
  while (left > c0 && columnJoins(left - 1)) --left;
  while (right < c1 - 1 && columnJoins(right + 1)) ++right;
  const auto found = cellRect(left, right, top, bottom, W, H);
  if (!isCandidate(found, 1.0, frameSize)) return std::nullopt;
  if (area(found) > configuration.stageMaximumWindowShare * area(within)) return std::nullopt;
  return found;
}

std::optional<cv::Rect2d> SharedContentLocator::runStage(const cv::Rect2d& stage, const cv::Rect2d& runArea,
                                                         bool isWindow) const {
  const double stageArea = area(stage);
  if (isWindow) {
    const cv::Rect2d overlap = stage & runArea;
    if (overlap.width <= 0 || overlap.height <= 0) return std::nullopt;
    if (area(overlap) < configuration.stagePlaceMinimumShare * stageArea) return std::nullopt;
    return stage;
  }
  const double t = configuration.stageContainsTolerance;
  const bool inside = runArea.x >= stage.x - t && runArea.y >= stage.y - t &&
                      runArea.x + runArea.width <= stage.x + stage.width + t &&
                      runArea.y + runArea.height <= stage.y + stage.height + t;
  if (!inside || area(runArea) < configuration.stagePlaceMinimumShare * stageArea) return std::nullopt;
  return stage;
}

std::vector<SharedContentLocator::Run> SharedContentLocator::runs(
    const std::vector<GreyMap>& maps, const std::vector<std::vector<cv::Rect2d>>& rectangles, cv::Size2d frameSize,
    const SlidesTrace& trace) const {
  const auto n = static_cast<std::int64_t>(maps.size());
  if (n == 0 || !(frameSize.width > 0) || !(frameSize.height > 0)) return {};
  const cv::Rect2d unit(0, 0, 1, 1);
  const auto trimmedFrame = trimmingWindowLetterbox(maps);
  const double trimmedArea = area(trimmedFrame);
  std::vector<Place> places;
  std::int64_t panelSamples = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto found = components(maps[i], configuration.backgroundDifference);
    const bool panel = std::any_of(found.begin(), found.end(), [&](const Component& c) {
      const double aspect = (frameSize.width * c.rect.width) / (frameSize.height * c.rect.height);
      return c.rect.height > 0 && area(c.rect) >= configuration.panelMinimumAreaFraction &&
             configuration.panelAspectRange.contains(aspect) && c.fill >= configuration.minimumFillFraction;
    });
    panelSamples += panel;
    std::vector<cv::Rect2d> candidates;
    for (const auto& c : found)
      if (isCandidate(c.rect, c.fill, frameSize)) candidates.push_back(c.rect);
    if (i < static_cast<std::int64_t>(rectangles.size()))
      for (const auto& r : rectangles[i])
        if (isCandidate(r, 1.0, frameSize)) candidates.push_back(r);
    for (const auto& c : candidates) {
      if (panel && area(c) >= configuration.windowCandidateShare * trimmedArea) continue;
      add(c, i, places, configuration.stableIoU);
    }
  }
  std::vector<std::int64_t> stable;
  for (std::int64_t p = 0; p < static_cast<std::int64_t>(places.size()); ++p)
    if (static_cast<std::int64_t>(places[p].samples.size()) >= configuration.minimumStableSamples) stable.push_back(p);
  std::stable_sort(stable.begin(), stable.end(),
                   [&](std::int64_t a, std::int64_t b) { return places[a].samples.size() > places[b].samples.size(); });

  if (stable.empty()) {
    if (const auto together = changedTogetherArea(maps); together && isCandidate(*together, 1.0, frameSize))
      return {Run{0, n - 1, trimmingLetterbox(grownToPage(*together, maps), maps), false, std::nullopt}};
    if (n > 2 * panelSamples && isCandidate(unit, 1.0, frameSize))
      return {Run{0, n - 1, trimmingChrome(trimmingWindowLetterbox(maps), maps), true, std::nullopt}};
    return {};
  }
  if (trace)
    for (const auto p : stable)
      trace(fmt::format("locator place {}: {} samples, {}", p, places[p].samples.size(), describe(places[p].mean())));

  const auto window = static_cast<std::int64_t>(places.size());
  std::vector<std::int64_t> owner(static_cast<std::size_t>(n), -1);
  for (const auto p : stable)
    for (const auto s : places[p].samples)
      if (owner[s] < 0) owner[s] = p;
  std::map<std::int64_t, std::int64_t> lastMet;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto p = owner[i];
    if (p < 0) continue;
    if (const auto it = lastMet.find(p); it != lastMet.end()) {
      const auto j = it->second;
      if (i - j >= 2 && i - j <= configuration.runGapSamples &&
          std::all_of(owner.begin() + j + 1, owner.begin() + i, [](std::int64_t o) { return o < 0; }))
        std::fill(owner.begin() + j + 1, owner.begin() + i, p);
    }
    lastMet[p] = i;
  }
  for (auto& o : owner)
    if (o < 0) o = window;

  struct Stretch {
    std::int64_t first, last, owner;
  };
  std::vector<Stretch> stretches;
  for (std::int64_t i = 0; i < n; ++i) {
    if (stretches.empty() || stretches.back().owner != owner[i])
      stretches.push_back({i, i, owner[i]});
    else
      stretches.back().last = i;
  }
  if (trace) {
    std::string line = "locator owners:";
    for (const auto& s : stretches) {
      const std::int64_t ms = s.first * 2000;
      line += fmt::format(" {:02d}:{:02d}+{}={}", ms / 60000, (ms / 1000) % 60, s.last - s.first + 1, s.owner);
    }
    trace(line);
  }
  std::vector<std::int64_t> windowSamples;
  for (std::int64_t i = 0; i < n; ++i)
    if (owner[i] == window) windowSamples.push_back(i);
  const auto foundStage = stage(maps, windowSamples, trimmedFrame, frameSize);
  if (trace && foundStage)
    trace(fmt::format("locator stage {} from {} window samples", describe(*foundStage), windowSamples.size()));

  std::vector<Run> out;
  for (const auto& s : stretches) {
    if (s.last - s.first + 1 < configuration.minimumStableSamples) continue;
    const std::vector<GreyMap> stretchMaps(maps.begin() + s.first, maps.begin() + s.last + 1);
    const bool isWindow = s.owner == window;
    const auto runArea = isWindow ? trimmingChrome(trimmingWindowLetterbox(stretchMaps), stretchMaps)
                                  : trimmingLetterbox(places[s.owner].mean(), stretchMaps);
    if (!isCandidate(runArea, 1.0, frameSize)) continue;
    std::optional<cv::Rect2d> runStageFound;
    if (foundStage) runStageFound = runStage(*foundStage, runArea, isWindow);
    out.push_back({s.first, s.last, runArea, isWindow, runStageFound});
  }
  return out;
}

std::optional<cv::Rect2d> SharedContentLocator::locate(const std::vector<GreyMap>& maps,
                                                       const std::vector<std::vector<cv::Rect2d>>& rectangles,
                                                       cv::Size2d frameSize) const {
  std::optional<Run> best;
  for (const auto& run : runs(maps, rectangles, frameSize))
    if (!best || run.sampleCount() > best->sampleCount()) best = run;
  if (!best) return std::nullopt;
  return best->area;
}

}  // namespace murmory::ai
