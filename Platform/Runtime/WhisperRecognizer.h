#pragma once
// On-device speech recognition with Whisper models (whisper.cpp ggml files). A recognizer is safe for
// concurrent use from any thread without outside locking; it transcribes one audio at a time (a second
// caller waits). Every call blocks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Error.h"

namespace murmory::platform {

class ComputeThreadBudget;

enum class WhisperErrorCode {
  fileUnreadable,    // the model or audio file is missing or cannot be read
  invalidModelFile,  // not a Whisper ggml file, or its header, vocabulary or tensors are out of bounds
  unsupportedModel,  // a well-formed file the runtime cannot load
  invalidAudio,      // samples not finite, too many, or an audio file that cannot be decoded
  cancelled,         // the stop token was triggered
  failed,            // the runtime reported an error while transcribing
};

class WhisperError : public TypedError<WhisperErrorCode> {
 public:
  using TypedError::TypedError;
};

// Decoding options. The standard values are the transcription path's: greedy at temperature 0 with
// five fallbacks of +0.2, entropy 2.4 standing in for the compression-ratio check, log-probability
// -1.0, no-speech 0.6, token timestamps grouped into words, special tokens kept in the text.
struct WhisperOptions {
  double temperature = 0.0;
  double temperatureIncrement = 0.2;
  int temperatureFallbacks = 5;
  double entropyThreshold = 2.4;
  double logProbabilityThreshold = -1.0;
  double noSpeechThreshold = 0.6;
  bool wordTimestamps = true;
  bool keepSpecialTokens = true;
  bool suppressBlank = true;
  std::string language = "auto";  // "auto" lets the model detect it (English-only models say "en")
  // 0 picks the number of cores, at most 8, fewer for a model too small to use them (see
  // ComputeThreadBudget::threadsForWeights).
  int threads = 0;
  // Where the threads come from; none: the process's shared budget.
  ComputeThreadBudget* threadBudget = nullptr;
  // Longest audio accepted in one call.
  double maxDurationSeconds = 4 * 3600;

  static const WhisperOptions standard;
};

struct WhisperWordTiming {
  std::string word;
  float start = 0;  // seconds
  float end = 0;
};

struct WhisperSegment {
  float start = 0;  // seconds, within the audio
  float end = 0;
  std::string text;  // whole UTF-8 characters; special tokens kept when the options say so
  float averageLogProbability = 0;  // mean over the segment's text tokens
  std::vector<WhisperWordTiming> words;
};

struct WhisperResult {
  std::vector<WhisperSegment> segments;
  std::string language;  // e.g. "en"
};

using WhisperProgress = std::function<void(double fraction)>;

class WhisperRecognizer {
 public:
  virtual ~WhisperRecognizer() = default;

  static constexpr int sampleRate = 16000;

  // Transcribes 16 kHz mono samples in [-1, 1]. Throws WhisperError: invalidAudio (a sample not
  // finite, or longer than the options allow), cancelled (the stop token was triggered; no partial
  // result), failed.
  virtual WhisperResult transcribe(std::span<const float> samples, const WhisperOptions& options = WhisperOptions::standard,
                                   const WhisperProgress& progress = {}, std::stop_token stop = {}) = 0;
};

// Loads a whisper.cpp ggml model on the CPU after checking its header, mel filters, vocabulary and
// every tensor against the file. Throws WhisperError: fileUnreadable, invalidModelFile, unsupportedModel.
std::unique_ptr<WhisperRecognizer> loadWhisperRecognizer(const std::filesystem::path& modelFile);

// The header check alone: empty when the file is a well-formed Whisper ggml file, else the problem.
// Throws WhisperError(fileUnreadable) when the file cannot be read.
std::string checkWhisperModelFile(const std::filesystem::path& modelFile);

}  // namespace murmory::platform
