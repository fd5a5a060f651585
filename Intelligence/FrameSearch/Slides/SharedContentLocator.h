#pragma once
// Finds where shared content sits in a sampled video: runs of consecutive samples in which one
// area of the frame shows it, from the samples' grey maps and the rectangles a detector found.
// Pure functions of their arguments and the configuration.
#include <opencv2/core/types.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <optional>
#include <vector>

#include "Intelligence/FrameSearch/Slides/SlidePictures.h"
#include "Intelligence/FrameSearch/Slides/SlidesConfiguration.h"

namespace murmory::ai {

using SlidesTrace = std::function<void(const std::string&)>;

class SharedContentLocator {
 public:
  struct Run {
    std::int64_t first = 0;  // sample indices, both included
    std::int64_t last = 0;
    cv::Rect2d area;
    bool isWindow = false;  // no place found: the whole picture less bars and chrome
    std::optional<cv::Rect2d> stage;
    std::int64_t sampleCount() const { return last - first + 1; }
    bool operator==(const Run&) const = default;
  };

  struct Component {
    cv::Rect2d rect;  // snapped to whole cells
    double fill = 0;  // (cells + enclosed cells) / cells of the box
    bool operator==(const Component&) const = default;
  };

  explicit SharedContentLocator(SlidesConfiguration configuration) : configuration(std::move(configuration)) {}

  std::vector<Run> runs(const std::vector<GreyMap>& maps, const std::vector<std::vector<cv::Rect2d>>& rectangles,
                        cv::Size2d frameSize, const SlidesTrace& trace = {}) const;
  std::optional<cv::Rect2d> locate(const std::vector<GreyMap>& maps,
                                   const std::vector<std::vector<cv::Rect2d>>& rectangles, cv::Size2d frameSize) const;

  static std::vector<Component> components(const GreyMap& map, double backgroundDifference);
  static std::int64_t enclosedCells(std::int64_t minX, std::int64_t maxX, std::int64_t minY, std::int64_t maxY,
                                    std::int64_t width, const std::function<bool(std::int64_t)>& isComponent);

  bool isCandidate(const cv::Rect2d& rect, double fill, cv::Size2d frameSize) const;
  // Dark, flat bars cut off the edges of `rect`. Where the line beside a bar is itself mostly as
  // dark (a dark page whose text begins there), the bar's last line is kept: it may hold the tips
  // of that text.
  cv::Rect2d trimmingLetterbox(const cv::Rect2d& rect, const std::vector<GreyMap>& maps) const;
  // The whole picture less the bars a window scaled into the frame gets: as trimmingLetterbox, but
  // bars come in even pairs on opposite sides, so dark lines on one side only, or far more on one
  // side than the other, are a dark page's margins and stay.
  cv::Rect2d trimmingWindowLetterbox(const std::vector<GreyMap>& maps) const;
  cv::Rect2d trimmingChrome(const cv::Rect2d& rect, const std::vector<GreyMap>& maps) const;
  std::optional<cv::Rect2d> changedTogetherArea(const std::vector<GreyMap>& maps) const;
  // `rect` grown out over the page it lies on: while the line of cells beside an edge is, for at
  // least half of it, of the page's own grey in the maps' median, or of one grey of its own (text
  // beside it, a header or a footer every slide carries, leaves most of a line page). Stops where
  // the line is of many greys (a tile, a picture of the meeting app's). `rect` as it came when
  // nothing is grown.
  cv::Rect2d grownToPage(const cv::Rect2d& rect, const std::vector<GreyMap>& maps) const;
  std::optional<cv::Rect2d> stage(const std::vector<GreyMap>& maps, const std::vector<std::int64_t>& samples,
                                  const cv::Rect2d& within, cv::Size2d frameSize) const;
  std::optional<cv::Rect2d> runStage(const cv::Rect2d& stage, const cv::Rect2d& area, bool isWindow) const;

  // "(%.3f,%.3f %.3fx%.3f)": the text form of a rectangle in every trace line.
  static std::string describe(const cv::Rect2d& rect);

  SlidesConfiguration configuration;
};

}  // namespace murmory::ai
