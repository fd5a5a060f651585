#pragma once
// The maker cloud's view of its mixed-down mono WAV: its length in frames, any range of its
// samples as floats (for the cut search), and any range written as a small AAC chunk for upload
// (mono, the file's rate, 48 kbit/s). One instance per file; reads and writes of one instance
// follow one another (not thread-safe).
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "Intelligence/CloudChunkPlanner.h"
#include "Intelligence/VoiceProfiles/PCM16WAVSampleSource.h"
#include "Platform/Error.h"

namespace murmory::ai {

enum class CloudChunkAudioErrorCode { notMono, cannotAllocateBuffer };

class CloudChunkAudioError : public platform::TypedError<CloudChunkAudioErrorCode> {
 public:
  using TypedError::TypedError;
};

class CloudChunkAudio {
 public:
  static constexpr int chunkBitRate = 48000;
  static constexpr std::int64_t writeBlockFrames = 65536;

  // Opens a 16-bit PCM WAV. Throws PCM16WAVSampleSource::ReadError when it cannot be read and
  // CloudChunkAudioError(notMono) when its format has other than one channel.
  explicit CloudChunkAudio(const std::filesystem::path& url);

  std::int64_t frameCount() const { return source_.sampleCount(); }
  double sampleRate() const { return sampleRate_; }

  // The samples of frames [first, last), clipped to the file.
  std::vector<float> samples(std::int64_t first, std::int64_t last) const;
  // Writes frames [startFrame, endFrame) of the plan as a new AAC file at `target` (replacing what
  // is there; created 0600). Throws platform::AudioFileError, or ConcurrencyError(cancelled) when
  // `stop` fires (checked once per block); the target may then hold a partial file.
  void write(const CloudChunkPlan& plan, const std::filesystem::path& target, std::stop_token stop = {}) const;

 private:
  PCM16WAVSampleSource source_;
  double sampleRate_ = 16000;
};

// Creates `file` empty for writing, readable by the user alone, after removing whatever was there
// (a link is removed, never followed). Throws platform::FileError.
void createPrivateFile(const std::filesystem::path& file);

}  // namespace murmory::ai
