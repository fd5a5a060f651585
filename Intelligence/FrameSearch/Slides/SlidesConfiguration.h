#pragma once
// Every tuning value of slide extraction in one record. Components keep their own copy, taken when
// they are built. Grey thresholds are fractions of the 0-255 scale (see greyLevel).
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Intelligence/RAG/RetryRoutine.h"

namespace murmory::ai {

struct SlidesConfiguration {
  struct ClosedRange {
    double lower = 0;
    double upper = 0;
    bool contains(double value) const { return value >= lower && value <= upper; }
    bool operator==(const ClosedRange&) const = default;
  };

  // Sampling
  double sampleInterval = 2.0;
  double keyframeTolerance = 1.0;
  std::int64_t decodeMaxDimension = 1920;
  std::int64_t mapWidth = 96;
  std::int64_t mapHeight = 54;
  // The ink map of each sample (InkMap): what a viewer sees change, the text and its layout.
  std::int64_t inkMapWidth = 160;
  std::int64_t inkMapHeight = 90;
  // Shared-content locator and rectangles
  double backgroundDifference = 24.0 / 255.0;
  double minimumAreaFraction = 0.25;
  double minimumAspectRatio = 1.25;
  double maximumAspectRatio = 2.25;
  double pageMaximumAspectRatio = 1.85;
  double windowCandidateShare = 0.8;
  std::int64_t runGapSamples = 15;
  double minimumFillFraction = 0.6;
  double stableIoU = 0.9;
  std::int64_t minimumStableSamples = 3;
  std::int64_t rectangleDetectionEverySamples = 5;
  std::int64_t rectangleMaximumObservations = 8;
  double rectangleQuadratureTolerance = 5.0;
  double panelMinimumAreaFraction = 0.03;
  ClosedRange panelAspectRange{0.3, 3.0};
  double changeEventCellShare = 0.01;
  double pageMinimumAreaFraction = 0.2;
  double pageReplacesAreaFraction = 0.5;
  double pageInsidePageShare = 0.8;
  double pagedRunShare = 0.5;
  double pageCoveredWordShare = 0.8;
  double chromeMovingCellShare = 0.05;
  double chromeMovingSampleShare = 0.1;
  std::int64_t chromeMinimumPictures = 3;
  double chromeContentShare = 0.05;
  double chromeMaximumShare = 0.15;
  std::int64_t chromeEdgeSamples = 8;
  double stageActiveShare = 0.15;
  std::int64_t stageMinimumChanges = 2;
  std::int64_t stageGapCells = 3;
  double stageGrowShare = 0.5;
  double stageMaximumWindowShare = 0.95;
  double stageContainsTolerance = 0.02;
  double stagePlaceMinimumShare = 0.4;
  double letterboxMaximumLuma = 40.0 / 255.0;
  double letterboxTolerance = 8.0 / 255.0;
  // Segmenter
  std::int64_t blockColumns = 16;
  std::int64_t blockRows = 9;
  double blockThreshold = 10.0 / 255.0;
  std::int64_t cursorMaximumBlocks = 2;
  double faintBlockThreshold = 3.0 / 255.0;
  std::int64_t faintChangeMinimumBlocks = 12;
  // A block whose ninths' means moved by more than this has changed in detail (words replaced in
  // place); a change in detail of more than cursorMaximumBlocks blocks is a change.
  double detailThreshold = 48.0 / 255.0;
  // Samples whose ink maps differ in at least this many cells (marked in one, plain in the other,
  // dynamic blocks left out) show other text: a changed word of a title, a new slide of the same
  // template, whose strokes move too few block means.
  std::int64_t inkChangeMinimumCells = 12;
  // A title word replaced in small type moves fewer cells than a cut needs; the same picture read
  // twice moves none or one. An earlier slide whose words differ by a word is not shown again
  // when at least this many cells moved.
  std::int64_t revisitInkChangeMinimumCells = 3;
  // A change within at most this share of the blocks that goes on in the next pair over the same
  // blocks is a region playing inside the slide (a video), not a new slide: those blocks are left
  // out for the rest of the state.
  double movingRegionMaximumShare = 0.5;
  double dynamicBlockChangeRate = 0.5;
  std::int64_t minimumPairsForDynamicMask = 6;
  // A cut found between two samples is dated by reading the pictures between them, halving the
  // span until it is at most this long (seconds).
  double cutDatingResolution = 0.25;
  std::int64_t minimumStateSamples = 2;
  double minimumStateDwell = 5.0;
  // A state of a deck's run is timed from the pictures around its cuts, not from the sampling
  // grid: it is read, however few samples it holds, when shown at least this long (seconds). A
  // slide shown 3 s is a slide; a frame caught between two slides lasts a frame or two.
  double minimumDatedStateDwell = 2.5;
  double transitionTolerance = 12.0 / 255.0;  // carried, read by no stage
  double transitionBlockShare = 0.9;          // carried, read by no stage
  double contentDifference = 24.0 / 255.0;
  double buildKeptContentShare = 0.9;
  double buildKeptWordShare = 0.9;
  std::int64_t revisitMaximumHashDistance = 6;
  double revisitMinimumWordJaccard = 0.8;
  std::int64_t minimumWordLength = 2;
  std::int64_t textIdentityMinimumWords = 4;
  double sameSlideWordOverlap = 0.8;
  double sameSlideMinimumJaccard = 0.5;
  // Classifier
  double minimumMedianDwell = 4.0;
  double videoChangeShare = 0.6;
  double videoDynamicBlockShare = 0.5;
  double scrollChangeShare = 0.3;
  std::int64_t scrollMaximumShiftRows = 8;
  double scrollExplainedShare = 0.35;
  std::int64_t minimumSlideLines = 1;
  std::int64_t maximumSlideLines = 40;
  std::int64_t maximumTitledSlideLines = 60;
  double displayTitleRatio = 3.0;
  double minimumMedianLineHeight = 0.018;
  double minimumTextCoverage = 0.04;
  // Two lines or more whose median height is at least this share of the picture are a slide
  // whatever they cover (a title and a line of large type).
  double fewLinesMinimumLineHeight = 0.036;
  // So are a title over at most this many lines in all whose median height is at least
  // sparseTextLineHeight (a title and two short bullets).
  std::int64_t titledFewLinesMaximum = 5;
  // A line wholly within this share of the page's top or bottom edge, at most this ratio of the
  // tallest line's height, is a running header or footer, left out of the slide's measures. So is
  // one at most runningLineBodyRatio of the median line between the edges: a small title over a
  // few lines stands little taller than the deck's small print.
  double runningLineBandShare = 0.12;
  double runningLineHeightRatio = 0.5;
  double runningLineBodyRatio = 0.75;
  std::int64_t minimumTitleLetters = 3;
  double titleTopShare = 0.3;
  double titleHeightRatio = 1.2;
  double codeLineShare = 0.3;
  double dwellWeight = 0.35;
  double stillWeight = 0.15;
  double noScrollWeight = 0.15;
  double layoutWeight = 0.2;
  double titleWeight = 0.1;
  double keywordWeight = 0.15;
  double minimumConfidence = 0.7;
  double sparseTextCoverage = 0.055;
  double sparseTextLineHeight = 0.024;
  double counterSlideMinimumMedianLineHeight = 0.012;
  double slideCounterBottomShare = 0.2;
  // Deck decision
  std::int64_t minimumDistinctSlidesPerStretch = 2;
  std::int64_t chainGapSamples = 5;
  double deckShapeTolerance = 0.03;
  std::int64_t minimumUntitledEpisodeStates = 2;
  std::int64_t maximumStates = 400;
  // Text recognition
  std::vector<std::string> ocrLanguages{"en-US"};
  bool ocrUsesLanguageCorrection = true;
  double ocrTimeout = 30.0;
  RetryPolicy ocrRetry{3, 2.0, 10.0};
  // Pictures and results
  double pictureMinimumSizeShare = 0.5;
  double imageQuality = 0.8;  // compression quality of stored slide and screen pictures, 0 to 1
  std::int64_t pipelineVersion = 10;

  // The sampling step in whole milliseconds.
  std::int64_t sampleIntervalMs() const { return std::llround(sampleInterval * 1000.0); }

  static const SlidesConfiguration standard;
};

inline const SlidesConfiguration SlidesConfiguration::standard{};

// A grey threshold as a whole grey level: the fraction of 255, rounded half away from zero
// (24/255 gives 24). Stages count a difference only when it is strictly greater.
inline int greyLevel(double fraction) { return static_cast<int>(std::lround(fraction * 255.0)); }

}  // namespace murmory::ai
