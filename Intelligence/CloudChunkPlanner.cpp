#include "Intelligence/CloudChunkPlanner.h"

#include <algorithm>
#include <cmath>

namespace murmory::ai {

const CloudChunkingConfiguration CloudChunkingConfiguration::standard{};

namespace {

// Whole frames of a duration, halves away from zero; 0 for anything not finite and above 0.
// Durations past what 64 bits of frames hold are capped there.
std::int64_t framesOf(double seconds, double sampleRate) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
  const double frames = std::round(seconds * sampleRate);
  if (!std::isfinite(frames) || frames >= 9.2e18) return static_cast<std::int64_t>(9.2e18);
  return static_cast<std::int64_t>(frames);
}

std::int64_t roundedToInt(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<std::int64_t>(std::clamp(std::round(value), -9.2e18, 9.2e18));
}

}  // namespace

CloudChunkPlanner::Cut CloudChunkPlanner::findCut(const std::vector<float>& samples, std::int64_t offset,
                                                  double sampleRate, double pauseDuration) {
  const std::int64_t frameSize = std::max<std::int64_t>(1, roundedToInt(sampleRate * 0.02));
  const auto count = static_cast<std::int64_t>(samples.size());
  if (count < frameSize) return {offset + count, false};
  const std::int64_t frames = count / frameSize;
  std::vector<double> energy(static_cast<std::size_t>(frames));
  for (std::int64_t i = 0; i < frames; ++i) {
    double sum = 0;
    for (std::int64_t j = 0; j < frameSize; ++j) {
      const double s = samples[static_cast<std::size_t>(i * frameSize + j)];
      sum += s * s;
    }
    energy[static_cast<std::size_t>(i)] = sum / static_cast<double>(frameSize);
  }
  std::int64_t pauseFrames = roundedToInt(pauseDuration / 0.02);
  pauseFrames = pauseFrames < 1 ? 1 : std::min(pauseFrames, frames);

  double best = INFINITY;
  std::int64_t bestStart = 0;
  for (std::int64_t start = 0; start + pauseFrames <= frames; ++start) {
    double sum = 0;
    for (std::int64_t k = start; k < start + pauseFrames; ++k) sum += energy[static_cast<std::size_t>(k)];
    // Equal sums move the cut later: among equally quiet stretches the last one wins.
    if (sum <= best) {
      best = sum;
      bestStart = start;
    }
  }

  std::vector<float> rms(energy.size());
  std::transform(energy.begin(), energy.end(), rms.begin(), [](double e) { return static_cast<float>(std::sqrt(e)); });
  std::sort(rms.begin(), rms.end());
  const double reference = rms[static_cast<std::size_t>(static_cast<double>(rms.size() - 1) * 0.95)];
  const double threshold = std::max(reference * 0.1, 0.001);
  const double windowRms = std::sqrt(best / static_cast<double>(pauseFrames));
  return {offset + bestStart * frameSize + (pauseFrames * frameSize) / 2, windowRms <= threshold};
}

std::vector<CloudChunkPlan> CloudChunkPlanner::plan(std::int64_t frameCount, double sampleRate,
                                                    const CloudChunkingConfiguration& configuration,
                                                    const SampleReader& readSamples) {
  std::vector<CloudChunkPlan> plans;
  if (frameCount < 1 || !(sampleRate > 0) || !std::isfinite(sampleRate)) return plans;
  const std::int64_t maxFrames = std::max<std::int64_t>(1, framesOf(configuration.maxChunkDuration, sampleRate));
  if (frameCount <= maxFrames) {
    plans.push_back({0, frameCount, false});
    return plans;
  }
  const std::int64_t window = std::min(maxFrames / 2, framesOf(configuration.cutSearchWindow, sampleRate));
  const std::int64_t minFrames =
      std::max<std::int64_t>(1, std::min(maxFrames / 4, framesOf(configuration.minimumChunkDuration, sampleRate)));
  const std::int64_t overlapFrames = std::min(minFrames - 1, framesOf(configuration.fallbackOverlap, sampleRate));
  const std::int64_t step = std::max<std::int64_t>(1, maxFrames - window);

  std::int64_t start = 0;
  std::int64_t remaining = frameCount;
  bool overlapsPrevious = false;
  do {
    const std::int64_t pieces = (remaining + step - 1) / step;
    const std::int64_t target = start + remaining / pieces;
    const std::int64_t windowEnd = std::min(start + maxFrames, target + window / 2);
    const std::int64_t windowStart = windowEnd - window;
    const std::int64_t earliest = std::max(start + minFrames, windowStart);
    const std::int64_t lower = std::min(earliest, windowEnd);
    Cut cut{windowEnd, false};
    if (earliest < windowEnd) cut = findCut(readSamples(lower, windowEnd), lower, sampleRate, configuration.pauseDuration);
    plans.push_back({start, cut.frame, overlapsPrevious});
    const std::int64_t next = cut.isPause ? cut.frame : std::max(cut.frame - overlapFrames, start + 1);
    overlapsPrevious = next < cut.frame;
    remaining = frameCount - next;
    start = next;
  } while (remaining > maxFrames);
  plans.push_back({start, frameCount, overlapsPrevious});
  return plans;
}

}  // namespace murmory::ai
