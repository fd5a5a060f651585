#include "Intelligence/VoiceProfiles/PCM16WAVSampleSource.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Intelligence/SpeakerTestWav.h"
#include "support/TempFolder.h"

using murmory::ai::PCM16WAVSampleSource;
using namespace murmory::testing;

namespace {

std::vector<std::byte> bytesOf(const std::string& text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

}  // namespace

TEST(PCM16WAVSampleSourceTest, FindsTheDataChunk) {
  std::string odd = "LIST";
  appendLE(odd, 3, 4);
  odd += "abc";
  odd.push_back('\0');  // pad byte of the odd chunk
  const auto plain = wavBytes({1, 2, 3});
  const auto padded = wavBytes({1, 2, 3}, odd);
  std::string hugeChunk = "RIFF0000WAVEjunk";
  appendLE(hugeChunk, 0xffffffffu, 4);
  hugeChunk += std::string(20, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::int64_t> offset;
  };
  const std::vector<Case> cases = {
      {"plain", plain, 44},
      {"an odd chunk before data", padded, 44 + 12},
      {"no RIFF", "RIFX" + plain.substr(4), std::nullopt},
      {"fewer than 12 bytes", "RIFF0000WAV", std::nullopt},
      {"no data chunk", plain.substr(0, 36), std::nullopt},
      {"a cut chunk header", plain.substr(0, 40), std::nullopt},
      {"a chunk size past the end", hugeChunk, std::nullopt},
      {"data header at the very end", plain.substr(0, 44), 44},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PCM16WAVSampleSource::dataChunkOffset(bytesOf(c.bytes)), c.offset) << c.name;
}

TEST(PCM16WAVSampleSourceTest, ReadsSamplesFromTheMappedFile) {
  TempFolder folder;
  writeFile(folder / "a.wav", wavBytes({-32768, 16384, 0, 1, -1}));
  const PCM16WAVSampleSource source(folder / "a.wav");
  EXPECT_EQ(source.dataOffset(), 44);
  EXPECT_EQ(source.sampleCount(), 5);
  std::vector<float> buffer(8, 9.0f);
  source.copySamples(buffer, 0, 8);
  EXPECT_EQ(buffer[0], -1.0f);
  EXPECT_EQ(buffer[1], 0.5f);
  EXPECT_EQ(buffer[5], 9.0f);  // past the last sample: left as it was
  std::fill(buffer.begin(), buffer.end(), 9.0f);
  source.copySamples(buffer, -3, 2);
  EXPECT_EQ(buffer[0], -1.0f);
  EXPECT_EQ(buffer[2], 9.0f);
  std::fill(buffer.begin(), buffer.end(), 9.0f);
  source.copySamples(buffer, 5, 2);
  source.copySamples(buffer, 0, 0);
  EXPECT_EQ(buffer[0], 9.0f);
  std::vector<float> small(2, 9.0f);
  source.copySamples(small, 0, 5);  // never past the buffer
  EXPECT_EQ(small[1], 0.5f);

  writeFile(folder / "raw.wav", std::string(44, '\0') + std::string("\x00\x40", 2));
  const PCM16WAVSampleSource raw(folder / "raw.wav");
  EXPECT_EQ(raw.sampleCount(), 1);
  writeFile(folder / "tiny.wav", "RIFF");
  EXPECT_EQ(PCM16WAVSampleSource(folder / "tiny.wav").sampleCount(), 0);
  writeFile(folder / "header.wav", wavBytes({}).substr(0, 44));
  EXPECT_EQ(PCM16WAVSampleSource(folder / "header.wav").sampleCount(), 0);
  EXPECT_THROW(PCM16WAVSampleSource(folder / "missing.wav"), PCM16WAVSampleSource::ReadError);
}
