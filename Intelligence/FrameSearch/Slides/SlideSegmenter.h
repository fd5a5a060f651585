#pragma once
// Cuts the samples of one shared-screen run into stable states on a block grid, and groups the read
// states of a recording into slides with their build steps and revisits. Pure functions of their
// arguments and the configuration.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "Intelligence/FrameSearch/Slides/SlidePictures.h"
#include "Intelligence/FrameSearch/Slides/SlideWords.h"
#include "Intelligence/FrameSearch/Slides/SlidesConfiguration.h"

namespace murmory::ai {

using BlockSet = std::unordered_set<std::int64_t>;

struct SlideBlock {
  double mean = 0;    // 0-255
  double spread = 0;  // brightest minus darkest cell
  // Mean grey levels (rounded) of the block cut 3 x 3, row by row: new words in place of old ones
  // keep a block's mean but move these.
  std::array<std::uint8_t, 9> detail{};
  bool operator==(const SlideBlock&) const = default;
};

struct SlideSample {
  std::int64_t sampleMs = 0;
  std::int64_t timeMs = 0;
  GreyMap map;  // already cut to the run's area
  InkMap ink;  // the frame's InkMap cut to the same area; an empty one leaves the cut to the blocks
};

struct SlideState {
  std::int64_t firstSample = 0;
  std::int64_t lastSample = 0;
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::int64_t representativeSample = 0;
  // One sample between two others that differ from it: a slide shown under two sampling steps or
  // a frame caught between two slides, told apart only by the pictures between the samples.
  bool brief = false;
  // Cut from the state before where its ink moved fewer cells than a cut needs and the words read
  // either side showed a word replaced in place: another slide, however alike their pictures.
  bool textCut = false;
  std::int64_t durationMs() const { return endMs > startMs ? endMs - startMs : 0; }
  bool operator==(const SlideState&) const = default;
};

struct SlideStateSegmentation {
  std::vector<SlideState> states;
  BlockSet dynamicBlocks;
  std::int64_t blockCount = 0;
  std::vector<bool> pairChanged;          // more than the cursor's blocks changed, dynamic ones left out
  std::vector<bool> pairChangedAnyBlock;  // the same with every block
};

struct ReadSlideState {
  SlideState state;
  std::uint64_t hash = 0;
  SlideWords::WordSet words;
  std::vector<SlideBlock> blocks;
  std::int64_t run = 0;
  BlockSet ignoredBlocks;
  InkMap ink;  // of the picture read, cut to the run's area; empty when not known
  std::vector<SlideWords::WordSet> lines;  // the words of each text line read; empty when not known
};

struct SegmentedSlide {
  struct Appearance {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    bool operator==(const Appearance&) const = default;
  };
  std::int64_t finalState = 0;
  std::vector<std::int64_t> states;
  std::vector<Appearance> appearances;
  std::uint64_t hash = 0;
  SlideWords::WordSet words;
  bool operator==(const SegmentedSlide&) const = default;
};

class SlideChangeDetecting {
 public:
  virtual ~SlideChangeDetecting() = default;
  // Indices of the blocks that changed from `from` to `to`, ascending.
  virtual std::vector<std::int64_t> changedBlocks(const std::vector<SlideBlock>& from, const std::vector<SlideBlock>& to,
                                                  const BlockSet& ignoring) const = 0;
};

// Both operations leave out the words that every one of `states` carries (`deckWords`, which the
// grouping builds once from the states it groups).
class SlideMatching {
 public:
  virtual ~SlideMatching() = default;
  virtual bool isSamePicture(const ReadSlideState& state, const SegmentedSlide& slide,
                             const std::vector<ReadSlideState>& states,
                             const SlideDeckWords& deckWords) const = 0;
  virtual bool isSameWords(const ReadSlideState& state, const SegmentedSlide& slide,
                           const std::vector<ReadSlideState>& states,
                           const SlideDeckWords& deckWords) const = 0;
  bool isSameSlide(const ReadSlideState& state, const SegmentedSlide& slide, const std::vector<ReadSlideState>& states,
                   const SlideDeckWords& deckWords) const {
    return isSamePicture(state, slide, states, deckWords) || isSameWords(state, slide, states, deckWords);
  }
};

class BlockMeanChangeDetector final : public SlideChangeDetecting {
 public:
  BlockMeanChangeDetector(SlidesConfiguration configuration, bool faintChanges)
      : configuration(std::move(configuration)), faintChanges(faintChanges) {}
  std::vector<std::int64_t> changedBlocks(const std::vector<SlideBlock>& from, const std::vector<SlideBlock>& to,
                                          const BlockSet& ignoring) const override;

  SlidesConfiguration configuration;
  bool faintChanges;
};

class WordsAndPictureMatcher final : public SlideMatching {
 public:
  explicit WordsAndPictureMatcher(SlidesConfiguration configuration) : configuration(std::move(configuration)) {}
  bool isSamePicture(const ReadSlideState& state, const SegmentedSlide& slide, const std::vector<ReadSlideState>& states,
                     const SlideDeckWords& deckWords) const override;
  bool isSameWords(const ReadSlideState& state, const SegmentedSlide& slide, const std::vector<ReadSlideState>& states,
                   const SlideDeckWords& deckWords) const override;
  // The same text, leaving out the words on every state: the smaller set has at least
  // textIdentityMinimumWords words, at least sameSlideWordOverlap of them are in the other set,
  // and the Jaccard index reaches sameSlideMinimumJaccard. The deck decision compares states the
  // same way.
  static bool isSameText(const SlideWords::WordSet& a, const SlideWords::WordSet& b,
                         const SlidesConfiguration& configuration, const SlideDeckWords& deckWords = {});

  SlidesConfiguration configuration;
};

class SlideSegmenter {
 public:
  explicit SlideSegmenter(SlidesConfiguration configuration,
                          std::shared_ptr<const SlideChangeDetecting> changeDetector = nullptr,
                          std::shared_ptr<const SlideMatching> matcher = nullptr);

  // With `keepBriefStates`, a one-sample state between two others is kept, marked `brief`, for a
  // caller that can time it from the pictures between the samples; without, it is a flicker and
  // left out.
  //
  // `regionPlays`, when given, is asked before a change is taken for a region playing inside the
  // state: it gives the blocks where the pictures right after the given sample keep moving (an
  // empty set when they cannot be read), nullopt where they stand still. A change that lies wholly
  // where the pictures after the sample before keep moving is that region playing on, however few
  // samples the state holds. Without it, or where the pictures cannot be read, the samples alone
  // decide (a quick deck's slides, shown a sample or two each, can move one region of the picture
  // three pairs in a row).
  using RegionCheck = std::function<std::optional<BlockSet>(std::int64_t sample)>;
  SlideStateSegmentation states(const std::vector<SlideSample>& samples, std::int64_t durationMs,
                                bool keepBriefStates = false, const RegionCheck& regionPlays = {}) const;
  // Leaves out the brief states shown under `minimumMs` (frames caught between two slides): the
  // state before takes their time, and joins the state after when both show the same picture.
  void dropFlickers(const std::vector<SlideSample>& samples, SlideStateSegmentation& segmentation,
                    std::int64_t minimumMs) const;
  // The samples j where a state's picture changed quietly: the pair (j-1, j) moved at least
  // revisitInkChangeMinimumCells ink cells outside the dynamic blocks, and fewer than a cut needs,
  // while the pairs either side within the state moved fewer. A word of small type replaced in
  // place moves so few; so does a pointer moved. Only the words read either side tell them apart.
  std::vector<std::int64_t> quietChanges(const std::vector<SlideSample>& samples,
                                         const SlideStateSegmentation& segmentation) const;
  // The blocks holding a cell of two grey maps of the same size whose grey moved by more than
  // blockThreshold: where a video plays, even where its blocks' means and ink hold.
  BlockSet cellsMoved(const GreyMap& from, const GreyMap& to) const;
  // The blocks of the smallest box holding `blocks`, a block wider each way, on a grid of C x R.
  // The smallest box of grid columns and rows holding `blocks` (empty: right < 0).
  struct BlockBox {
    std::int64_t left, right, top, bottom;
  };
  static BlockBox boundsOf(const BlockSet& blocks, std::int64_t C, std::int64_t R);
  static BlockSet boxAround(const BlockSet& blocks, std::int64_t C, std::int64_t R);
  // The area (its units) where the ink of two pictures changed: the blocks holding such cells.
  std::optional<cv::Rect2d> inkChangeArea(const InkMap& from, const InkMap& to, const BlockSet& ignoring) const;
  // The words of the lines over a quiet change, before and after it, show other text: each side
  // holds a word of three characters or more the other lacks, or a line gained or lost such a word.
  static bool textReplaced(const std::vector<SlideWords::WordSet>& before, const std::vector<SlideWords::WordSet>& after);
  // Cuts the state holding `sample` there, the new state starting at `startMs`, marked textCut.
  static void splitAt(SlideStateSegmentation& segmentation, std::int64_t sample, std::int64_t startMs);
  std::vector<SlideBlock> blocks(const GreyMap& map) const;
  std::vector<SegmentedSlide> slides(const std::vector<ReadSlideState>& states, const BlockSet& dynamicBlocks) const;
  bool isBuildStep(const ReadSlideState& state, const ReadSlideState& previous, const BlockSet& ignoring,
                   const SlideDeckWords& deckWords = {}) const;
  static double background(const std::vector<SlideBlock>& blocks);
  // Per block of the grid, the cells of two ink maps of the same size marked in one and plain in
  // the other; all 0 when either map is missing or the sizes differ.
  std::vector<std::int64_t> inkChanges(const InkMap& from, const InkMap& to) const;
  // Two pictures of the run's area show another state: the blocks of more than a cursor moved, or
  // the text or its layout changed. `moved`, when given, gets every block that moved either way.
  bool changed(const std::vector<SlideBlock>& fromBlocks, const InkMap& fromInk, const std::vector<SlideBlock>& toBlocks,
               const InkMap& toInk, const BlockSet& ignoring, std::vector<std::int64_t>* moved = nullptr) const;
  // The text or its layout changed: at least inkChangeMinimumCells such cells outside `ignoring`.
  bool inkChanged(const InkMap& from, const InkMap& to, const BlockSet& ignoring) const;
  // The number of such cells outside `ignoring`.
  std::int64_t inkCells(const InkMap& from, const InkMap& to, const BlockSet& ignoring) const;
  // No block changed, by the change detector nor in detail: the reading step reads such a state's
  // picture once.
  bool isSamePicture(const std::vector<SlideBlock>& from, const std::vector<SlideBlock>& to,
                     const BlockSet& ignoring) const;

  SlidesConfiguration configuration;
  std::shared_ptr<const SlideChangeDetecting> changeDetector;
  std::shared_ptr<const SlideMatching> matcher;
};

}  // namespace murmory::ai
