#include "Intelligence/FrameSearch/KeyframeSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/VideoFrameDecoder.h"

namespace murmory::ai {

namespace {

class KeyframeSamplingSession final : public FrameSamplingSession {
 public:
  KeyframeSamplingSession(std::unique_ptr<platform::VideoFrameDecoder> decoder, std::int64_t toleranceMs)
      : decoder_(std::move(decoder)), toleranceMs_(toleranceMs), durationMs_(decoder_->durationMs()) {}

  std::int64_t durationMs() const override { return durationMs_; }

  SampledFrame frame(std::int64_t atMs, std::stop_token stop) override {
    auto decoded = decoder_->frameAt(std::max<std::int64_t>(atMs, 0), toleranceMs_, stop);
    return SampledFrame{std::move(decoded.image), atMs, decoded.timeMs};
  }

  std::optional<SampledFrame> frameOnScreen(std::int64_t atMs, std::stop_token stop) override {
    auto decoded = decoder_->frameAt(std::max<std::int64_t>(atMs, 0), 0, stop);
    return SampledFrame{std::move(decoded.image), atMs, decoded.timeMs};
  }

 private:
  std::unique_ptr<platform::VideoFrameDecoder> decoder_;
  std::int64_t toleranceMs_;
  std::int64_t durationMs_;
};

}  // namespace

std::unique_ptr<FrameSamplingSession> KeyframeSampler::open(const std::filesystem::path& video) {
  platform::VideoFrameDecoderOptions options;
  options.maxDimension = static_cast<int>(std::clamp<std::int64_t>(decodeMaxDimension, 0, std::numeric_limits<int>::max()));
  options.codecThreads = decodeThreads;
  const double tolerance = std::isfinite(keyframeTolerance) && keyframeTolerance > 0 ? std::min(keyframeTolerance, 1e9) : 0.0;
  const auto toleranceMs = static_cast<std::int64_t>(std::llround(tolerance * 1000.0));
  return std::make_unique<KeyframeSamplingSession>(platform::VideoFrameDecoder::open(video, options), toleranceMs);
}

KeyframeSampler::SampleTimes KeyframeSampler::sampleTimes(std::int64_t durationMs, std::int64_t intervalMs,
                                                          std::int64_t after, std::int64_t lastAllowedMs) {
  if (durationMs < 1 || intervalMs < 1 || after >= durationMs || lastAllowedMs < 0) return {};
  std::int64_t first = 0;
  if (after >= 0) {
    const std::int64_t multiple = after / intervalMs + 1;
    if (multiple > std::numeric_limits<std::int64_t>::max() / intervalMs) return {};
    first = multiple * intervalMs;
  }
  // The last time allowed: below the duration and at or before the limit.
  const std::int64_t last = std::min(durationMs - 1, lastAllowedMs);
  if (first > last) return {};
  return SampleTimes(first, intervalMs, (last - first) / intervalMs + 1);
}

std::vector<std::int64_t> KeyframeSampler::sampleTimesMs(std::int64_t durationMs, std::int64_t intervalMs,
                                                         std::int64_t after) {
  const auto times = sampleTimes(durationMs, intervalMs, after);
  return std::vector<std::int64_t>(times.begin(), times.end());
}

std::int64_t KeyframeSampler::intervalMs(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  // 2^62 ms is far beyond any video and far inside the range of a 64-bit integer.
  if (!std::isfinite(ms) || ms < 1 || ms > 4.6e18) return 0;
  return static_cast<std::int64_t>(ms);
}

}  // namespace murmory::ai
