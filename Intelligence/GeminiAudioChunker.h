#pragma once
// Cuts a recording's audio into the AAC chunks that go to Gemini: for one range, every audio track
// mixed with equal weight into mono, 44.1 kHz, 128 kbit/s, in an M4A file whose time 0 is the
// range's start. The range is decoded by seeking to it, never from the start of the file.
//
// Blocking; one chunk at a time per chunker (not thread-safe).
#include <filesystem>
#include <stop_token>
#include <vector>

#include "Intelligence/GeminiTranscriptStitcher.h"
#include "Platform/Error.h"
#include "Platform/Runtime/AudioAssetReader.h"

namespace murmory::ai {

enum class GeminiChunkerErrorCode {
  noAudioTracks,
  invalidDuration,
  cannotConfigureReader,
  cannotConfigureWriter,
  readerFailed,
  writerFailed,
  emptyChunk
};

class GeminiChunkerError : public platform::TypedError<GeminiChunkerErrorCode> {
 public:
  explicit GeminiChunkerError(GeminiChunkerErrorCode code);
};

class GeminiAudioChunker {
 public:
  static constexpr int sampleRate = 44100;
  static constexpr int bitRate = 128000;

  // Opens the recording. Throws platform::AudioFileError when it cannot be read, and
  // GeminiChunkerError (noAudioTracks, invalidDuration).
  static GeminiAudioChunker load(const std::filesystem::path& source, std::stop_token stop = {});

  double duration() const { return duration_; }
  const std::vector<platform::AudioAssetTrack>& audioTracks() const { return asset_.audioTracks(); }

  // Writes the range (seconds on the recording's line, used as given) to `target`, replacing what
  // is there. Throws GeminiChunkerError or ConcurrencyError(cancelled); on any failure no file is
  // left at `target`.
  void writeChunk(const GeminiAudioChunkRange& range, const std::filesystem::path& target,
                  std::stop_token stop = {}) const;

 private:
  GeminiAudioChunker(platform::AudioAsset asset, double duration) : asset_(std::move(asset)), duration_(duration) {}
  void encode(const GeminiAudioChunkRange& range, const std::filesystem::path& target, std::stop_token stop) const;

  platform::AudioAsset asset_;
  double duration_ = 0;
};

}  // namespace murmory::ai
