#pragma once
// Turns each captured microphone buffer, whatever the device's rate and channel count, into mono
// 32-bit float at the recording's rate with the same presentation time. The mono signal is the
// device's first channel, not a mix; microphone arrays (3 or more channels) also get level
// control. One converter per recording; buffers arrive one at a time on the delivery thread.
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/AudioCapture.h"
#include "Sonvelt/MediaBuffers.h"
#include "Sonvelt/MicrophoneLevelControl.h"

struct SwrContext;

namespace murmory::sonvelt {

class MicrophoneBufferConverter {
 public:
  explicit MicrophoneBufferConverter(double targetSampleRate);
  ~MicrophoneBufferConverter();
  MicrophoneBufferConverter(const MicrophoneBufferConverter&) = delete;
  MicrophoneBufferConverter& operator=(const MicrophoneBufferConverter&) = delete;

  // The buffer to write, or none to drop it. A buffer already at the target rate and mono passes
  // through without a copy.
  std::optional<AudioSampleBuffer> convertCaptureBuffer(platform::AudioPcmBuffer&& buffer);

  // Frames the output of an n-frame input at `inputRate` may hold.
  static std::int64_t outputCapacity(std::int64_t frames, double inputRate, double targetRate);

  const MicrophoneLevelControl* levelControl() const { return levelControl_.get(); }
  int convertersCreated() const;

 private:
  bool prepareResampler(double inputRate, int channels);

  double targetSampleRate_;
  mutable std::mutex lock_;  // guards the cached resampler and its input format
  SwrContext* resampler_ = nullptr;
  double cachedRate_ = 0;
  int cachedChannels_ = 0;
  bool hasCached_ = false;
  int created_ = 0;
  std::unique_ptr<MicrophoneLevelControl> levelControl_;
};

}  // namespace murmory::sonvelt
