#include "Intelligence/FrameSearch/KeyframeSampler.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace murmory::ai {

std::unique_ptr<FrameSamplingSession> KeyframeSampler::open(const std::filesystem::path&) {
  throw std::logic_error("KeyframeSampler::open is not built yet");
}

std::vector<std::int64_t> KeyframeSampler::sampleTimesMs(std::int64_t durationMs, std::int64_t intervalMs,
                                                         std::int64_t after) {
  std::vector<std::int64_t> times;
  if (durationMs < 1 || intervalMs < 1 || after >= durationMs) return times;
  std::int64_t t = 0;
  if (after >= 0) {
    const std::int64_t multiple = after / intervalMs + 1;
    if (multiple > std::numeric_limits<std::int64_t>::max() / intervalMs) return times;
    t = multiple * intervalMs;
  }
  while (t < durationMs) {
    times.push_back(t);
    if (t > durationMs - intervalMs) break;  // the next multiple would pass the duration (or overflow)
    t += intervalMs;
  }
  return times;
}

std::int64_t KeyframeSampler::intervalMs(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  // 2^62 ms is far beyond any video and far inside the range of a 64-bit integer.
  if (!std::isfinite(ms) || ms < 1 || ms > 4.6e18) return 0;
  return static_cast<std::int64_t>(ms);
}

}  // namespace murmory::ai
