#pragma once
// Speaker diarization, speaker embeddings and voice activity detection on sherpa-onnx's C API. A toolkit
// is safe for concurrent use from any thread without outside locking; each model runs one call at a
// time (a second caller waits). Every call blocks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Error.h"

namespace murmory::platform {

enum class SpeechToolkitErrorCode {
  unavailable,       // the sherpa-onnx library is not the pinned release
  fileUnreadable,    // a model file is missing or cannot be read
  invalidModelFile,  // not an ONNX model, or without the metadata the runtime needs
  modelMissing,      // the call needs a model the toolkit was made without
  invalidAudio,      // samples not finite or more than the runtime can take
  spanNotReady,      // the span is too short for the extractor to give an embedding
  cancelled,         // the stop token was triggered; the result was dropped
  failed,            // the runtime reported an error
};

class SpeechToolkitError : public TypedError<SpeechToolkitErrorCode> {
 public:
  using TypedError::TypedError;
};

// The pinned sherpa-onnx release; another one reports itself unavailable.
inline constexpr const char* sherpaOnnxPinnedVersion = "1.13.4";

struct SpeechToolkitModels {
  std::optional<std::filesystem::path> segmentation;  // pyannote-style speaker segmentation
  std::optional<std::filesystem::path> embedding;     // speaker embedding extractor
  std::optional<std::filesystem::path> voiceActivity; // Silero VAD
  int threads = 1;
};

struct DiarizationOptions {
  // Exactly this many speakers when set; otherwise clusters closer than `threshold` merge.
  std::optional<int> speakerCount;
  double threshold = 0.5;
  double minDurationOn = 0.3;   // seconds: shorter speech is dropped
  double minDurationOff = 0.5;  // seconds: shorter gaps are bridged
};

struct DiarizationSegment {
  float start = 0;  // seconds
  float end = 0;
  int speaker = 0;
};

struct VoiceActivityOptions {
  double threshold = 0.5;
  double minSpeechSeconds = 0.25;
  double minSilenceSeconds = 0.5;
  double maxSpeechSeconds = 20;
};

struct SpeechSpan {
  double start = 0;  // seconds
  double end = 0;
};

class SpeechToolkit {
 public:
  virtual ~SpeechToolkit() = default;

  static constexpr int sampleRate = 16000;

  // Who spoke when, sorted by start. A running diarization cannot be interrupted: a stop token
  // triggered meanwhile drops its result (cancelled) once it returns.
  virtual std::vector<DiarizationSegment> diarize(std::span<const float> samples, const DiarizationOptions& options = {},
                                                  const std::function<void(double)>& progress = {},
                                                  std::stop_token stop = {}) = 0;
  // The speaker embedding of one span of speech; spanNotReady when it is too short for the extractor.
  virtual std::vector<float> embedding(std::span<const float> samples) = 0;
  virtual int embeddingDimension() = 0;
  // The spans of speech, in order.
  virtual std::vector<SpeechSpan> detectSpeech(std::span<const float> samples, const VoiceActivityOptions& options = {}) = 0;
};

// The linked sherpa-onnx's version, and whether it is the pinned one.
std::string sherpaOnnxVersion();
bool speechToolkitAvailable();

// Checks each given model's ONNX structure and the metadata sherpa-onnx requires (it ends the process
// when a key is missing) before handing it over. Throws SpeechToolkitError.
std::unique_ptr<SpeechToolkit> loadSherpaSpeechToolkit(const SpeechToolkitModels& models);

// The ONNX file's metadata, read with bounds; nullopt when the file is not a well-formed ONNX model.
std::optional<std::vector<std::pair<std::string, std::string>>> readOnnxMetadata(const std::filesystem::path& file);

}  // namespace murmory::platform
