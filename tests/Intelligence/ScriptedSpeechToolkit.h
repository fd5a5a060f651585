#pragma once
// A speech toolkit for the speaker tests: answers from a script and records how it was asked.
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/Runtime/SpeechToolkit.h"

namespace murmory::testing {

// A toolkit that answers from a script and records how it was asked.
class ScriptedSpeechToolkit final : public murmory::platform::SpeechToolkit {
 public:
  std::vector<murmory::platform::DiarizationSegment> diarization;
  std::vector<murmory::platform::SpeechSpan> speech;
  bool diarizeFails = false;
  std::vector<murmory::platform::DiarizationOptions> diarizations;
  std::vector<murmory::platform::VoiceActivityOptions> detections;

  std::vector<murmory::platform::DiarizationSegment> diarize(std::span<const float>, const murmory::platform::DiarizationOptions& options,
                                                    const std::function<void(double)>&, std::stop_token) override {
    diarizations.push_back(options);
    if (diarizeFails) throw murmory::platform::SpeechToolkitError(murmory::platform::SpeechToolkitErrorCode::failed, "diarizer broke");
    return diarization;
  }
  // The voice is the span's first sample and its length, so each speaker's segments differ.
  std::vector<float> embedding(std::span<const float> samples) override {
    if (samples.size() < 1600)
      throw murmory::platform::SpeechToolkitError(murmory::platform::SpeechToolkitErrorCode::spanNotReady, "too short");
    return {samples.front() + 1.0f, static_cast<float>(samples.size()) / 16000.0f};
  }
  int embeddingDimension() override { return 2; }
  std::vector<murmory::platform::SpeechSpan> detectSpeech(std::span<const float>,
                                                 const murmory::platform::VoiceActivityOptions& options) override {
    detections.push_back(options);
    return speech;
  }
};

}  // namespace murmory::testing
