#include "Sonvelt/MicrophoneBufferConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <fmt/format.h>

#include "Sonvelt/FileDebugLog.h"

namespace murmory::sonvelt {

MicrophoneBufferConverter::MicrophoneBufferConverter(double targetSampleRate) : targetSampleRate_(targetSampleRate) {}

MicrophoneBufferConverter::~MicrophoneBufferConverter() {
  if (resampler_) swr_free(&resampler_);
}

std::int64_t MicrophoneBufferConverter::outputCapacity(std::int64_t frames, double inputRate, double targetRate) {
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(frames) * (targetRate / inputRate))) + 1;
}

int MicrophoneBufferConverter::convertersCreated() const {
  std::lock_guard lock(lock_);
  return created_;
}

bool MicrophoneBufferConverter::prepareResampler(double inputRate, int channels) {
  std::lock_guard lock(lock_);
  if (hasCached_ && cachedRate_ == inputRate && cachedChannels_ == channels) return resampler_ != nullptr || inputRate == targetSampleRate_;
  SwrContext* fresh = nullptr;
  if (inputRate != targetSampleRate_) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&fresh, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(targetSampleRate_), &mono,
                            AV_SAMPLE_FMT_FLT, static_cast<int>(inputRate), 0, nullptr) < 0 ||
        !fresh) {
      return false;
    }
    av_opt_set_int(fresh, "filter_size", 64, 0);  // the highest quality we ask of the resampler
    if (swr_init(fresh) < 0) {
      swr_free(&fresh);
      return false;
    }
  }
  if (resampler_) swr_free(&resampler_);
  resampler_ = fresh;
  cachedRate_ = inputRate;
  cachedChannels_ = channels;
  hasCached_ = true;
  ++created_;
  fileDebugLog("[MicConverter] Created new converter: {}Hz {}ch common=1 interleaved=true -> {}Hz 1ch float",
               platform::pub(fmt::format("{:.1f}", inputRate)), channels,
               platform::pub(fmt::format("{:.1f}", targetSampleRate_)));
  return true;
}

std::optional<AudioSampleBuffer> MicrophoneBufferConverter::convertCaptureBuffer(platform::AudioPcmBuffer&& buffer) {
  if (!(buffer.sampleRate > 0) || !std::isfinite(buffer.sampleRate) || buffer.channels < 1) return std::nullopt;
  const std::int64_t n = buffer.frameCount();
  const platform::MediaTime time{buffer.hostTimeNanoseconds, 1'000'000'000};
  if (buffer.sampleRate == targetSampleRate_ && buffer.channels == 1) {
    AudioSampleBuffer out;
    out.format = {buffer.sampleRate, 1};
    out.presentationTime = time;
    out.samples = std::move(buffer.samples);
    return out;
  }
  if (n < 1) return std::nullopt;
  if (!prepareResampler(buffer.sampleRate, buffer.channels)) return std::nullopt;

  std::vector<float> first(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) first[i] = buffer.samples[static_cast<std::size_t>(i * buffer.channels)];

  std::vector<float> converted;
  if (buffer.sampleRate == targetSampleRate_) {
    converted = std::move(first);
  } else {
    converted.resize(static_cast<std::size_t>(outputCapacity(n, buffer.sampleRate, targetSampleRate_)));
    auto* out = reinterpret_cast<std::uint8_t*>(converted.data());
    const auto* in = reinterpret_cast<const std::uint8_t*>(first.data());
    int produced;
    {
      std::lock_guard lock(lock_);
      if (!resampler_) return std::nullopt;
      produced = swr_convert(resampler_, &out, static_cast<int>(converted.size()), &in, static_cast<int>(n));
    }
    if (produced <= 0) return std::nullopt;
    converted.resize(static_cast<std::size_t>(produced));
  }
  if (converted.empty()) return std::nullopt;
  if (buffer.channels >= 3) {
    if (!levelControl_) levelControl_ = std::make_unique<MicrophoneLevelControl>(targetSampleRate_);
    levelControl_->process(converted.data(), converted.size());
  }
  AudioSampleBuffer out;
  out.format = {targetSampleRate_, 1};
  out.presentationTime = time;
  out.samples = std::move(converted);
  return out;
}

}  // namespace murmory::sonvelt
