#pragma once
// A slow automatic gain with a soft limiter for microphone arrays: quiet speech is raised towards
// -30 dBFS RMS (never lowered, at most +24 dB), and peaks above 0.9 are rounded off. Used on one
// thread (the microphone delivery thread).
#include <cstddef>
#include <optional>

namespace murmory::sonvelt {

class MicrophoneLevelControl {
 public:
  explicit MicrophoneLevelControl(double sampleRate) : sampleRate_(sampleRate) {}

  // Processes one block in place.
  void process(float* samples, std::size_t count);

  float gain() const { return gain_; }
  std::optional<float> speechLevel() const { return speechLevel_; }
  std::optional<float> noiseLevel() const { return noiseLevel_; }

 private:
  double sampleRate_;
  std::optional<float> speechLevel_;
  std::optional<float> noiseLevel_;
  float gain_ = 1.0f;
};

}  // namespace murmory::sonvelt
