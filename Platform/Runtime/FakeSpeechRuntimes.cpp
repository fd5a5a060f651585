#include "Platform/Runtime/FakeSpeechRuntimes.h"

namespace murmory::platform {

WhisperResult FakeWhisperRecognizer::transcribe(std::span<const float> samples, const WhisperOptions&,
                                                const WhisperProgress& progress, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(samples.size());
  }
  if (stop.stop_requested()) throw WhisperError(WhisperErrorCode::cancelled, "Transcription was cancelled.");
  if (progress) progress(1.0);
  std::lock_guard lock(mutex_);
  return result_;
}

std::vector<std::size_t> FakeWhisperRecognizer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<DiarizationSegment> FakeSpeechToolkit::diarize(std::span<const float>, const DiarizationOptions& options,
                                                           const std::function<void(double)>& progress,
                                                           std::stop_token stop) {
  std::lock_guard lock(mutex_);
  diarizations_.push_back(options);
  if (progress) progress(1.0);
  if (stop.stop_requested()) throw SpeechToolkitError(SpeechToolkitErrorCode::cancelled, "Diarization was cancelled.");
  return script_.diarization;
}

std::vector<float> FakeSpeechToolkit::embedding(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  if (samples.size() < script_.minEmbeddingSamples)
    throw SpeechToolkitError(SpeechToolkitErrorCode::spanNotReady, "The span is too short for a speaker embedding.");
  return script_.embedding;
}

std::vector<SpeechSpan> FakeSpeechToolkit::detectSpeech(std::span<const float>, const VoiceActivityOptions&) {
  std::lock_guard lock(mutex_);
  return script_.speech;
}

std::vector<DiarizationOptions> FakeSpeechToolkit::diarizations() const {
  std::lock_guard lock(mutex_);
  return diarizations_;
}

}  // namespace murmory::platform
