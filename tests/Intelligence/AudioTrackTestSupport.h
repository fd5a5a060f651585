#pragma once
// WAV files of given samples, read back sample for sample, and two-track movies written the way the
// capture writes them (fragmented QuickTime, AAC 48 kHz, microphone mono on track 1, system stereo on
// track 2), made with ffmpeg.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Intelligence/Transcription/AudioTrackExtractor.h"

namespace murmory::ai::testing {

inline std::vector<std::uint8_t> pcmBytes(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> bytes;
  for (auto s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

inline void writeWav(const std::filesystem::path& file, const std::vector<std::int16_t>& samples) {
  const auto data = pcmBytes(samples);
  const auto header = AudioTrackExtractor::createWavHeader(data.size(), 16000, 1, 16);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::int16_t> readSamples(const std::filesystem::path& file) {
  const auto bytes = readBytes(file);
  std::vector<std::int16_t> samples;
  for (std::size_t p = 44; p + 1 < bytes.size(); p += 2)
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[p] | (bytes[p + 1] << 8))));
  return samples;
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

// A 1 kHz beep of 50 ms at `beepAt` seconds of a track of `seconds`, as a 48 kHz WAV. For a
// fragmented movie the capture leaves out the encoder's priming (1024 samples) at the start, so that
// a decoder's priming output in front puts every sample back at its own time; `forCapture` does the
// same to the source.
inline void writeBeepSource(const std::filesystem::path& file, double beepAt, double seconds, int channels,
                            bool forCapture = true) {
  const auto delay = std::to_string(static_cast<int>(beepAt * 1000));
  const std::string command =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=1000:sample_rate=48000:duration=0.05' -af "
      "'adelay=" + delay + "|" + delay + ",apad=whole_dur=" + std::to_string(seconds) +
      (forCapture ? ",atrim=start_sample=1024" : "") + "' -ac " + std::to_string(channels) + " '" + file.string() + "'";
  ASSERT_EQ(run(command), 0);
}

// Two tracks muxed as the capture does; the microphone track starts `micStart` seconds late.
inline void writeCaptureMovie(const std::filesystem::path& movie, const std::filesystem::path& mic,
                              const std::filesystem::path& system, double micStart = 0, bool systemFirst = false) {
  const std::string offset = micStart > 0 ? "-itsoffset " + std::to_string(micStart) + " " : "";
  const std::string micInput = offset + "-i '" + mic.string() + "'";
  const std::string systemInput = "-i '" + system.string() + "'";
  const std::string inputs = systemFirst ? systemInput + " " + micInput : micInput + " " + systemInput;
  const std::string command = "ffmpeg -nostdin -loglevel error -y " + inputs +
                              " -map 0:a -map 1:a -c:a aac -movflags +frag_keyframe+empty_moov+default_base_moof "
                              "-frag_duration 1000000 -f mov '" + movie.string() + "'";
  ASSERT_EQ(run(command), 0);
}

// The first sample whose magnitude reaches `threshold`; -1 when none does.
inline std::int64_t onset(const std::vector<std::int16_t>& samples, int threshold) {
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (std::abs(samples[i]) >= threshold) return static_cast<std::int64_t>(i);
  return -1;
}

// The shift of `b` against `a` (within +-maxLag samples) that lines their waveforms up best around
// `around`: 0 when the same sound sits on the same sample of both.
inline int bestLag(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, std::int64_t around,
                   int maxLag = 24) {
  double best = -1;
  int lag = 0;
  for (int l = -maxLag; l <= maxLag; ++l) {
    double sum = 0;
    for (std::int64_t i = around - 400; i < around + 1200; ++i) {
      const std::int64_t j = i + l;
      if (i < 0 || j < 0 || i >= static_cast<std::int64_t>(a.size()) || j >= static_cast<std::int64_t>(b.size())) continue;
      sum += static_cast<double>(a[static_cast<std::size_t>(i)]) * b[static_cast<std::size_t>(j)];
    }
    if (sum > best) {
      best = sum;
      lag = l;
    }
  }
  return lag;
}

}  // namespace murmory::ai::testing
