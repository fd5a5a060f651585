#include "Intelligence/CloudChunkAudio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/Concurrency.h"
#include "Platform/Runtime/AacFileWriter.h"
#include "Platform/FileUtil.h"

namespace murmory::ai {

namespace {

std::uint32_t little(std::span<const std::byte> bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::to_integer<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

struct WavFormat {
  int channels = 1;
  std::uint32_t sampleRate = 16000;
};

// The "fmt " chunk's channels and rate; the canonical 44-byte header's values without one.
WavFormat formatOf(std::span<const std::byte> data) {
  WavFormat format;
  if (data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0) {
    std::uint64_t position = 12;
    while (position + 8 <= data.size()) {
      const std::uint64_t size = little(data, position + 4, 4);
      if (std::memcmp(data.data() + position, "fmt ", 4) == 0 && size >= 16 && position + 8 + 16 <= data.size()) {
        format.channels = static_cast<int>(little(data, position + 8 + 2, 2));
        format.sampleRate = little(data, position + 8 + 4, 4);
        return format;
      }
      position += 8 + size + (size & 1);
    }
  }
  return format;
}

}  // namespace

CloudChunkAudio::CloudChunkAudio(const std::filesystem::path& url) : source_(url) {
  const WavFormat format = formatOf(source_.data());
  if (format.channels != 1) throw CloudChunkAudioError(CloudChunkAudioErrorCode::notMono, "The audio is not mono.");
  if (format.sampleRate < 8000 || format.sampleRate > 96000) {
    throw CloudChunkAudioError(CloudChunkAudioErrorCode::cannotAllocateBuffer, "The audio's sample rate is unusable.");
  }
  sampleRate_ = format.sampleRate;
}

std::vector<float> CloudChunkAudio::samples(std::int64_t first, std::int64_t last) const {
  first = std::clamp<std::int64_t>(first, 0, frameCount());
  last = std::clamp<std::int64_t>(last, first, frameCount());
  std::vector<float> out(static_cast<std::size_t>(last - first));
  source_.copySamples(out, first, last - first);
  return out;
}

void CloudChunkAudio::write(const CloudChunkPlan& plan, const std::filesystem::path& target,
                            std::stop_token stop) const {
  createPrivateFile(target);
  platform::AacFileWriter writer(target, {static_cast<int>(sampleRate_), 1, chunkBitRate});
  const std::int64_t end = std::min(plan.endFrame, frameCount());
  std::vector<float> block;
  for (std::int64_t position = std::max<std::int64_t>(0, plan.startFrame); position < end;) {
    if (stop.stop_requested()) platform::throwCancelled();
    block = samples(position, std::min(end, position + writeBlockFrames));
    if (block.empty()) break;
    writer.append(block);
    position += static_cast<std::int64_t>(block.size());
  }
  writer.finish();
}

void createPrivateFile(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  platform::createFileExclusively(file);
}

}  // namespace murmory::ai
