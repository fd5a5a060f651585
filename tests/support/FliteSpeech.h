#pragma once
// Speech for tests and benchmarks: flite's kal16 voice (which Debian's pocketsphinx model
// recognizes well), as mono float samples at the rate asked for.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace murmory::testing {

// `text` must not hold a single quote.
inline std::vector<float> fliteSpeech(const std::string& text, int sampleRate, const std::filesystem::path& folder) {
  const auto wav = folder / "flite.wav";
  const auto raw = folder / "flite.f32";
  const std::string make = "flite -voice kal16 -t '" + text + "' -o '" + wav.string() + "' && sox '" + wav.string() +
                           "' -r " + std::to_string(sampleRate) + " -c 1 -e floating-point -b 32 -t raw '" + raw.string() + "'";
  if (std::system(make.c_str()) != 0) throw std::runtime_error("flite or sox failed");
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Where speech begins: the first 10-ms frame whose peak passes `threshold`, in seconds.
inline double speechOnset(const std::vector<float>& samples, int sampleRate, float threshold = 0.02f) {
  const std::size_t frame = static_cast<std::size_t>(sampleRate / 100);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] > threshold || samples[i] < -threshold) return static_cast<double>(i / frame * frame) / sampleRate;
  }
  return 0;
}

}  // namespace murmory::testing
