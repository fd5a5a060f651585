#pragma once
// Decides whether a sampled frame differs enough from the last kept one to be worth reading again:
// a tiny grey thumbnail cut into blocks, a frame kept when enough blocks moved; and, where asked, a
// frame whose text changed (new words on the same background move too few block means), measured
// on the strong edges of a larger grey picture. One owner, one thread at a time; a new video gets a
// new filter.
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace murmory::ai {

struct DedupeDecision {
  bool keep = false;
  // Share of blocks that changed, 0 to 1; exactly 1 when there was nothing to compare with.
  double changedFraction = 0;
  bool operator==(const DedupeDecision&) const = default;
};

struct NearDuplicateFilterSettings {
  int thumbnailWidth = 64;
  int thumbnailHeight = 36;
  int blockColumns = 8;
  int blockRows = 6;
  // A block changed when its mean absolute grey difference, as a share of 255, is above this.
  double blockThreshold = 10.0 / 255.0;
  // A frame is kept when at least this share of blocks changed.
  double keepFraction = 0.05;
  // Also keep a frame whose text changed: on a textWidth x textHeight grey picture, a pixel is an
  // edge when it differs from its right neighbour by more than edgeThreshold (of 255); edges of one
  // picture with no edge in the other on the same row within a pixel are new or gone. The text
  // changed when they are at least textChangedShare of the pictures' edges and at least
  // textMinimumPixels in all; or when, in one block of a textBlockColumns x textBlockRows grid, they
  // are at least textBlockMinimumPixels and textBlockChangedShare of that block's edges (one word
  // of a title: a small share of a page of text, most of its own place).
  bool keepsTextChanges = false;
  int textWidth = 320;
  int textHeight = 180;
  double edgeThreshold = 64.0 / 255.0;
  double textChangedShare = 0.1;
  int textMinimumPixels = 60;
  int textBlockColumns = 16;
  int textBlockRows = 9;
  double textBlockChangedShare = 0.3;
  int textBlockMinimumPixels = 14;
};

class NearDuplicateFilter {
 public:
  explicit NearDuplicateFilter(NearDuplicateFilterSettings settings = {});

  // Takes `picture` as the last kept frame without deciding anything (a resumed pass seeds it with
  // the frame it indexed last).
  void seed(const cv::Mat& picture);
  // Keeps the frame when it differs enough from the last kept one (always the first time); a kept
  // frame becomes the reference, a dropped one leaves it.
  DedupeDecision evaluate(const cv::Mat& picture);

  const NearDuplicateFilterSettings& settings() const noexcept { return settings_; }

 private:
  double fractionOfBlocksChanged(const std::vector<std::uint8_t>& current, const std::vector<std::uint8_t>& previous) const;
  // The grey thumbnail of `picture` and its edge map (1 an edge, 0 not, textWidth x textHeight;
  // empty when text changes are not asked for).
  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> measure(const cv::Mat& picture) const;
  bool textChanged(const std::vector<std::uint8_t>& current, const std::vector<std::uint8_t>& previous) const;

  NearDuplicateFilterSettings settings_;
  std::optional<std::vector<std::uint8_t>> lastKeptThumbnail_;
  std::vector<std::uint8_t> lastKeptEdges_;
};

}  // namespace murmory::ai
