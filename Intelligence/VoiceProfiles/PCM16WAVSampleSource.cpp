#include "Intelligence/VoiceProfiles/PCM16WAVSampleSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace murmory::ai {

struct PCM16WAVSampleSource::Mapping {
  const std::byte* bytes = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (bytes) munmap(const_cast<std::byte*>(bytes), size);
  }
};

PCM16WAVSampleSource::PCM16WAVSampleSource(const std::filesystem::path& url) {
  const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ReadError("Cannot open the audio track: " + std::string(std::strerror(errno)));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = errno;
    ::close(fd);
    throw ReadError("Cannot read the audio track: " + std::string(std::strerror(error)));
  }
  auto mapping = std::make_shared<Mapping>();
  mapping->size = static_cast<std::size_t>(info.st_size);
  if (mapping->size > 0) {
    void* address = mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      throw ReadError("Cannot map the audio track: " + std::string(std::strerror(error)));
    }
    mapping->bytes = static_cast<const std::byte*>(address);
  }
  ::close(fd);
  mapping_ = std::move(mapping);
  const auto bytes = data();
  dataOffset_ = dataChunkOffset(bytes).value_or(44);
  const auto length = static_cast<std::int64_t>(bytes.size());
  sampleCount_ = std::max<std::int64_t>(0, (length - dataOffset_) / 2);
}

std::span<const std::byte> PCM16WAVSampleSource::data() const {
  if (!mapping_ || !mapping_->bytes) return {};
  return {mapping_->bytes, mapping_->size};
}

std::optional<std::int64_t> PCM16WAVSampleSource::dataChunkOffset(std::span<const std::byte> data) {
  if (data.size() < 12) return std::nullopt;
  if (std::memcmp(data.data(), "RIFF", 4) != 0) return std::nullopt;
  // 64-bit positions: a chunk size is at most 2^32, so a step never overflows, and every read is
  // checked against the file's length first.
  std::uint64_t position = 12;
  const std::uint64_t size = data.size();
  while (position <= size && size - position >= 8) {
    const auto* header = data.data() + position;
    const std::uint32_t chunkSize = static_cast<std::uint32_t>(header[4]) | static_cast<std::uint32_t>(header[5]) << 8 |
                                    static_cast<std::uint32_t>(header[6]) << 16 |
                                    static_cast<std::uint32_t>(header[7]) << 24;
    if (std::memcmp(header, "data", 4) == 0) return static_cast<std::int64_t>(position + 8);
    position += 8 + static_cast<std::uint64_t>(chunkSize) + (chunkSize % 2);
  }
  return std::nullopt;
}

void PCM16WAVSampleSource::copySamples(std::span<float> into, std::int64_t offset, std::int64_t count) const {
  if (count < 1 || sampleCount_ < 1) return;
  std::int64_t start = 0;
  std::int64_t n = 0;
  if (offset < 0) {
    n = std::min(count, sampleCount_);
  } else {
    if (offset >= sampleCount_) return;
    start = offset;
    n = std::min(count, sampleCount_ - offset);
  }
  n = std::min<std::int64_t>(n, static_cast<std::int64_t>(into.size()));
  const auto bytes = data();
  for (std::int64_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(dataOffset_ + 2 * (start + i));
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at]) |
                                                 static_cast<std::uint16_t>(static_cast<std::uint16_t>(bytes[at + 1]) << 8));
    into[static_cast<std::size_t>(i)] = static_cast<float>(value) / 32768.0f;
  }
}

}  // namespace murmory::ai
