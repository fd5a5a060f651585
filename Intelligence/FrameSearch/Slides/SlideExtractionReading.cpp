// The pure steps of an extraction: text lines inside a page, episodes of a run, distinct slides,
// parts of slides and the picture that stands for a slide.
#include <asio.hpp>

#include <algorithm>

#include "Intelligence/FrameSearch/Slides/SlideExtractionJob.h"
#include "Intelligence/FrameSearch/Slides/SlideExtractionSteps.h"
#include "Platform/Concurrency.h"

namespace murmory::ai {

namespace slides {

asio::awaitable<void> throwIfCancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) platform::throwCancelled();
}

bool isCancellation(std::exception_ptr error) { return platform::isCancellation(error); }

}  // namespace slides

namespace {

double area(const cv::Rect2d& r) { return r.width * r.height; }

// `outer` grown by `margin` on every side contains `inner` (edges may touch).
bool containsWithin(const cv::Rect2d& outer, const cv::Rect2d& inner, double margin) {
  return inner.x >= outer.x - margin && inner.y >= outer.y - margin &&
         inner.x + inner.width <= outer.x + outer.width + margin &&
         inner.y + inner.height <= outer.y + outer.height + margin;
}

}  // namespace

std::vector<RecognizedTextLine> SlideExtractionJob::lines(const std::vector<RecognizedTextLine>& lines,
                                                          const cv::Rect2d& rect) {
  std::vector<RecognizedTextLine> out;
  if (!(rect.width > 0) || !(rect.height > 0)) return out;
  for (const auto& line : lines) {
    const auto& box = line.boundingBox;
    const double cx = box.x + box.width / 2, cy = box.y + box.height / 2;
    if (cx < rect.x || cx >= rect.x + rect.width || cy < rect.y || cy >= rect.y + rect.height) continue;
    RecognizedTextLine inside = line;
    inside.boundingBox = {(box.x - rect.x) / rect.width, (box.y - rect.y) / rect.height, box.width / rect.width,
                          box.height / rect.height};
    out.push_back(std::move(inside));
  }
  return out;
}

std::vector<cv::Rect2d> SlideExtractionJob::pageCandidates(const cv::Mat& picture) const {
  if (picture.cols < 1 || picture.rows < 1) return {};
  std::vector<cv::Rect2d> out;
  for (const auto& r : rectangleDetector->rectangles(picture)) {
    const double aspect = (r.width * picture.cols) / (r.height * picture.rows);
    if (!(area(r) >= configuration.pageMinimumAreaFraction)) continue;
    if (!(aspect >= configuration.minimumAspectRatio && aspect <= configuration.pageMaximumAspectRatio)) continue;
    out.push_back(r);
  }
  return out;
}

std::optional<cv::Rect2d> SlideExtractionJob::page(const std::vector<cv::Rect2d>& candidates,
                                                   const std::vector<RecognizedTextLine>& areaLines,
                                                   const SlideClassifier& classifier) const {
  const bool areaIsSlide = classifier.looksLikeSlide(areaLines);
  std::vector<cv::Rect2d> pages;
  for (const auto& candidate : candidates) {
    if (areaIsSlide && area(candidate) < configuration.pageReplacesAreaFraction) continue;
    if (classifier.looksLikeSlide(lines(areaLines, candidate))) pages.push_back(candidate);
  }
  if (pages.empty()) return std::nullopt;
  std::optional<cv::Rect2d> best;
  double bestMedian = 0;
  for (const auto& p : pages) {
    const double m = SlideClassifier::medianLineHeight(lines(areaLines, p));
    if (!best || m > bestMedian) {
      best = p;
      bestMedian = m;
    }
  }
  return best;
}

std::pair<std::vector<SlideSample>, SlideStateSegmentation> SlideExtractionJob::episode(
    const std::vector<SlideSample>& samples, const SlideStateSegmentation& segmentation, std::int64_t first,
    std::int64_t last) {
  const auto base = segmentation.states[first].firstSample;
  const auto top = segmentation.states[last].lastSample;
  std::vector<SlideSample> cut(samples.begin() + base, samples.begin() + top + 1);
  SlideStateSegmentation s;
  for (std::int64_t k = first; k <= last; ++k) {
    auto state = segmentation.states[k];
    state.firstSample -= base;
    state.lastSample -= base;
    state.representativeSample -= base;
    s.states.push_back(state);
  }
  s.dynamicBlocks = segmentation.dynamicBlocks;
  s.blockCount = segmentation.blockCount;
  s.pairChanged.assign(segmentation.pairChanged.begin() + base, segmentation.pairChanged.begin() + top);
  s.pairChangedAnyBlock.assign(segmentation.pairChangedAnyBlock.begin() + base,
                               segmentation.pairChangedAnyBlock.begin() + top);
  return {std::move(cut), std::move(s)};
}

std::int64_t SlideExtractionJob::distinctSlides(const std::vector<ReadState>& reads,
                                                const SlidesConfiguration& configuration) {
  std::vector<const SlideWords::WordSet*> all;
  for (const auto& r : reads) all.push_back(&r.words);
  const SlideDeckWords deckWords(all);
  std::vector<const ReadState*> groups;
  for (const auto& r : reads) {
    const bool grouped = std::any_of(groups.begin(), groups.end(), [&](const ReadState* g) {
      // Pictures that carry only the deck's header and footer are told apart by the pictures.
      if (deckWords.count(g->words) == 0 && deckWords.count(r.words) == 0)
        return SlideHash::distance(g->mapHash, r.mapHash) <= configuration.revisitMaximumHashDistance;
      return WordsAndPictureMatcher::isSameText(g->words, r.words, configuration, deckWords) ||
             deckWords.jaccard(g->words, r.words) >= configuration.revisitMinimumWordJaccard;
    });
    if (!grouped) groups.push_back(&r);
  }
  return static_cast<std::int64_t>(groups.size());
}

std::vector<SegmentedSlide> SlideExtractionJob::mergingParts(std::vector<SegmentedSlide> slides,
                                                             const std::vector<ReadState>& reads,
                                                             const SlidesConfiguration& configuration,
                                                             const SlidesTrace& trace) {
  // Each slide's word union, kept in step with the slides instead of rebuilt after every merge.
  std::vector<SlideWords::WordSet> unions;
  unions.reserve(slides.size());
  for (const auto& slide : slides) {
    SlideWords::WordSet u;
    for (const auto s : slide.states) u.insert(reads[s].words.begin(), reads[s].words.end());
    unions.push_back(std::move(u));
  }
  auto firstStart = [](const SegmentedSlide& s) { return s.appearances.empty() ? 0 : s.appearances.front().startMs; };
  // The deck's header, footer and company line are on every slide: a slide is a part of another
  // by the words of its own. One whose words are all on every state (parts of one picture alone)
  // is measured by all of them.
  std::vector<const SlideWords::WordSet*> wordSets;
  for (const auto& r : reads) wordSets.push_back(&r.words);
  const SlideDeckWords deckWords(wordSets), allWords;
  auto isPartOf = [&](std::size_t i, std::size_t j) {
    const auto& measure = deckWords.count(unions[i]) == 0 ? allWords : deckWords;
    if (static_cast<std::int64_t>(measure.count(unions[i])) < configuration.textIdentityMinimumWords) return false;
    if (measure.keptShare(unions[i], unions[j]) < configuration.sameSlideWordOverlap) return false;
    if (slides[j].states.empty()) return false;
    return std::all_of(slides[i].states.begin(), slides[i].states.end(), [&](std::int64_t a) {
      const auto& inner = reads[a].crop;
      return std::any_of(slides[j].states.begin(), slides[j].states.end(), [&](std::int64_t b) {
        const auto& outer = reads[b].crop;
        return area(inner) <= configuration.pageInsidePageShare * area(outer) && containsWithin(outer, inner, 0.01);
      });
    });
  };
  std::size_t i = 0;
  while (i < slides.size()) {
    std::optional<std::size_t> into;
    for (std::size_t j = 0; j < slides.size() && !into; ++j)
      if (j != i && isPartOf(i, j)) into = j;
    if (!into) {
      ++i;
      continue;
    }
    auto& target = slides[*into];
    if (trace)
      trace("slide at " + clock(firstStart(slides[i])) + " is a part of the slide at " + clock(firstStart(target)) +
            ": merged");
    target.states.insert(target.states.end(), slides[i].states.begin(), slides[i].states.end());
    target.appearances.insert(target.appearances.end(), slides[i].appearances.begin(), slides[i].appearances.end());
    std::stable_sort(target.appearances.begin(), target.appearances.end(),
                     [](const auto& a, const auto& b) { return a.startMs < b.startMs; });
    unions[*into].insert(unions[i].begin(), unions[i].end());
    slides.erase(slides.begin() + static_cast<std::ptrdiff_t>(i));
    unions.erase(unions.begin() + static_cast<std::ptrdiff_t>(i));
    i = 0;
  }
  std::stable_sort(slides.begin(), slides.end(),
                   [&](const SegmentedSlide& a, const SegmentedSlide& b) { return firstStart(a) < firstStart(b); });
  return slides;
}

std::int64_t SlideExtractionJob::picture(const SegmentedSlide& slide, const std::vector<ReadState>& reads,
                                         double minimumShare) {
  auto pixels = [&](std::int64_t t) { return static_cast<double>(reads[t].width) * static_cast<double>(reads[t].height); };
  double largest = 0;
  for (const auto t : slide.states) largest = std::max(largest, pixels(t));
  if (pixels(slide.finalState) >= minimumShare * largest) return slide.finalState;
  std::optional<std::int64_t> best;
  std::int64_t bestDwell = 0;
  for (const auto t : slide.states) {
    if (pixels(t) < minimumShare * largest) continue;
    const std::int64_t dwell = reads[t].state.endMs - reads[t].state.startMs;
    if (!best) {
      best = t;
      bestDwell = std::max<std::int64_t>(dwell, 0);
    } else if (dwell >= 0 && dwell > bestDwell) {
      best = t;
      bestDwell = dwell;
    }
  }
  return best.value_or(slide.finalState);
}

}  // namespace murmory::ai
