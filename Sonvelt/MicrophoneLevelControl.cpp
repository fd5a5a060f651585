#include "Sonvelt/MicrophoneLevelControl.h"

#include <algorithm>
#include <cmath>

namespace murmory::sonvelt {

void MicrophoneLevelControl::process(float* samples, std::size_t count) {
  if (count < 1) return;
  float sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
  const float rms = std::sqrt(sum / static_cast<float>(count)) + 1e-9f;
  const double dt = static_cast<double>(count) / sampleRate_;

  if (!noiseLevel_) {
    noiseLevel_ = rms;
  } else if (*noiseLevel_ <= rms) {
    noiseLevel_ = *noiseLevel_ * static_cast<float>(std::pow(10.0, 3.0 * dt / 20.0));  // +3 dB per second
  } else {
    noiseLevel_ = rms;
  }
  const bool speech = rms > *noiseLevel_ * 3.1622777f;

  if (speech) {
    if (!speechLevel_) {
      speechLevel_ = rms;
    } else {
      const double tau = rms > *speechLevel_ ? 0.3 : 4.0;
      *speechLevel_ += (rms - *speechLevel_) * static_cast<float>(1.0 - std::exp(-dt / tau));
    }
  }

  float target = 1.0f;
  if (speech || speechLevel_) target = std::clamp(0.031622775f / *speechLevel_, 1.0f, 15.848933f);

  const float limit = 0.9f;
  const float knee = 1.0f - limit;
  for (std::size_t i = 0; i < count; ++i) {
    const float g = gain_ + (target - gain_) * static_cast<float>(i) / static_cast<float>(count);
    float y = samples[i] * g;
    const float magnitude = std::fabs(y);
    if (magnitude > limit) {
      y = std::copysign(limit + knee * std::tanh((magnitude - limit) / knee), y);
    }
    samples[i] = y;
  }
  gain_ = target;
}

}  // namespace murmory::sonvelt
