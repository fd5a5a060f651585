#pragma once
// Writes an AAC audio file (FFmpeg's native encoder) from float samples: one track of one or more
// channels, in an MPEG-4 container chosen by the file's extension (".m4a" is the iTunes audio
// form, anything else MPEG-4). The encoder's priming is recorded in the file's edit list, so a
// reader finds the first sample given at time 0.
//
// The file is opened for writing in place: an existing file is truncated and keeps its mode, a new
// one is made 0600. A writer that is destroyed without finish() leaves a
// partial file for its owner to remove. Not thread-safe; one writer per file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "Platform/Runtime/AudioFileDecoder.h"

namespace murmory::platform {

struct AacFileSettings {
  int sampleRate = 44100;
  int channels = 1;
  int bitRate = 128000;
};

class AacFileWriter {
 public:
  // Throws AudioFileError(encodingFailed) when the file or the encoder cannot be set up.
  AacFileWriter(const std::filesystem::path& file, AacFileSettings settings);
  ~AacFileWriter();
  AacFileWriter(const AacFileWriter&) = delete;
  AacFileWriter& operator=(const AacFileWriter&) = delete;

  // Interleaved frames (samples.size() / channels of them; a partial frame is ignored), each sample
  // clamped to [-1, 1], non-finite ones written as 0. Throws AudioFileError(encodingFailed).
  void append(std::span<const float> interleaved);
  // Encodes what is left, writes the index and closes the file. Throws AudioFileError(encodingFailed).
  void finish();

  std::int64_t framesWritten() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace murmory::platform
