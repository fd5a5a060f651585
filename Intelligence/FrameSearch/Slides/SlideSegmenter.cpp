#include "Intelligence/FrameSearch/Slides/SlideSegmenter.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace murmory::ai {
namespace {

std::vector<std::int64_t> changed(const std::vector<SlideBlock>& from, const std::vector<SlideBlock>& to,
                                  const BlockSet& ignoring, double threshold) {
  std::vector<std::int64_t> out;
  const auto n = static_cast<std::int64_t>(std::min(from.size(), to.size()));
  for (std::int64_t i = 0; i < n; ++i) {
    if (ignoring.contains(i)) continue;
    if (std::abs(from[i].mean - to[i].mean) > threshold) out.push_back(i);
  }
  return out;
}

// The blocks whose mean or any ninth's mean moved by more than `threshold`.
std::vector<std::int64_t> changedInDetail(const std::vector<SlideBlock>& from, const std::vector<SlideBlock>& to,
                                          const BlockSet& ignoring, double meanThreshold, double threshold) {
  std::vector<std::int64_t> out;
  const auto n = static_cast<std::int64_t>(std::min(from.size(), to.size()));
  for (std::int64_t i = 0; i < n; ++i) {
    if (ignoring.contains(i)) continue;
    bool moved = std::abs(from[i].mean - to[i].mean) > meanThreshold;
    for (std::size_t k = 0; k < from[i].detail.size() && !moved; ++k)
      moved = std::abs(int{from[i].detail[k]} - int{to[i].detail[k]}) > threshold;
    if (moved) out.push_back(i);
  }
  return out;
}

// At most one letter inserted, dropped or replaced: a misreading of the same word.
bool withinOneEdit(const std::string& a, const std::string& b) {
  if (a.size() > b.size()) return withinOneEdit(b, a);
  if (b.size() - a.size() > 1) return false;
  std::size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  if (i == a.size()) return true;
  if (a.size() == b.size()) return a.compare(i + 1, std::string::npos, b, i + 1, std::string::npos) == 0;
  return a.compare(i, std::string::npos, b, i + 1, std::string::npos) == 0;
}

// Words up to this long that differ by a letter are other words when the ink between them moved.
constexpr std::size_t quietWordMaximumLetters = 5;

// A word of at least four characters that the other text lacks, even misread.
bool hasWordOfItsOwn(const SlideWords::WordSet& a, const SlideWords::WordSet& b, const SlideDeckWords& deckWords) {
  for (const auto& word : a) {
    if (word.size() < 4 || b.contains(word) || deckWords.isOnEveryState(word)) continue;
    if (std::none_of(b.begin(), b.end(), [&](const std::string& other) { return withinOneEdit(word, other); })) return true;
  }
  return false;
}

// Each holds a word the other lacks: two slides alike but for one word of a title ("north" then
// "south") are two slides, whatever their overlap. A word on one side only is a word the reader
// missed or a line a build added.
bool differByAWord(const SlideWords::WordSet& a, const SlideWords::WordSet& b, const SlideDeckWords& deckWords) {
  return hasWordOfItsOwn(a, b, deckWords) && hasWordOfItsOwn(b, a, deckWords);
}

// A line of `before` read again in `after` with a word of at least three characters added (a
// number put after a title): text changed in place, which a build step, adding lines, never does.
bool lineExtended(const std::vector<SlideWords::WordSet>& before, const std::vector<SlideWords::WordSet>& after,
                  const SlideDeckWords& deckWords) {
  for (const auto& b : before) {
    if (b.empty()) continue;
    for (const auto& a : after) {
      if (a.size() <= b.size() || !std::all_of(b.begin(), b.end(), [&](const std::string& w) { return a.contains(w); }))
        continue;
      for (const auto& w : a)
        if (w.size() >= 3 && !b.contains(w) && !deckWords.isOnEveryState(w)) return true;
    }
  }
  return false;
}

// A line of either state read again in the other with such a word more.
bool lineGainedOrLostAWord(const std::vector<SlideWords::WordSet>& a, const std::vector<SlideWords::WordSet>& b,
                           const SlideDeckWords& deckWords) {
  return lineExtended(a, b, deckWords) || lineExtended(b, a, deckWords);
}

}  // namespace

SlideSegmenter::BlockBox SlideSegmenter::boundsOf(const BlockSet& blocks, std::int64_t C, std::int64_t R) {
  BlockBox box{C, -1, R, -1};
  for (const auto b : blocks) {
    box.left = std::min(box.left, b % C);
    box.right = std::max(box.right, b % C);
    box.top = std::min(box.top, b / C);
    box.bottom = std::max(box.bottom, b / C);
  }
  return box;
}

BlockSet SlideSegmenter::boxAround(const BlockSet& blocks, std::int64_t C, std::int64_t R) {
  const auto [left, right, top, bottom] = boundsOf(blocks, C, R);
  BlockSet out;
  for (auto r = std::max<std::int64_t>(0, top - 1); r <= std::min(R - 1, bottom + 1); ++r)
    for (auto c = std::max<std::int64_t>(0, left - 1); c <= std::min(C - 1, right + 1); ++c) out.insert(r * C + c);
  return out;
}

std::vector<std::int64_t> BlockMeanChangeDetector::changedBlocks(const std::vector<SlideBlock>& from,
                                                                 const std::vector<SlideBlock>& to,
                                                                 const BlockSet& ignoring) const {
  auto strong = changed(from, to, ignoring, configuration.blockThreshold * 255.0);
  if (!faintChanges || static_cast<std::int64_t>(strong.size()) > configuration.cursorMaximumBlocks) return strong;
  auto faint = changed(from, to, ignoring, configuration.faintBlockThreshold * 255.0);
  if (static_cast<std::int64_t>(faint.size()) >= configuration.faintChangeMinimumBlocks) return faint;
  // A new slide of short lines on the same background moves the means of one or two blocks only,
  // as a cursor would, but the finer means of more blocks than a cursor covers.
  auto detail = changedInDetail(from, to, ignoring, configuration.blockThreshold * 255.0,
                                configuration.detailThreshold * 255.0);
  if (static_cast<std::int64_t>(detail.size()) > configuration.cursorMaximumBlocks) return detail;
  return strong;
}

bool WordsAndPictureMatcher::isSamePicture(const ReadSlideState& state, const SegmentedSlide& slide,
                                           const std::vector<ReadSlideState>&,
                                           const SlideDeckWords& deckWords) const {
  if (SlideHash::distance(state.hash, slide.hash) > configuration.revisitMaximumHashDistance) return false;
  return deckWords.jaccard(state.words, slide.words) >= configuration.revisitMinimumWordJaccard;
}

bool WordsAndPictureMatcher::isSameText(const SlideWords::WordSet& a, const SlideWords::WordSet& b,
                                        const SlidesConfiguration& configuration,
                                        const SlideDeckWords& deckWords) {
  if (static_cast<std::int64_t>(std::min(deckWords.count(a), deckWords.count(b))) <
      configuration.textIdentityMinimumWords)
    return false;
  if (deckWords.overlap(a, b) < configuration.sameSlideWordOverlap) return false;
  return deckWords.jaccard(a, b) >= configuration.sameSlideMinimumJaccard;
}

bool WordsAndPictureMatcher::isSameWords(const ReadSlideState& state, const SegmentedSlide& slide,
                                         const std::vector<ReadSlideState>& states,
                                         const SlideDeckWords& deckWords) const {
  std::vector<std::int64_t> candidates;
  if (!slide.states.empty()) candidates.push_back(slide.states.front());
  candidates.push_back(slide.finalState);
  for (const auto c : candidates)
    if (isSameText(state.words, states[static_cast<std::size_t>(c)].words, configuration, deckWords)) return true;
  return false;
}

SlideSegmenter::SlideSegmenter(SlidesConfiguration configuration,
                               std::shared_ptr<const SlideChangeDetecting> changeDetector,
                               std::shared_ptr<const SlideMatching> matcher)
    : configuration(std::move(configuration)), changeDetector(std::move(changeDetector)), matcher(std::move(matcher)) {
  if (!this->changeDetector) this->changeDetector = std::make_shared<BlockMeanChangeDetector>(this->configuration, true);
  if (!this->matcher) this->matcher = std::make_shared<WordsAndPictureMatcher>(this->configuration);
}

std::vector<SlideBlock> SlideSegmenter::blocks(const GreyMap& map) const {
  const std::int64_t C = configuration.blockColumns, R = configuration.blockRows;
  const std::int64_t W = map.width, H = map.height;
  std::vector<SlideBlock> out;
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, C * R)));
  for (std::int64_t r = 0; r < R; ++r) {
    const std::int64_t y0 = r * H / R;
    const std::int64_t y1 = std::min(H, std::max(y0 + 1, (r + 1) * H / R));
    for (std::int64_t c = 0; c < C; ++c) {
      const std::int64_t x0 = c * W / C;
      const std::int64_t x1 = std::min(W, std::max(x0 + 1, (c + 1) * W / C));
      double sum = 0;
      std::int64_t count = 0;
      int lo = 255, hi = 0;
      for (std::int64_t y = y0; y < y1; ++y)
        for (std::int64_t x = x0; x < x1; ++x) {
          const int v = map(x, y);
          sum += v;
          ++count;
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
      SlideBlock block;
      if (count != 0) {
        block.mean = sum / static_cast<double>(count);
        block.spread = double(hi - lo);
        // Ninths of a block narrower or shorter than three cells share cells, as small blocks do.
        for (std::int64_t k = 0; k < 9; ++k) {
          const std::int64_t h = y1 - y0, w = x1 - x0;
          const std::int64_t sy0 = y0 + (k / 3) * h / 3, sx0 = x0 + (k % 3) * w / 3;
          const std::int64_t sy1 = std::max(sy0 + 1, y0 + (k / 3 + 1) * h / 3);
          const std::int64_t sx1 = std::max(sx0 + 1, x0 + (k % 3 + 1) * w / 3);
          double part = 0;
          for (std::int64_t y = sy0; y < sy1; ++y)
            for (std::int64_t x = sx0; x < sx1; ++x) part += map(x, y);
          block.detail[static_cast<std::size_t>(k)] =
              static_cast<std::uint8_t>(std::lround(part / static_cast<double>((sy1 - sy0) * (sx1 - sx0))));
        }
      }
      out.push_back(block);
    }
  }
  return out;
}

SlideStateSegmentation SlideSegmenter::states(const std::vector<SlideSample>& samples, std::int64_t durationMs,
                                              bool keepBriefStates, const RegionCheck& regionPlays) const {
  SlideStateSegmentation result;
  result.blockCount = configuration.blockColumns * configuration.blockRows;
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n == 0) return result;

  std::vector<std::vector<SlideBlock>> lists;
  lists.reserve(samples.size());
  for (const auto& sample : samples) lists.push_back(blocks(sample.map));
  const BlockMeanChangeDetector plain(configuration, false);
  const auto cursor = configuration.cursorMaximumBlocks;
  auto over = [cursor](const std::vector<std::int64_t>& blocks) {
    return static_cast<std::int64_t>(blocks.size()) > cursor;
  };

  std::vector<std::int64_t> counter(static_cast<std::size_t>(std::max<std::int64_t>(0, result.blockCount)), 0);
  for (std::int64_t i = 0; i + 1 < n; ++i) {
    const auto c = plain.changedBlocks(lists[i], lists[i + 1], {});
    for (const auto b : c)
      if (b < static_cast<std::int64_t>(counter.size())) ++counter[b];
    result.pairChangedAnyBlock.push_back(over(c));
  }
  if (result.blockCount != 0 && n > configuration.minimumPairsForDynamicMask) {
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(counter.size()); ++b)
      if (static_cast<double>(counter[b]) / static_cast<double>(n - 1) >= configuration.dynamicBlockChangeRate)
        result.dynamicBlocks.insert(b);
  }
  for (std::int64_t i = 0; i + 1 < n; ++i)
    result.pairChanged.push_back(over(plain.changedBlocks(lists[i], lists[i + 1], result.dynamicBlocks)));

  auto pairChanges = [&](std::int64_t a, std::int64_t b, const BlockSet& ignoring, std::vector<std::int64_t>* moved) {
    return changed(lists[a], samples[a].ink, lists[b], samples[b].ink, ignoring, moved);
  };
  struct Span {
    std::int64_t first, last;
  };
  std::vector<Span> spans{{0, 0}};
  // Blocks of the current span where a region plays (a video in the slide).
  BlockSet playing = result.dynamicBlocks;
  const auto regionLimit = static_cast<std::int64_t>(configuration.movingRegionMaximumShare * static_cast<double>(result.blockCount));
  for (std::int64_t i = 1; i < n; ++i) {
    std::vector<std::int64_t> moved;
    if (!pairChanges(spans.back().last, i, playing, &moved)) {
      spans.back().last = i;
      continue;
    }
    // Where the pictures right after the sample before are read, they tell: a change that lies
    // wholly where they keep moving, while the rest stands still, is a region playing on (a slide
    // with a video, however few samples it holds); none where they stand still.
    bool region = false;
    std::optional<BlockSet> moving;
    if (regionPlays && !moved.empty()) moving = regionPlays(spans.back().last);
    if (moving && !moving->empty()) {
      auto grown = boxAround(*moving, configuration.blockColumns, configuration.blockRows);
      grown.insert(playing.begin(), playing.end());
      region = static_cast<std::int64_t>(grown.size() - playing.size()) <= regionLimit &&
               !pairChanges(spans.back().last, i, grown, nullptr);
      if (region) playing = std::move(grown);
    } else if ((!regionPlays || moving) && !moved.empty() && i + 2 < n) {
      // Else the samples alone: a change that, with the next pair's, stays inside a box of at most
      // movingRegionMaximumShare of the picture (a block wider each way) while the rest stands
      // still, followed by a pair that changes again. (A new slide that starts a video changes its
      // title too, far from the video; a frame caught between two slides is followed by one that
      // stands still.)
      std::vector<std::int64_t> next, after;
      // Changed, not merely moved: the blocks a pair moves include the few cells that compression
      // stirs on a still slide, so a quick deck's next slide would read as a region playing on.
      const bool nextChanged = pairChanges(i, i + 1, playing, &next);
      const bool afterChanged = pairChanges(i + 1, i + 2, playing, &after);
      if (nextChanged && afterChanged && !next.empty() && !after.empty()) {
        BlockSet both(moved.begin(), moved.end());
        both.insert(next.begin(), next.end());
        auto grown = boxAround(both, configuration.blockColumns, configuration.blockRows);
        grown.insert(playing.begin(), playing.end());
        region = static_cast<std::int64_t>(grown.size() - playing.size()) <= regionLimit;
        if (region) playing = std::move(grown);
      }
    }
    if (region) {
      spans.back().last = i;
    } else {
      spans.push_back({i, i});
      playing = result.dynamicBlocks;
    }
  }
  auto isBrief = [&](std::size_t k) { return k != 0 && k + 1 != spans.size() && spans[k].first == spans[k].last; };
  std::vector<Span> kept;
  std::vector<bool> brief;
  for (std::size_t k = 0; k < spans.size(); ++k)
    if (keepBriefStates || !isBrief(k)) {
      kept.push_back(spans[k]);
      brief.push_back(isBrief(k));
    }
  std::vector<Span> merged;
  std::vector<bool> mergedBrief;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const auto& span = kept[k];
    if (!merged.empty() && !pairChanges(merged.back().last, span.first, result.dynamicBlocks, nullptr)) {
      merged.back().last = span.last;
      mergedBrief.back() = false;
    } else {
      merged.push_back(span);
      mergedBrief.push_back(brief[k]);
    }
  }
  for (std::size_t k = 0; k < merged.size(); ++k) {
    SlideState state;
    state.firstSample = merged[k].first;
    state.lastSample = merged[k].last;
    state.startMs = samples[merged[k].first].timeMs;
    state.endMs = k + 1 < merged.size() ? samples[merged[k + 1].first].timeMs
                                        : std::max(samples[merged[k].last].timeMs, durationMs);
    state.representativeSample = state.lastSample;
    state.brief = mergedBrief[k];
    result.states.push_back(state);
  }
  return result;
}

void SlideSegmenter::dropFlickers(const std::vector<SlideSample>& samples, SlideStateSegmentation& segmentation,
                                  std::int64_t minimumMs) const {
  auto& states = segmentation.states;
  std::vector<SlideState> out;
  for (std::size_t k = 0; k < states.size(); ++k) {
    const auto& s = states[k];
    if (s.brief && s.durationMs() < minimumMs && !out.empty() && k + 1 < states.size()) {
      const auto& next = states[k + 1];
      auto& before = out.back();
      const auto& a = samples[static_cast<std::size_t>(before.lastSample)];
      const auto& b = samples[static_cast<std::size_t>(next.firstSample)];
      if (!changed(blocks(a.map), a.ink, blocks(b.map), b.ink, segmentation.dynamicBlocks)) {
        before.lastSample = next.lastSample;
        before.endMs = next.endMs;
        before.representativeSample = next.representativeSample;
        ++k;
      } else {
        before.lastSample = s.lastSample;
        before.endMs = next.startMs;
      }
      continue;
    }
    out.push_back(s);
  }
  states = std::move(out);
}

bool SlideSegmenter::changed(const std::vector<SlideBlock>& fromBlocks, const InkMap& fromInk,
                             const std::vector<SlideBlock>& toBlocks, const InkMap& toInk, const BlockSet& ignoring,
                             std::vector<std::int64_t>* moved) const {
  // More than a cursor's blocks moved their means, or the text and its layout changed: strokes of
  // new words on the same template move few block means.
  const auto blocksMoved = changeDetector->changedBlocks(fromBlocks, toBlocks, ignoring);
  const auto ink = inkChanges(fromInk, toInk);
  std::int64_t inkCells = 0;
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(ink.size()); ++k)
    if (!ignoring.contains(k)) inkCells += ink[k];
  if (moved) {
    std::set<std::int64_t> all(blocksMoved.begin(), blocksMoved.end());
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(ink.size()); ++k)
      if (ink[k] > 0 && !ignoring.contains(k)) all.insert(k);
    moved->assign(all.begin(), all.end());
  }
  return static_cast<std::int64_t>(blocksMoved.size()) > configuration.cursorMaximumBlocks ||
         inkCells >= configuration.inkChangeMinimumCells;
}

std::vector<std::int64_t> SlideSegmenter::quietChanges(const std::vector<SlideSample>& samples,
                                                     const SlideStateSegmentation& segmentation) const {
  std::vector<std::int64_t> out;
  const auto quiet = configuration.revisitInkChangeMinimumCells;
  auto cells = [&](std::int64_t a, std::int64_t b) {
    return inkCells(samples[static_cast<std::size_t>(a)].ink, samples[static_cast<std::size_t>(b)].ink,
                    segmentation.dynamicBlocks);
  };
  for (const auto& s : segmentation.states)
    for (auto j = s.firstSample + 1; j <= s.lastSample && j < static_cast<std::int64_t>(samples.size()); ++j) {
      const auto moved = cells(j - 1, j);
      if (moved < quiet || moved >= configuration.inkChangeMinimumCells) continue;
      // A step from one still picture to another, not a region that keeps moving.
      if (j - 1 > s.firstSample && cells(j - 2, j - 1) >= quiet) continue;
      if (j < s.lastSample && cells(j, j + 1) >= quiet) continue;
      out.push_back(j);
    }
  return out;
}

BlockSet SlideSegmenter::cellsMoved(const GreyMap& from, const GreyMap& to) const {
  BlockSet out;
  if (from.width != to.width || from.height != to.height || from.cells.size() != to.cells.size()) return out;
  const std::int64_t C = configuration.blockColumns, R = configuration.blockRows;
  const int threshold = greyLevel(configuration.blockThreshold);
  for (std::int64_t y = 0; y < from.height; ++y)
    for (std::int64_t x = 0; x < from.width; ++x)
      if (std::abs(int{from(x, y)} - int{to(x, y)}) > threshold) out.insert((y * R / from.height) * C + x * C / from.width);
  return out;
}

std::optional<cv::Rect2d> SlideSegmenter::inkChangeArea(const InkMap& from, const InkMap& to,
                                                        const BlockSet& ignoring) const {
  const std::int64_t C = configuration.blockColumns, R = configuration.blockRows;
  const auto ink = inkChanges(from, to);
  std::int64_t left = C, right = -1, top = R, bottom = -1;
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(ink.size()); ++k) {
    if (ink[static_cast<std::size_t>(k)] == 0 || ignoring.contains(k)) continue;
    left = std::min(left, k % C);
    right = std::max(right, k % C);
    top = std::min(top, k / C);
    bottom = std::max(bottom, k / C);
  }
  if (right < 0) return std::nullopt;
  return cv::Rect2d(static_cast<double>(left) / static_cast<double>(C), static_cast<double>(top) / static_cast<double>(R),
                    static_cast<double>(right + 1 - left) / static_cast<double>(C),
                    static_cast<double>(bottom + 1 - top) / static_cast<double>(R));
}

bool SlideSegmenter::textReplaced(const std::vector<SlideWords::WordSet>& before,
                                  const std::vector<SlideWords::WordSet>& after) {
  SlideWords::WordSet a, b;
  for (const auto& line : before) a.insert(line.begin(), line.end());
  for (const auto& line : after) b.insert(line.begin(), line.end());
  // The ink says the picture changed, so a short word a letter apart is a word replaced ("east"
  // then "west", "4101" then "4106"); a long one a letter apart is the same word misread where a
  // pointer covers it ("integratiom").
  auto ownWord = [](const SlideWords::WordSet& x, const SlideWords::WordSet& y) {
    return std::any_of(x.begin(), x.end(), [&](const std::string& w) {
      if (w.size() < 3 || y.contains(w)) return false;
      return w.size() <= quietWordMaximumLetters ||
             std::none_of(y.begin(), y.end(), [&](const std::string& other) { return withinOneEdit(w, other); });
    });
  };
  return (ownWord(a, b) && ownWord(b, a)) || lineGainedOrLostAWord(before, after, {});
}

void SlideSegmenter::splitAt(SlideStateSegmentation& segmentation, std::int64_t sample, std::int64_t startMs) {
  auto& states = segmentation.states;
  for (std::size_t k = 0; k < states.size(); ++k) {
    auto& s = states[k];
    if (sample <= s.firstSample || sample > s.lastSample) continue;
    SlideState after = s;
    after.firstSample = sample;
    after.startMs = s.endMs > s.startMs + 1 ? std::clamp(startMs, s.startMs + 1, s.endMs - 1) : startMs;
    after.brief = false;
    after.textCut = true;
    if (after.representativeSample < sample) after.representativeSample = after.lastSample;
    s.lastSample = sample - 1;
    s.endMs = after.startMs;
    if (s.representativeSample >= sample) s.representativeSample = s.lastSample;
    states.insert(states.begin() + static_cast<std::ptrdiff_t>(k + 1), after);
    return;
  }
}

std::vector<std::int64_t> SlideSegmenter::inkChanges(const InkMap& from, const InkMap& to) const {
  const std::int64_t C = configuration.blockColumns, R = configuration.blockRows;
  std::vector<std::int64_t> out(static_cast<std::size_t>(std::max<std::int64_t>(0, C * R)), 0);
  if (from.width != to.width || from.height != to.height || from.empty() || from.packed.size() != to.packed.size())
    return out;
  for (std::int64_t y = 0; y < from.height; ++y)
    for (std::int64_t x = 0; x < from.width; ++x) {
      const int a = from(x, y), b = to(x, y);
      // Marked against plain only: a cell at the edge of a stroke that compression moves between
      // the two thresholds is the same picture.
      if ((a == 2 && b == 0) || (a == 0 && b == 2)) ++out[static_cast<std::size_t>((y * R / from.height) * C + x * C / from.width)];
    }
  return out;
}

std::int64_t SlideSegmenter::inkCells(const InkMap& from, const InkMap& to, const BlockSet& ignoring) const {
  const auto ink = inkChanges(from, to);
  std::int64_t cells = 0;
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(ink.size()); ++k)
    if (!ignoring.contains(k)) cells += ink[k];
  return cells;
}

bool SlideSegmenter::inkChanged(const InkMap& from, const InkMap& to, const BlockSet& ignoring) const {
  return inkCells(from, to, ignoring) >= configuration.inkChangeMinimumCells;
}

bool SlideSegmenter::isSamePicture(const std::vector<SlideBlock>& from, const std::vector<SlideBlock>& to,
                                   const BlockSet& ignoring) const {
  return changeDetector->changedBlocks(from, to, ignoring).empty() &&
         changedInDetail(from, to, ignoring, configuration.blockThreshold * 255.0,
                         configuration.detailThreshold * 255.0)
             .empty();
}

double SlideSegmenter::background(const std::vector<SlideBlock>& blocks) {
  if (blocks.empty()) return 0;
  std::vector<double> means;
  means.reserve(blocks.size());
  for (const auto& b : blocks) means.push_back(b.mean);
  std::nth_element(means.begin(), means.begin() + static_cast<std::ptrdiff_t>(means.size() / 2), means.end());
  return means[means.size() / 2];
}

bool SlideSegmenter::isBuildStep(const ReadSlideState& state, const ReadSlideState& previous,
                                 const BlockSet& ignoring, const SlideDeckWords& deckWords) const {
  if (state.run != previous.run || state.blocks.size() != previous.blocks.size() || previous.blocks.empty())
    return false;
  const double bg = background(previous.blocks);
  const double content = configuration.contentDifference * 255.0;
  const double kept = configuration.blockThreshold * 255.0;
  std::int64_t contentBlocks = 0, keptBlocks = 0;
  for (std::int64_t b = 0; b < static_cast<std::int64_t>(previous.blocks.size()); ++b) {
    if (ignoring.contains(b) || previous.ignoredBlocks.contains(b)) continue;
    const auto& p = previous.blocks[b];
    if (!(p.spread > content || std::abs(p.mean - bg) > content)) continue;
    ++contentBlocks;
    if (std::abs(p.mean - state.blocks[b].mean) <= kept) ++keptBlocks;
  }
  if (contentBlocks == 0) return false;
  if (static_cast<double>(keptBlocks) / static_cast<double>(contentBlocks) < configuration.buildKeptContentShare)
    return false;
  return deckWords.keptShare(previous.words, state.words) >= configuration.buildKeptWordShare;
}

std::vector<SegmentedSlide> SlideSegmenter::slides(const std::vector<ReadSlideState>& states,
                                                   const BlockSet& dynamicBlocks) const {
  std::vector<SegmentedSlide> result;
  if (states.empty()) return result;
  // Words that every state carries (a deck's header, footer, company line) say nothing about which
  // slide a state shows.
  std::vector<const SlideWords::WordSet*> wordSets;
  for (const auto& s : states) wordSets.push_back(&s.words);
  const SlideDeckWords deckWords(wordSets);
  auto join = [&](SegmentedSlide& slide, std::int64_t i, bool newAppearance) {
    const auto& s = states[i];
    slide.states.push_back(i);
    if (newAppearance)
      slide.appearances.push_back({s.state.startMs, s.state.endMs});
    else
      slide.appearances.back().endMs = s.state.endMs;
    if (s.state.durationMs() > states[slide.finalState].state.durationMs()) {
      slide.finalState = i;
      slide.hash = s.hash;
      slide.words = s.words;
    }
  };
  auto start = [&](std::int64_t i) {
    const auto& s = states[i];
    result.push_back({i, {i}, {{s.state.startMs, s.state.endMs}}, s.hash, s.words});
  };
  start(0);
  std::size_t current = 0;
  for (std::int64_t i = 1; i < static_cast<std::int64_t>(states.size()); ++i) {
    const auto& s = states[i];
    auto& slide = result[current];
    // The state cut after the current slide's own that reads as it but for a word in place of
    // another (a title's "north" then "south") shows another slide, however many words of a long
    // body both keep: a build only adds. An earlier slide shown again may still be read with a
    // word misread.
    const auto& shown = states[slide.finalState];
    const bool wordReplaced = (s.state.textCut && slide.states.back() == i - 1) ||
                              differByAWord(s.words, shown.words, deckWords) ||
                              (lineGainedOrLostAWord(shown.lines, s.lines, deckWords) &&
                               inkChanged(shown.ink, s.ink, dynamicBlocks));
    if (!wordReplaced && matcher->isSamePicture(s, slide, states, deckWords)) {
      join(slide, i, false);
    } else if (!wordReplaced && isBuildStep(s, states[slide.finalState], dynamicBlocks, deckWords)) {
      slide.states.push_back(i);
      slide.finalState = i;
      slide.hash = s.hash;
      slide.words = s.words;
      slide.appearances.back().endMs = s.state.endMs;
    } else if (!wordReplaced && matcher->isSameWords(s, slide, states, deckWords)) {
      join(slide, i, false);
    } else {
      std::optional<std::size_t> best;
      double bestJaccard = -1;
      for (std::size_t k = 0; k < result.size(); ++k) {
        if (k == current) continue;
        if (!matcher->isSameSlide(s, result[k], states, deckWords)) continue;
        // A word in place of another where the strokes of the text moved too is another slide of
        // the same body ("west" then "central"), not that slide shown again with a word misread.
        const auto& earlier = states[result[k].finalState];
        // Small type moves few cells of the ink map: fewer than a cut needs, more than the same
        // picture read twice moves.
        // So is a slide whose title line holds a number more or less than the earlier one's.
        const bool textChanged =
            differByAWord(s.words, earlier.words, deckWords) || lineGainedOrLostAWord(earlier.lines, s.lines, deckWords);
        if (earlier.run == s.run && textChanged &&
            inkCells(earlier.ink, s.ink, dynamicBlocks) >= configuration.revisitInkChangeMinimumCells)
          continue;
        const double j = deckWords.jaccard(result[k].words, s.words);
        if (j > bestJaccard) {
          bestJaccard = j;
          best = k;
        }
      }
      if (best) {
        join(result[*best], i, true);
        current = *best;
      } else {
        start(i);
        current = result.size() - 1;
      }
    }
  }
  return result;
}

}  // namespace murmory::ai
