#pragma once
// Turns captured buffers (interleaved float, any rate and channel count) into what the live
// recognizer takes: 16 kHz mono 16-bit. One resampler is kept while the input format stays the
// same and made anew when it changes; a buffer is never converted by one made for another format.
// Never flushed: each call converts exactly its own buffer, the resampler's history carrying over.
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/AudioCapture.h"

struct SwrContext;

namespace murmory::ai {

class LiveAudioConverter {
 public:
  LiveAudioConverter() = default;
  ~LiveAudioConverter();
  LiveAudioConverter(const LiveAudioConverter&) = delete;
  LiveAudioConverter& operator=(const LiveAudioConverter&) = delete;

  static constexpr int outputSampleRate = 16000;

  // None when the buffer cannot be converted or gives no frames yet.
  std::optional<std::vector<std::int16_t>> convert(const platform::AudioPcmBuffer& buffer);
  // How many resamplers were made: one per input format change.
  int resamplersMade() const { return made_; }

 private:
  SwrContext* resampler_ = nullptr;
  double inputRate_ = 0;
  int inputChannels_ = 0;
  int made_ = 0;
};

}  // namespace murmory::ai
