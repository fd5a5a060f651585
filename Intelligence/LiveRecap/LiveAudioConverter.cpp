#include "Intelligence/LiveRecap/LiveAudioConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cmath>

namespace murmory::ai {

LiveAudioConverter::~LiveAudioConverter() {
  if (resampler_) swr_free(&resampler_);
}

std::optional<std::vector<std::int16_t>> LiveAudioConverter::convert(const platform::AudioPcmBuffer& buffer) {
  const auto frames = buffer.frameCount();
  if (frames < 1 || buffer.channels < 1 || !(buffer.sampleRate >= 1) || buffer.sampleRate > 1e6) return std::nullopt;
  if (!resampler_ || inputRate_ != buffer.sampleRate || inputChannels_ != buffer.channels) {
    if (resampler_) swr_free(&resampler_);
    inputRate_ = 0;
    AVChannelLayout in;
    av_channel_layout_default(&in, buffer.channels);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* fresh = nullptr;
    const int rate = static_cast<int>(std::lround(buffer.sampleRate));
    const bool ok = swr_alloc_set_opts2(&fresh, &mono, AV_SAMPLE_FMT_S16, outputSampleRate, &in, AV_SAMPLE_FMT_FLT, rate, 0, nullptr) >= 0 &&
                    swr_init(fresh) >= 0;
    av_channel_layout_uninit(&in);
    if (!ok) {
      if (fresh) swr_free(&fresh);
      return std::nullopt;
    }
    resampler_ = fresh;
    inputRate_ = buffer.sampleRate;
    inputChannels_ = buffer.channels;
    ++made_;
  }
  const auto capacity = static_cast<int>(std::ceil(static_cast<double>(outputSampleRate) / buffer.sampleRate * static_cast<double>(frames))) + 32;
  std::vector<std::int16_t> out(static_cast<std::size_t>(capacity));
  auto* outData = reinterpret_cast<std::uint8_t*>(out.data());
  const auto* inData = reinterpret_cast<const std::uint8_t*>(buffer.samples.data());
  const int produced = swr_convert(resampler_, &outData, capacity, &inData, static_cast<int>(frames));
  if (produced <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(produced));
  return out;
}

}  // namespace murmory::ai
