#pragma once
// The samples of a 16-bit PCM mono 16 kHz WAV file (what the track extractor writes), read from a
// memory map as they are asked for. A value: copies share the read-only map, which lives as long
// as the last copy; safe to read from any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "Platform/Error.h"

namespace murmory::ai {

class PCM16WAVSampleSource {
 public:
  class ReadError : public platform::Error {
   public:
    explicit ReadError(const std::string& message) : Error(0, message) {}
  };

  // Maps the file; throws ReadError when it cannot be opened or mapped. A file without "RIFF" or
  // without a "data" chunk is read as samples from byte 44 on.
  explicit PCM16WAVSampleSource(const std::filesystem::path& url);

  // Where the samples start: just past the "data" chunk's header, found by walking the chunks after
  // "RIFF" (odd sizes padded); none without "RIFF", without a data chunk, or when a header is cut.
  static std::optional<std::int64_t> dataChunkOffset(std::span<const std::byte> data);

  // Writes min(count, samples left from offset, into.size()) samples as floats in [-1, 1); a
  // negative offset reads from the first sample; an offset past the end writes nothing.
  void copySamples(std::span<float> into, std::int64_t offset, std::int64_t count) const;

  std::span<const std::byte> data() const;
  std::int64_t dataOffset() const { return dataOffset_; }
  std::int64_t sampleCount() const { return sampleCount_; }

 private:
  struct Mapping;
  std::shared_ptr<const Mapping> mapping_;
  std::int64_t dataOffset_ = 44;
  std::int64_t sampleCount_ = 0;
};

}  // namespace murmory::ai
