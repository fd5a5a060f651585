#pragma once
// Decodes any audio file FFmpeg reads to 16 kHz mono floats, for the speech models (through the
// asset reader, AudioAssetReader.h: a movie's audio tracks are mixed evenly). The file is read
// in bounded windows, so a long recording never sits in memory twice. Not thread-safe; one decoder
// per file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/Error.h"

namespace murmory::platform {

enum class AudioFileErrorCode {
  fileUnreadable,  // missing, or FFmpeg cannot open it
  noAudio,         // the file holds no audio stream
  decodingFailed,  // the stream cannot be decoded or converted
  tooLong,         // longer than the caller's limit
  cancelled,       // the stop token was triggered
  encodingFailed,  // an audio file cannot be written (AacFileWriter.h)
};

class AudioFileError : public TypedError<AudioFileErrorCode> {
 public:
  using TypedError::TypedError;
  bool isCancellation() const noexcept override { return code() == AudioFileErrorCode::cancelled; }
};

struct AudioFileDecoding {
  static constexpr int sampleRate = 16000;
  // Samples handed to the window handler at most at once.
  std::size_t windowSamples = 30 * sampleRate;
  // Longest audio accepted.
  double maxDurationSeconds = 4 * 3600;
};

// Decodes the file's first audio stream, mixed down to mono and resampled to 16 kHz, and calls
// `onWindow` with consecutive windows of at most `windowSamples` samples, each finite and within
// [-1, 1]. Returns the number of samples decoded. Throws AudioFileError.
std::uint64_t decodeAudioFile(const std::filesystem::path& file, const AudioFileDecoding& decoding,
                              const std::function<void(std::span<const float>)>& onWindow, std::stop_token stop = {});

// A decoded sample as 16-bit PCM: the inverse of the decoder's scale (a 16-bit file's value v is
// decoded as v / 32768), so a 16-bit file's samples come back exactly; +1 clips to 32767.
inline std::int16_t pcm16Sample(float sample) {
  if (std::isnan(sample)) return 0;
  return static_cast<std::int16_t>(std::lrint(std::clamp(sample * 32768.0f, -32768.0f, 32767.0f)));
}

// The whole file as one sample vector (same checks as above).
std::vector<float> decodeAudioFile(const std::filesystem::path& file, const AudioFileDecoding& decoding = {},
                                   std::stop_token stop = {});

}  // namespace murmory::platform
