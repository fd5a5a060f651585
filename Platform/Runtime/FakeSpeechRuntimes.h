#pragma once
// Scripted stand-ins for the speech runtimes, for callers' tests: each answers what it was given and
// records what it was asked.
#include <mutex>
#include <vector>

#include "Platform/Runtime/SpeechToolkit.h"
#include "Platform/Runtime/WhisperRecognizer.h"

namespace murmory::platform {

class FakeWhisperRecognizer final : public WhisperRecognizer {
 public:
  explicit FakeWhisperRecognizer(WhisperResult result) : result_(std::move(result)) {}
  // Returns the scripted result; cancelled when the stop token is triggered.
  WhisperResult transcribe(std::span<const float> samples, const WhisperOptions& options, const WhisperProgress& progress,
                           std::stop_token stop) override;
  // Sample counts of the calls so far.
  std::vector<std::size_t> calls() const;

 private:
  mutable std::mutex mutex_;
  WhisperResult result_;
  std::vector<std::size_t> calls_;
};

class FakeSpeechToolkit final : public SpeechToolkit {
 public:
  struct Script {
    std::vector<DiarizationSegment> diarization;
    std::vector<SpeechSpan> speech;
    std::vector<float> embedding = std::vector<float>(16, 0.25f);
    // Spans shorter than this are not ready for an embedding.
    std::size_t minEmbeddingSamples = 1600;
  };
  explicit FakeSpeechToolkit(Script script) : script_(std::move(script)) {}

  std::vector<DiarizationSegment> diarize(std::span<const float> samples, const DiarizationOptions& options,
                                          const std::function<void(double)>& progress, std::stop_token stop) override;
  std::vector<float> embedding(std::span<const float> samples) override;
  int embeddingDimension() override { return static_cast<int>(script_.embedding.size()); }
  std::vector<SpeechSpan> detectSpeech(std::span<const float> samples, const VoiceActivityOptions& options) override;

  // Options of the diarizations so far.
  std::vector<DiarizationOptions> diarizations() const;

 private:
  mutable std::mutex mutex_;
  Script script_;
  std::vector<DiarizationOptions> diarizations_;
};

}  // namespace murmory::platform
