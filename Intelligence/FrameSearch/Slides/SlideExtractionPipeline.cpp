// The extraction pipeline: sampling, runs, reading states, the deck decision, distinct slides and
// the one commit that stores them.
// g++ 12 reports asio's coroutine frame deallocation as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <system_error>

#include "Intelligence/FrameSearch/FrameGeometry.h"
#include "Intelligence/FrameSearch/Slides/SlideExtraction.h"
#include "Intelligence/FrameSearch/Slides/SlideExtractionSteps.h"
#include "Intelligence/RAG/RetryRoutine.h"
#include "Platform/Concurrency.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using ReadState = SlideExtractionJob::ReadState;
using Key = std::pair<std::int64_t, std::int64_t>;  // run, state index

double area(const cv::Rect2d& r) { return r.width * r.height; }

// Tesseract reads texture (a webcam tile, noise, a photo) as short lines of low confidence where
// the recognizer this pipeline was tuned on reads nothing; such lines are not text.
constexpr float minimumLineConfidence = 0.5f;
// ... and the texture it reads with more confidence comes out as lone scraps of a letter or two
// ("Wy", "lj", "7"): a line is text when it holds a word of at least this many letters or digits, or
// more than one word (a slide counter such as "3 / 10").
constexpr std::int64_t minimumLineWordLength = 3;

// A still state without words whose picture fills a good part of the area (this share of its blocks
// holds light and dark) is a slide that is a picture, not a blank or a pause.
constexpr double pictureBlockShare = 0.25;
constexpr double pictureBlockSpread = 40;

bool isText(const RecognizedTextLine& line) {
  if (line.confidence < minimumLineConfidence) return false;
  return SlideWords::words(line.text, 1).size() >= 2 || !SlideWords::words(line.text, minimumLineWordLength).empty();
}

std::string joinedTexts(const std::vector<RecognizedTextLine>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += separator;
    out += lines[i].text;
  }
  return out;
}

// A frame's contribution to the extraction: made on a worker thread, so the picture itself never
// outlives its sample.
struct Sampled {
  GreyMap map;
  InkMap ink;
  std::vector<cv::Rect2d> rectangles;
  std::int64_t sampleMs = 0;
  std::int64_t timeMs = 0;
  cv::Size2d size;
};

// The blocks where the pictures right after `sample` keep moving: each of the pictures 250 and
// 500 ms on changed from the one before it (a video playing in the slide). Empty when they cannot
// be read; nullopt when one of them stands still.
std::optional<BlockSet> movingAfter(FrameSamplingSession& session, const SlideSegmenter& segmenter,
                                    const SlidesConfiguration& configuration, const SlideSample& sample,
                                    const cv::Rect2d& area, std::stop_token stop) {
  struct Picture {
    GreyMap map;
    std::vector<SlideBlock> blocks;
    InkMap ink;
  };
  std::vector<Picture> pictures{{sample.map, segmenter.blocks(sample.map), sample.ink}};
  for (const std::int64_t after : {250, 500}) {
    std::optional<SampledFrame> frame;
    try {
      frame = session.frameOnScreen(sample.timeMs + after, stop);
    } catch (...) {
      if (slides::isCancellation(std::current_exception())) throw;
    }
    if (!frame) return BlockSet{};
    auto map = GreyMap(frame->image, configuration.mapWidth, configuration.mapHeight).region(area);
    auto blocks = segmenter.blocks(map);
    pictures.push_back(
        {std::move(map), std::move(blocks), InkMap(frame->image, configuration.inkMapWidth, configuration.inkMapHeight).region(area)});
  }
  // A video's picture moves all over its region while the block means and ink of most of it hold:
  // where it plays is read from the cells.
  BlockSet moving;
  for (std::size_t p = 1; p < pictures.size(); ++p) {
    const auto& a = pictures[p - 1];
    const auto& b = pictures[p];
    std::vector<std::int64_t> moved;
    if (!segmenter.changed(a.blocks, a.ink, b.blocks, b.ink, {}, &moved)) return std::nullopt;
    moving.insert(moved.begin(), moved.end());
    const auto cells = segmenter.cellsMoved(a.map, b.map);
    moving.insert(cells.begin(), cells.end());
  }
  return moving;
}

// Paints the smallest box of grid blocks holding `blocks` with the median colour of the pixels
// around it, when it covers at most movingRegionMaximumShare of the picture; tells whether it did.
bool paintOver(cv::Mat& picture, const BlockSet& blocks, const SlidesConfiguration& configuration) {
  const auto C = configuration.blockColumns, R = configuration.blockRows;
  const auto [left, right, top, bottom] = SlideSegmenter::boundsOf(blocks, C, R);
  if (right < 0 || picture.empty() || picture.type() != CV_8UC3 ||
      static_cast<double>((right + 1 - left) * (bottom + 1 - top)) >
          configuration.movingRegionMaximumShare * static_cast<double>(C * R))
    return false;
  const int x0 = static_cast<int>(left * picture.cols / C), x1 = static_cast<int>((right + 1) * picture.cols / C);
  const int y0 = static_cast<int>(top * picture.rows / R), y1 = static_cast<int>((bottom + 1) * picture.rows / R);
  std::array<std::vector<std::uint8_t>, 3> around;
  auto take = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= picture.cols || y >= picture.rows) return;
    const auto& p = picture.at<cv::Vec3b>(y, x);
    for (int k = 0; k < 3; ++k) around[static_cast<std::size_t>(k)].push_back(p[k]);
  };
  for (int x = x0 - 1; x <= x1; ++x) {
    take(x, y0 - 1);
    take(x, y1);
  }
  for (int y = y0; y < y1; ++y) {
    take(x0 - 1, y);
    take(x1, y);
  }
  if (around[0].empty()) return false;
  cv::Vec3b fill;
  for (std::size_t k = 0; k < 3; ++k) {
    auto& v = around[k];
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    fill[static_cast<int>(k)] = v[v.size() / 2];
  }
  picture(cv::Rect(x0, y0, x1 - x0, y1 - y0)).setTo(cv::Scalar(fill[0], fill[1], fill[2]));
  return true;
}

// The time the later of two states began to show, to `resolution`: the picture at `before` shows
// the earlier, the one at `after` the later; the span between them is halved, taking as the new
// end the time its picture began to show, until `showsEarlier` has judged it down.
template <class ShowsEarlier>
std::int64_t firstShowing(FrameSamplingSession& session, std::int64_t before, std::int64_t after, std::int64_t resolution,
                          const std::stop_token& stop, ShowsEarlier showsEarlier) {
  while (after - before > resolution) {
    const auto middle = before + (after - before) / 2;
    std::optional<SampledFrame> frame;
    try {
      frame = session.frameOnScreen(middle, stop);
    } catch (...) {
      if (slides::isCancellation(std::current_exception())) throw;
    }
    if (!frame) break;
    if (showsEarlier(*frame))
      before = middle;
    else
      after = std::clamp(frame->timeMs, before + 1, middle);
  }
  return after;
}

}  // namespace

double SlideExtractionJob::Extraction::Stretch::shape(cv::Size2d frameSize) const {
  std::vector<double> shapes;
  for (const auto& r : reads)
    shapes.push_back((frameSize.width * r.crop.width) / std::max(frameSize.height * r.crop.height, 0.000001));
  return SlideClassifier::median(std::move(shapes));
}

asio::awaitable<SlideExtractionOutcome> SlideExtractionJob::extract(std::int64_t recordingId, fs::path videoURL,
                                                                    db::SlideExtractionState state) const {
  Extraction extraction(*this, recordingId, std::move(state));
  auto performing = extraction.perform(std::move(videoURL));
  co_return co_await std::move(performing);
}

asio::awaitable<cv::Mat> SlideExtractionJob::Extraction::picture(std::int64_t atMs, cv::Rect2d area) {
  auto session = this->session;
  // The sample's own picture: asked for again by its sample time, the decoder, now elsewhere in the
  // file, may answer with another picture within the tolerance (on a slide that changed meanwhile,
  // another slide's).
  std::optional<std::int64_t> shownMs;
  const auto sampled = std::lower_bound(times.begin(), times.end(), std::pair<std::int64_t, std::int64_t>{atMs, 0},
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
  if (sampled != times.end() && sampled->first == atMs) shownMs = sampled->second;
  auto take = [session, atMs, shownMs, area](std::stop_token stop) -> std::optional<cv::Mat> {
    // A picture's time is kept rounded to the millisecond: a millisecond on lies within it.
    auto frame = shownMs ? session->frameOnScreen(*shownMs + 1, stop) : std::nullopt;
    if (!frame) frame = session->frame(atMs, stop);
    const auto cropped = FrameGeometry::crop(frame->image, area);
    if (!cropped) return std::nullopt;
    return cropped->clone();
  };
  std::optional<cv::Mat> taken;
  try {
    taken = co_await platform::offload(std::move(take));
  } catch (...) {
    if (slides::isCancellation(std::current_exception())) throw;
    throw SlideExtractionError::unreadableVideo();
  }
  if (!taken) throw SlideExtractionError::unreadableVideo();
  co_return std::move(*taken);
}

asio::awaitable<std::vector<RecognizedTextLine>> SlideExtractionJob::Extraction::readLines(cv::Mat picture) {
  auto recognizer = job.recognizer;
  const auto policy = job.configuration.ocrRetry;
  const auto id = recordingId;
  auto attempt = [recognizer, picture]() -> asio::awaitable<std::vector<RecognizedTextLine>> {
    co_await slides::throwIfCancelled();
    auto read = [recognizer, picture](std::stop_token stop) { return recognizer->recognizeLines(picture, stop); };
    co_return co_await platform::offload(std::move(read));
  };
  auto shouldRetry = [](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const FrameTextRecognitionError&) {
      return true;
    } catch (...) {
      return false;
    }
  };
  auto onRetry = [id, policy](int attemptNumber, std::exception_ptr error, double) {
    SlidesLog::logger().info("Slides: recording {} text read failed (try {} of {}): {}", id, attemptNumber,
                             policy.maxAttempts, platform::pub(SlideExtractionJob::code(error)));
  };
  std::vector<RecognizedTextLine> lines;
  try {
    auto retrying = withRetry(policy, shouldRetry, RetryServerDelay{}, onRetry, attempt);
    lines = co_await std::move(retrying);
  } catch (...) {
    if (slides::isCancellation(std::current_exception())) throw;
    throw SlideExtractionError::unreadableText();
  }
  std::erase_if(lines, [](const RecognizedTextLine& line) { return !isText(line); });
  co_return lines;
}

asio::awaitable<std::string> SlideExtractionJob::Extraction::writePicture(const SlideImageStore& store, cv::Mat picture,
                                                                          std::string baseName, fs::path folder) {
  auto write = [store, picture, baseName, folder] { return store.write(picture, baseName, folder); };
  try {
    co_return co_await platform::offload(std::move(write));
  } catch (...) {
    throw SlideExtractionError::imageWriteFailed();
  }
}

asio::awaitable<void> SlideExtractionJob::Extraction::sample() {
  const auto& configuration = job.configuration;
  const auto step = configuration.sampleIntervalMs();
  const auto sampleTimes = step < 1 ? std::vector<std::int64_t>{} : KeyframeSampler::sampleTimesMs(durationMs, step, -1);
  const auto every = static_cast<std::size_t>(std::max<std::int64_t>(1, configuration.rectangleDetectionEverySamples));
  // Samples are taken a few at a time on a worker thread: a hand-off to the pool and back for each
  // one cost, on a busy machine, about as much as the sample's own work.
  constexpr std::size_t kSamplesPerHandOff = 16;
  std::int64_t failures = 0;
  for (std::size_t first = 0; first < sampleTimes.size(); first += kSamplesPerHandOff) {
    co_await slides::throwIfCancelled();
    const std::vector<std::int64_t> batch(sampleTimes.begin() + static_cast<std::ptrdiff_t>(first),
                                          sampleTimes.begin() + static_cast<std::ptrdiff_t>(
                                                                    std::min(first + kSamplesPerHandOff, sampleTimes.size())));
    auto work = [session = this->session, detector = job.rectangleDetector, batch, taken = maps.size(), every,
                 w = configuration.mapWidth, h = configuration.mapHeight, inkW = configuration.inkMapWidth,
                 inkH = configuration.inkMapHeight](std::stop_token stop) {
      std::vector<std::optional<Sampled>> out;
      std::size_t count = taken;
      for (const auto t : batch) {
        try {
          // Every so many pictures taken, whatever failed between them.
          const bool detect = count % every == 0;
          Sampled sampled;
          const SampledFrame frame = session->frame(t, stop);
          sampled.map = GreyMap(frame.image, w, h);
          sampled.ink = InkMap(frame.image, inkW, inkH);
          if (detect) sampled.rectangles = detector->rectangles(frame.image);
          sampled.sampleMs = frame.sampleMs;
          sampled.timeMs = frame.timeMs;
          sampled.size = cv::Size2d(frame.image.cols, frame.image.rows);
          out.emplace_back(std::move(sampled));
          ++count;
        } catch (...) {
          if (slides::isCancellation(std::current_exception())) throw;
          out.emplace_back(std::nullopt);
        }
      }
      return out;
    };
    auto results = co_await platform::offload(std::move(work));
    for (auto& sampled : results) {
      if (!sampled) {
        ++failures;
        continue;
      }
      if (frameSize.width == 0 && frameSize.height == 0) frameSize = sampled->size;
      maps.push_back(std::move(sampled->map));
      inks.push_back(std::move(sampled->ink));
      rectangles.push_back(std::move(sampled->rectangles));
      times.emplace_back(sampled->sampleMs, sampled->timeMs);
    }
  }
  if (maps.empty()) throw SlideExtractionError::unreadableVideo();
  SlidesLog::logger().info("Slides: recording {} sampled {} frames ({} failed to decode)", recordingId, maps.size(),
                           failures);
}

asio::awaitable<SlideExtractionOutcome> SlideExtractionJob::Extraction::perform(fs::path videoURL) {
  auto sampler = job.sampler;
  auto open = [sampler, videoURL] { return std::shared_ptr<FrameSamplingSession>(sampler->open(videoURL)); };
  try {
    session = co_await platform::offload(std::move(open));
  } catch (...) {
    throw SlideExtractionError::unreadableVideo();
  }
  durationMs = session->durationMs();
  if (durationMs < 1) {
    // Only a video without a single decodable frame lacks a length once the decoder's fallbacks
    // have been tried: that is a failure to retry, not an empty result to keep.
    co_await slides::throwIfCancelled();
    auto first = [session = this->session](std::stop_token stop) { session->frame(0, stop); };
    try {
      co_await platform::offload(std::move(first));
    } catch (...) {
      if (slides::isCancellation(std::current_exception())) throw;
      throw SlideExtractionError::unreadableVideo();
    }
    auto saving = job.saveNoSlides(recordingId, state, SharedContentKind::none, 0);
    co_return co_await std::move(saving);
  }

  co_await sample();

  const SharedContentLocator locator(job.configuration);
  runs = locator.runs(maps, rectangles, frameSize, job.trace);
  if (runs.empty()) {
    co_await slides::throwIfCancelled();
    auto saving = job.saveNoSlides(recordingId, state, SharedContentKind::none, 0);
    co_return co_await std::move(saving);
  }
  SlidesLog::logger().info("Slides: recording {} has {} shared-screen runs", recordingId, runs.size());

  slideStaging = job.imageStore.makeStagingFolder(recordingId);
  try {
    screenStaging = job.screenImageStore.makeStagingFolder(recordingId);
  } catch (...) {
    job.imageStore.discard(slideStaging);
    throw;
  }

  std::exception_ptr failure;
  std::optional<SlideExtractionOutcome> outcome;
  try {
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(runs.size()); ++i) {
      co_await slides::throwIfCancelled();
      const auto& run = runs[i];
      std::vector<SlideSample> samples;
      for (std::int64_t j = run.first; j <= run.last; ++j) {
        samples.push_back({times[j].first, times[j].second, maps[j].region(run.area), inks[j].region(run.area)});
        // Runs take their samples once: an hour's ink maps are not held twice.
        inks[j] = {};
      }
      const std::int64_t runEnd =
          run.last + 1 < static_cast<std::int64_t>(times.size()) ? times[run.last + 1].second : durationMs;
      auto segmentation = segmenter.states(samples, runEnd);

      bool screensOnly = false;
      if (const auto verdict = classifier.visualVerdict(samples, segmentation)) {
        takeOver(*verdict);
        screensOnly = verdict->kind == SharedContentKind::document;
        if (job.trace)
          say(fmt::format("run {} {} samples {}...{}: visual verdict {} -> {}", i, describe(run.area), run.first,
                          run.last, rawValue(verdict->kind), screensOnly ? "read for screens only" : "skipped"));
        if (!screensOnly) continue;
      }
      if (job.trace)
        say(fmt::format("run {} {} samples {}...{} {}-{}: {} states", i, describe(run.area), run.first, run.last,
                        clock(times[run.first].second), clock(runEnd), segmentation.states.size()));
      // A scrolled document cuts at nearly every sample: its screens keep their samples' times.
      // A deck's states are timed from the pictures around their cuts, so a slide seen in one
      // sample is told from a frame caught between two slides by how long it was on screen.
      if (!screensOnly) {
        auto segmenting = [this, &samples, runEnd, area = run.area](std::stop_token stop) {
          const auto& configuration = job.configuration;
          std::map<std::int64_t, std::optional<BlockSet>> asked;
          auto plays = [&](std::int64_t k) {
            auto [at, isNew] = asked.try_emplace(k);
            if (isNew)
              at->second = movingAfter(*session, segmenter, configuration, samples[static_cast<std::size_t>(k)], area, stop);
            return at->second;
          };
          return segmenter.states(samples, runEnd, true, plays);
        };
        segmentation = co_await platform::offload(std::move(segmenting));
        auto dating = dateCuts(i, run, samples, segmentation);
        co_await std::move(dating);
        segmenter.dropFlickers(samples, segmentation, std::llround(job.configuration.minimumDatedStateDwell * 1000.0));
        auto cutting = cutQuietChanges(i, run, samples, segmentation);
        co_await std::move(cutting);
      }
      auto reading = readStates(i, run, samples, segmentation, screensOnly);
      auto reads = co_await std::move(reading);
      allReads.insert(allReads.end(), reads.begin(), reads.end());
      if (screensOnly) continue;
      measure(reads);
      deckStep(i, reads, samples, segmentation);
    }

    std::set<Key> keptKeys;
    auto keeping = keptReads(keptKeys);
    auto kept = co_await std::move(keeping);
    std::vector<ReadState> screenReads;
    for (const auto& r : allReads)
      if (!keptKeys.contains({r.run, r.stateIndex}) && !r.areaLines.empty()) screenReads.push_back(r);
    auto making = screenCaptures(screenReads);
    auto screens = co_await std::move(making);
    auto storing = store(std::move(kept), std::move(screens));
    outcome = co_await std::move(storing);
  } catch (...) {
    failure = std::current_exception();
  }
  job.imageStore.discard(slideStaging);
  job.screenImageStore.discard(screenStaging);
  if (failure) std::rethrow_exception(failure);
  co_return *outcome;
}

asio::awaitable<void> SlideExtractionJob::Extraction::dateCuts(std::int64_t runIndex,
                                                               const SharedContentLocator::Run& run,
                                                               const std::vector<SlideSample>& samples,
                                                               SlideStateSegmentation& segmentation) {
  const auto& configuration = job.configuration;
  const auto resolution = std::max<std::int64_t>(1, std::llround(configuration.cutDatingResolution * 1000.0));
  struct Cut {
    std::size_t state = 0;
    std::int64_t beforeMs = 0;  // a picture before the cut
    std::int64_t shownMs = 0;   // the state's first sample
    std::vector<SlideBlock> blocks;
    InkMap ink;
    BlockSet ignoring;
    bool mayPlay = false;  // one sample, or two that changed: a region may play in it
    std::size_t first = 0;
  };
  auto& states = segmentation.states;
  std::vector<Cut> cuts;
  for (std::size_t k = 0; k < states.size(); ++k) {
    const auto first = states[k].firstSample;
    std::int64_t before = 0;
    if (first > 0)
      before = samples[static_cast<std::size_t>(first - 1)].timeMs;
    else if (run.first > 0)
      before = times[static_cast<std::size_t>(run.first - 1)].second;
    else
      continue;
    const auto& shown = samples[static_cast<std::size_t>(first)];
    if (shown.timeMs - before <= resolution) continue;
    Cut cut{k,     before, shown.timeMs, segmenter.blocks(shown.map), shown.ink, segmentation.dynamicBlocks,
            false, static_cast<std::size_t>(first)};
    // What plays inside the state (a video in the slide) says nothing of when the state began.
    if (first + 1 <= states[k].lastSample) {
      const auto& next = samples[static_cast<std::size_t>(first + 1)];
      std::vector<std::int64_t> playing;
      cut.mayPlay = segmenter.changed(cut.blocks, cut.ink, segmenter.blocks(next.map), next.ink, cut.ignoring, &playing);
      cut.ignoring.insert(playing.begin(), playing.end());
    } else {
      cut.mayPlay = true;
    }
    cuts.push_back(std::move(cut));
  }
  if (cuts.empty()) co_return;
  auto work = [session = this->session, segmenter = this->segmenter, &configuration, &samples, cuts, area = run.area,
               resolution, w = configuration.mapWidth, h = configuration.mapHeight, inkW = configuration.inkMapWidth,
               inkH = configuration.inkMapHeight](std::stop_token stop) mutable {
    const auto regionLimit = static_cast<std::size_t>(configuration.movingRegionMaximumShare *
                                                      static_cast<double>(configuration.blockColumns * configuration.blockRows));
    std::vector<std::int64_t> starts;
    for (auto& cut : cuts) {
      // The pictures right after the state's first sample keep moving in one region (a video in
      // the slide): so did the ones before it, since the state began. The samples alone show
      // only part of such a region.
      if (cut.mayPlay)
        if (const auto moving = movingAfter(*session, segmenter, configuration, samples[cut.first], area, stop);
            moving && !moving->empty()) {
          const auto region = SlideSegmenter::boxAround(*moving, configuration.blockColumns, configuration.blockRows);
          if (region.size() <= regionLimit) cut.ignoring.insert(region.begin(), region.end());
        }
      // The picture at `before` shows what came before, the one at `after` the state: halve the
      // span between them, taking as the new end the time its picture began to show.
      starts.push_back(firstShowing(*session, cut.beforeMs, cut.shownMs, resolution, stop, [&](const SampledFrame& frame) {
        const auto map = GreyMap(frame.image, w, h).region(area);
        const auto ink = InkMap(frame.image, inkW, inkH).region(area);
        return segmenter.changed(segmenter.blocks(map), ink, cut.blocks, cut.ink, cut.ignoring);
      }));
    }
    return starts;
  };
  const auto starts = co_await platform::offload(std::move(work));
  for (std::size_t c = 0; c < cuts.size() && c < starts.size(); ++c) {
    const auto k = cuts[c].state;
    if (starts[c] == states[k].startMs) continue;
    if (job.trace)
      say(fmt::format("run {} state {} dated {} ms before its first sample", runIndex, k, states[k].startMs - starts[c]));
    states[k].startMs = starts[c];
    if (k > 0) states[k - 1].endMs = starts[c];
  }
}

asio::awaitable<void> SlideExtractionJob::Extraction::cutQuietChanges(std::int64_t runIndex,
                                                                      const SharedContentLocator::Run& run,
                                                                      const std::vector<SlideSample>& samples,
                                                                      SlideStateSegmentation& segmentation) {
  const auto& configuration = job.configuration;
  const auto changes = segmenter.quietChanges(samples, segmentation);
  if (changes.empty()) co_return;
  // The words of each line read on a sample's picture, with the line's box in area units.
  auto readAt = [this, &samples, area = run.area](std::int64_t k) -> asio::awaitable<std::vector<RecognizedTextLine>> {
    auto taking = picture(samples[static_cast<std::size_t>(k)].sampleMs, area);
    auto taken = co_await std::move(taking);
    auto reading = readLines(taken);
    co_return co_await std::move(reading);
  };
  auto wordsOver = [&](const std::vector<RecognizedTextLine>& lines, const cv::Rect2d& changed) {
    std::vector<SlideWords::WordSet> out;
    for (const auto& line : lines)
      if ((line.boundingBox & changed).area() > 0) out.push_back(SlideWords::words(line.text, configuration.minimumWordLength));
    return out;
  };
  const auto resolution = std::max<std::int64_t>(1, std::llround(configuration.cutDatingResolution * 1000.0));
  for (const auto j : changes) {
    co_await slides::throwIfCancelled();
    const auto& before = samples[static_cast<std::size_t>(j - 1)];
    const auto& after = samples[static_cast<std::size_t>(j)];
    const auto changed = segmenter.inkChangeArea(before.ink, after.ink, segmentation.dynamicBlocks);
    if (!changed) continue;
    // A line's box reaches past the blocks its changed letters fall in.
    const cv::Rect2d near(changed->x - 0.02, changed->y - 0.02, changed->width + 0.04, changed->height + 0.04);
    auto readingBefore = readAt(j - 1);
    const auto linesBefore = co_await std::move(readingBefore);
    auto readingAfter = readAt(j);
    const auto linesAfter = co_await std::move(readingAfter);
    if (!SlideSegmenter::textReplaced(wordsOver(linesBefore, near), wordsOver(linesAfter, near))) continue;
    // Dated as a cut is: the first picture between the two samples whose ink is the later one's.
    auto dating = [session = this->session, segmenter = this->segmenter, from = before.timeMs, to = after.timeMs,
                   ink = after.ink, ignoring = segmentation.dynamicBlocks, area = run.area, resolution,
                   inkW = configuration.inkMapWidth, inkH = configuration.inkMapHeight,
                   quiet = configuration.revisitInkChangeMinimumCells](std::stop_token stop) {
      return firstShowing(*session, from, to, resolution, stop, [&](const SampledFrame& frame) {
        return segmenter.inkCells(InkMap(frame.image, inkW, inkH).region(area), ink, ignoring) >= quiet;
      });
    };
    const auto startMs = co_await platform::offload(std::move(dating));
    if (job.trace) say(fmt::format("run {} cut at sample {} ({}): a word replaced in small type", runIndex, j, clock(startMs)));
    SlideSegmenter::splitAt(segmentation, j, startMs);
  }
}

asio::awaitable<std::vector<ReadState>> SlideExtractionJob::Extraction::readStates(
    std::int64_t runIndex, const SharedContentLocator::Run& run, const std::vector<SlideSample>& samples,
    const SlideStateSegmentation& segmentation, bool screensOnly) {
  const auto& configuration = job.configuration;
  std::vector<ReadState> reads;
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(segmentation.states.size()); ++k) {
    co_await slides::throwIfCancelled();
    const auto& s = segmentation.states[k];
    const auto& sample = samples[s.representativeSample];
    ReadState r;
    r.run = runIndex;
    r.stateIndex = k;
    r.state = s;
    r.sampleMs = sample.sampleMs;
    r.area = run.area;
    r.crop = run.area;
    r.blocks = segmenter.blocks(sample.map);
    r.ink = sample.ink;
    r.ignoredBlocks = segmentation.dynamicBlocks;
    r.mapHash = SlideHash::dHash(sample.map);
    r.scrolling = screensOnly;
    r.stage = run.stage;
    const bool shortState =
        screensOnly ? s.lastSample - s.firstSample + 1 < configuration.minimumStateSamples ||
                          static_cast<double>(s.durationMs()) < configuration.minimumStateDwell * 1000
                    : static_cast<double>(s.durationMs()) < configuration.minimumDatedStateDwell * 1000;
    if (!shortState) {
      r.wasRead = true;
      // Read once for a picture shown again: its ink moved no more than the same picture's does
      // between two samples. A word replaced in small type moves more, though fewer than a cut needs.
      const auto earlier = std::find_if(reads.begin(), reads.end(), [&](const ReadState& e) {
        return !e.areaLines.empty() && segmenter.isSamePicture(e.blocks, r.blocks, r.ignoredBlocks) &&
               segmenter.inkCells(e.ink, r.ink, r.ignoredBlocks) < configuration.revisitInkChangeMinimumCells;
      });
      if (earlier != reads.end()) {
        r.areaLines = earlier->areaLines;
        r.pageCandidates = earlier->pageCandidates;
        r.sampleMs = earlier->sampleMs;
      } else {
        auto taking = picture(r.sampleMs, run.area);
        auto areaPicture = co_await std::move(taking);
        // A video playing in the slide is read as text, and its texture spoils the reading of the
        // lines around it: its region is painted over with the page around it. Only pictures
        // within the state say where it plays: those after its latest sample still shown 500 ms on.
        auto asked = s.lastSample;
        while (asked > s.firstSample && samples[static_cast<std::size_t>(asked)].timeMs + 500 >= s.endMs) --asked;
        if (!screensOnly && samples[static_cast<std::size_t>(asked)].timeMs + 500 < s.endMs) {
          auto finding = [session = this->session, segmenter = this->segmenter, &configuration,
                          &playing = samples[static_cast<std::size_t>(asked)], area = run.area](std::stop_token stop) {
            return movingAfter(*session, segmenter, configuration, playing, area, stop);
          };
          const auto moving = co_await platform::offload(std::move(finding));
          if (moving && !moving->empty() && paintOver(areaPicture, *moving, configuration))
            say(fmt::format("  state {}: a region playing in it painted over before reading", k));
        }
        auto reading = readLines(areaPicture);
        r.areaLines = co_await std::move(reading);
        r.pageCandidates = job.pageCandidates(areaPicture);
      }
    }
    reads.push_back(std::move(r));
  }
  co_return reads;
}

void SlideExtractionJob::Extraction::measure(std::vector<ReadState>& reads) const {
  const auto& configuration = job.configuration;
  std::vector<std::optional<cv::Rect2d>> pages;
  for (const auto& r : reads) pages.push_back(job.page(r.pageCandidates, r.areaLines, classifier));
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto& r = reads[i];
    if (r.areaLines.empty() && r.pageCandidates.empty()) continue;
    if (!pages[i]) {
      r.lines = r.areaLines;
      r.crop = r.area;
    } else {
      auto page = *pages[i];
      std::optional<cv::Rect2d> inner;
      for (const auto& other : pages) {
        if (!other) continue;
        if (!(area(*other) <= configuration.pageInsidePageShare * area(page))) continue;
        const cv::Rect2d grown(page.x - 0.01, page.y - 0.01, page.width + 0.02, page.height + 0.02);
        const bool inside = other->x >= grown.x && other->y >= grown.y &&
                            other->x + other->width <= grown.x + grown.width &&
                            other->y + other->height <= grown.y + grown.height;
        if (!inside || !classifier.looksLikeSlide(lines(r.areaLines, *other))) continue;
        if (!inner || area(*other) > area(*inner)) inner = *other;
      }
      if (inner) {
        if (job.trace)
          say("  state " + std::to_string(i) + " takes the page " + describe(*inner) + " found inside its " +
              describe(page) + " in another picture");
        page = *inner;
      }
      r.lines = lines(r.areaLines, page);
      r.crop = {r.area.x + page.x * r.area.width, r.area.y + page.y * r.area.height, page.width * r.area.width,
                page.height * r.area.height};
    }
    r.isPage = pages[i].has_value();
    r.looksLikeSlide = classifier.looksLikeSlide(r.lines);
    r.words = SlideWords::words(joinedTexts(r.lines, " "), configuration.minimumWordLength);
    if (job.trace) {
      const auto title = classifier.title(r.lines);
      say(fmt::format("  state {} {}-{}: {} lines (area {}), coverage {:.3f}, median line {:.3f}, title x{:.1f}, "
                      "page {}, slide-like {}, title {}",
                      i, clock(r.state.startMs), clock(r.state.endMs), r.lines.size(), r.areaLines.size(),
                      SlideClassifier::textCoverage(r.lines), SlideClassifier::medianLineHeight(r.lines),
                      classifier.titleRatio(r.lines), pages[i] ? describe(*pages[i]) : std::string("-"),
                      r.looksLikeSlide ? "YES" : "no", title ? *title : std::string("-")));
    }
  }
}

void SlideExtractionJob::Extraction::takeOver(const SlideClassification& classification) {
  if (runningConfidence <= classification.confidence) {
    runningKind = classification.kind;
    runningConfidence = classification.confidence;
  }
}

void SlideExtractionJob::Extraction::deckStep(std::int64_t runIndex, std::vector<ReadState>& reads,
                                              const std::vector<SlideSample>& samples,
                                              const SlideStateSegmentation& segmentation) {
  const auto& configuration = job.configuration;
  const auto n = static_cast<std::int64_t>(reads.size());
  // Pages caught mid-scroll.
  std::vector<std::int64_t> slideLike, pageIndices;
  for (std::int64_t i = 0; i < n; ++i)
    if (reads[i].looksLikeSlide) {
      slideLike.push_back(i);
      if (reads[i].isPage) pageIndices.push_back(i);
    }
  if (!pageIndices.empty() &&
      static_cast<double>(pageIndices.size()) >= configuration.pagedRunShare * static_cast<double>(slideLike.size())) {
    SlideWords::WordSet pageWords;
    for (const auto p : pageIndices) pageWords.insert(reads[p].words.begin(), reads[p].words.end());
    for (const auto i : slideLike) {
      auto& r = reads[i];
      if (r.isPage || r.words.empty()) continue;
      if (SlideWords::keptShare(r.words, pageWords) >= configuration.pageCoveredWordShare) {
        r.looksLikeSlide = false;
        say("  state " + std::to_string(i) + " is pages caught mid-scroll: left out");
      }
    }
  }
  auto isPicture = [&](std::int64_t k) {
    const auto& r = reads[k];
    if (!r.wasRead || !r.areaLines.empty() || r.blocks.empty()) return false;
    const auto pictured = std::count_if(r.blocks.begin(), r.blocks.end(),
                                        [](const SlideBlock& b) { return b.spread >= pictureBlockSpread; });
    return static_cast<double>(pictured) >= pictureBlockShare * static_cast<double>(r.blocks.size());
  };
  // A picture between slides belongs to their deck: it neither ends the episode nor is left out.
  auto shows = [&](std::int64_t k) {
    return (!reads[k].areaLines.empty() || !reads[k].pageCandidates.empty()) && !isPicture(k);
  };
  auto isSettledOther = [&](std::int64_t k) { return !reads[k].looksLikeSlide && shows(k); };
  // A picture apart from the slides around it has a run of its own: the run is the deck's when it
  // chains to the deck's runs.
  if (slideLike.empty()) {
    Stretch pictures;
    pictures.run = runIndex;
    pictures.picturesOnly = pictures.opensRun = pictures.closesRun = true;
    for (std::int64_t k = 0; k < n; ++k) {
      if (isPicture(k)) {
        pictures.reads.push_back(reads[k]);
      } else if (shows(k)) {
        return;
      }
    }
    if (pictures.reads.empty()) return;
    say("  run of " + std::to_string(pictures.reads.size()) + " pictures without words");
    stretches.push_back(std::move(pictures));
    return;
  }

  std::int64_t start = 0;
  while (true) {
    std::int64_t i = start;
    while (i < n && !reads[i].looksLikeSlide) ++i;
    if (i >= n) break;
    std::int64_t end = i;
    for (std::int64_t k = i; k + 1 < n; ++k) {
      if (reads[k + 1].looksLikeSlide)
        end = k + 1;
      else if (shows(k + 1))
        break;
    }
    std::vector<std::int64_t> members;
    for (std::int64_t k = i; k <= end; ++k)
      if (reads[k].looksLikeSlide) members.push_back(k);
    const auto [cutSamples, cutSegmentation] = episode(samples, segmentation, i, end);
    std::vector<std::vector<RecognizedTextLine>> memberLines;
    std::vector<ReadState> memberReads;
    for (const auto m : members) {
      memberLines.push_back(reads[m].lines);
      memberReads.push_back(reads[m]);
    }
    const auto classification = classifier.classify(cutSamples, cutSegmentation, memberLines);
    if (job.trace)
      say(fmt::format("  episode states {}...{}: {} confidence {:.2f} deck {}, {} different slides", i, end,
                      rawValue(classification.kind), classification.confidence, classification.isDeck ? "YES" : "no",
                      distinctSlides(memberReads, configuration)));
    if (!classification.isDeck) {
      takeOver(classification);
    } else {
      Stretch stretch;
      stretch.run = runIndex;
      memberReads.clear();
      for (std::int64_t k = i; k <= end; ++k) {
        if (!reads[k].looksLikeSlide && !isPicture(k)) continue;
        if (!reads[k].looksLikeSlide) say("  state " + std::to_string(k) + " is a picture of the deck: a slide");
        memberReads.push_back(reads[k]);
      }
      for (auto& m : memberReads) m.confidence = classification.confidence;
      stretch.reads = std::move(memberReads);
      stretch.opensRun = true;
      for (std::int64_t k = 0; k < i; ++k) stretch.opensRun = stretch.opensRun && !isSettledOther(k);
      stretch.closesRun = true;
      for (std::int64_t k = end + 1; k < n; ++k) stretch.closesRun = stretch.closesRun && !isSettledOther(k);
      stretch.confidence = classification.confidence;
      stretches.push_back(std::move(stretch));
    }
    start = end + 1;
  }
}

asio::awaitable<std::vector<ReadState>> SlideExtractionJob::Extraction::keptReads(std::set<Key>& keptKeys) {
  const auto& configuration = job.configuration;
  // Chains of stretches from consecutive runs that look like one deck.
  std::vector<std::vector<const Stretch*>> chains;
  for (const auto& s : stretches) {
    if (!chains.empty()) {
      const Stretch& t = *chains.back().back();
      const auto gap = runs[s.run].first - runs[t.run].last - 1;
      const double shapeT = t.shape(frameSize), shapeS = s.shape(frameSize);
      if (t.closesRun && s.opensRun && s.run == t.run + 1 && gap <= configuration.chainGapSamples && shapeT > 0 &&
          shapeS > 0 && std::abs(shapeT / shapeS - 1) <= configuration.deckShapeTolerance) {
        chains.back().push_back(&s);
        continue;
      }
    }
    chains.push_back({&s});
  }
  auto readsOf = [](const std::vector<const Stretch*>& chain) {
    std::vector<ReadState> out;
    for (const auto* s : chain) out.insert(out.end(), s->reads.begin(), s->reads.end());
    return out;
  };
  auto isDeck = [&](const std::vector<const Stretch*>& chain) {
    const auto reads = readsOf(chain);
    if (distinctSlides(reads, configuration) < configuration.minimumDistinctSlidesPerStretch) return false;
    if (static_cast<std::int64_t>(reads.size()) >= configuration.minimumUntitledEpisodeStates) return true;
    return std::any_of(reads.begin(), reads.end(), [&](const ReadState& r) { return classifier.title(r.lines).has_value(); });
  };
  std::vector<bool> decks;
  std::vector<ReadState> deckReads;
  std::vector<double> deckShapes;
  for (const auto& chain : chains) {
    decks.push_back(isDeck(chain));
    if (!decks.back()) continue;
    const auto reads = readsOf(chain);
    deckReads.insert(deckReads.end(), reads.begin(), reads.end());
    for (const auto* s : chain) deckShapes.push_back(s->shape(frameSize));
  }

  std::vector<ReadState> kept;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const auto& chain = chains[c];
    const auto reads = readsOf(chain);
    const std::string at = clock(reads.front().state.startMs);
    if (std::all_of(chain.begin(), chain.end(), [](const Stretch* s) { return s->picturesOnly; })) {
      say("  pictures at " + at + " are in no deck: left out");
      continue;
    }
    if (decks[c]) {
      if (chain.size() >= 2 && job.trace) {
        std::string when;
        for (const auto* s : chain) when += (when.empty() ? "" : ", ") + clock(s->reads.front().state.startMs);
        say("  stretches at " + when + " are one, across " + std::to_string(chain.size()) + " runs");
      }
    } else {
      // The deck's header or footer alone doesn't make a screen one of its slides.
      std::vector<const SlideWords::WordSet*> wordSets;
      for (const auto& d : deckReads) wordSets.push_back(&d.words);
      for (const auto& r : reads) wordSets.push_back(&r.words);
      const SlideDeckWords deckWords(wordSets);
      const bool seenInDeck = std::any_of(reads.begin(), reads.end(), [&](const ReadState& r) {
        return std::any_of(deckReads.begin(), deckReads.end(), [&](const ReadState& d) {
          return WordsAndPictureMatcher::isSameText(r.words, d.words, configuration, deckWords);
        });
      });
      const bool deckShape = !seenInDeck && std::any_of(chain.begin(), chain.end(), [&](const Stretch* s) {
        const double shape = s->shape(frameSize);
        return std::any_of(deckShapes.begin(), deckShapes.end(), [&](double d) {
          return d > 0 && shape > 0 && std::abs(d / shape - 1) <= configuration.deckShapeTolerance;
        });
      });
      if (!seenInDeck && !deckShape) {
        say("  stretch at " + at + " shows one thing only, seen in no deck: left out");
        if (runningConfidence <= chain.front()->confidence) {
          runningKind = SharedContentKind::document;
          runningConfidence = chain.front()->confidence;
        }
        continue;
      }
      say("  stretch at " + at + " shows one thing only, kept: " + (seenInDeck ? "seen in a deck" : "a deck's shape"));
    }
    for (auto r : reads) {
      keptKeys.insert({r.run, r.stateIndex});
      auto taking = picture(r.sampleMs, r.crop);
      auto taken = co_await std::move(taking);
      auto writing = writePicture(job.imageStore, taken,
                                  "state-" + std::to_string(r.run + 1) + "-" + std::to_string(r.stateIndex + 1),
                                  slideStaging);
      r.fileName = co_await std::move(writing);
      r.width = taken.cols;
      r.height = taken.rows;
      r.hash = SlideHash::dHash(taken);
      kept.push_back(std::move(r));
    }
  }
  co_return kept;
}

asio::awaitable<SlideExtractionOutcome> SlideExtractionJob::Extraction::store(std::vector<ReadState> kept,
                                                                             std::vector<db::ScreenCaptureRecord> screens) {
  const auto& configuration = job.configuration;
  if (kept.empty() && screens.empty()) {
    auto saving = job.saveNoSlides(recordingId, state, runningKind, runningConfidence);
    co_return co_await std::move(saving);
  }
  if (job.trace) {
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const auto title = classifier.title(kept[k].lines);
      std::string line = "kept " + std::to_string(k) + " " + clock(kept[k].state.startMs) + " words " +
                         std::to_string(kept[k].words.size()) + " title " + (title ? *title : std::string("-"));
      for (std::size_t j = k >= 3 ? k - 3 : 0; j < k; ++j) {
        const auto& a = kept[j].words;
        const auto& b = kept[k].words;
        const auto& smaller = a.size() <= b.size() ? a : b;
        const auto& larger = a.size() <= b.size() ? b : a;
        const double shared = SlideWords::keptShare(smaller, larger) * static_cast<double>(smaller.size());
        line += fmt::format(" | vs {}: overlap {:.2f} jaccard {:.2f} dhash {}", j,
                            shared / static_cast<double>(std::max<std::size_t>(smaller.size(), 1)),
                            SlideWords::jaccard(a, b), SlideHash::distance(kept[j].hash, kept[k].hash));
      }
      say(line);
    }
  }
  std::vector<ReadSlideState> grouped;
  for (const auto& r : kept) {
    std::vector<SlideWords::WordSet> lineWords;
    for (const auto& line : r.lines) lineWords.push_back(SlideWords::words(line.text, configuration.minimumWordLength));
    grouped.push_back({r.state, r.hash, r.words, r.blocks, r.run, r.ignoredBlocks, r.ink, std::move(lineWords)});
  }
  auto slides = mergingParts(segmenter.slides(grouped, {}), kept, configuration, job.trace);

  std::vector<db::SlideRecord> records;
  for (std::size_t n = 0; n < slides.size(); ++n) {
    const auto& slide = slides[n];
    const auto& r = kept[SlideExtractionJob::picture(slide, kept, configuration.pictureMinimumSizeShare)];
    if (!r.fileName) continue;
    db::SlideRecord record;
    record.ordinal = static_cast<int>(n + 1);
    record.firstTimeMs = slide.appearances.empty() ? 0 : slide.appearances.front().startMs;
    try {
      record.imageFile = job.imageStore.rename(*r.fileName, "slide-" + std::to_string(n + 1), slideStaging);
    } catch (...) {
      throw SlideExtractionError::imageWriteFailed();
    }
    record.width = static_cast<int>(r.width);
    record.height = static_cast<int>(r.height);
    record.crop = db::CropRect{r.crop.x, r.crop.y, r.crop.width, r.crop.height};
    record.dHash = slide.hash;
    record.confidence = r.confidence;
    record.kind = "slides";
    record.title = classifier.title(r.lines);
    record.ocrText = joinedTexts(r.lines, "\n");
    for (const auto& a : slide.appearances) record.appearances.push_back({a.startMs, a.endMs});
    records.push_back(std::move(record));
  }
  std::error_code listing;
  for (const auto& entry : fs::directory_iterator(slideStaging, listing)) {
    if (!entry.path().filename().string().starts_with("state-")) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
  co_await slides::throwIfCancelled();

  if (!records.empty()) {
    state.kind = "slides";
    state.confidence = 0;
    for (const auto& r : kept) state.confidence = std::max(state.confidence, r.confidence);
  } else {
    state.kind = std::string(rawValue(runningKind));
    state.confidence = runningConfidence;
  }
  state.updatedAt = std::chrono::system_clock::now();

  auto database = job.database;
  const auto id = recordingId;
  const auto committing = state.updatedAt;
  const auto screenStore = job.screenImageStore;
  auto storeRows = [database, id, stateToStore = state, records, screens]() -> asio::awaitable<bool> {
    auto write = [database, id, stateToStore, records, screens] {
      return database->replaceSlides(id, stateToStore, records, screens);
    };
    co_return co_await platform::offload(std::move(write));
  };
  auto swapScreens = [screenStore, staging = screenStaging, id, committing, storeRows]() -> asio::awaitable<bool> {
    auto swapping = screenStore.swapIn(staging, id, committing, storeRows);
    co_return co_await std::move(swapping);
  };
  auto swapping = job.imageStore.swapIn(slideStaging, id, committing, swapScreens);
  const bool stored = co_await std::move(swapping);

  const auto featured = std::count_if(screens.begin(), screens.end(), [](const auto& s) { return s.featured; });
  SlidesLog::logger().info("Slides: recording {} kept {} slides and {} screens ({} featured)", recordingId,
                           records.size(), screens.size(), featured);
  if (!stored) co_return SlideExtractionOutcome::recordingGone();
  if (!records.empty()) co_return SlideExtractionOutcome::extracted(static_cast<std::int64_t>(records.size()));
  co_return SlideExtractionOutcome::noSlides(runningKind, runningConfidence);
}

}  // namespace murmory::ai
