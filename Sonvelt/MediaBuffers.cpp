#include "Sonvelt/MediaBuffers.h"

#include <cmath>

namespace murmory::sonvelt {

platform::MediaTime AudioSampleBuffer::duration() const {
  const double rate = format.sampleRate;
  if (!(rate > 0) || !std::isfinite(rate)) return platform::MediaTime::invalid();
  if (rate == std::floor(rate) && rate <= 1'000'000'000) {
    return {frameCount(), static_cast<std::int32_t>(rate)};
  }
  return platform::MediaTime::fromSeconds(static_cast<double>(frameCount()) / rate, 1'000'000'000);
}

}  // namespace murmory::sonvelt
