#pragma once
// Speech for tests and benchmarks: flite's kal16 voice by default (which Debian's pocketsphinx model
// recognizes well; so are awb, rms and slt), as mono float samples at the rate asked for.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace murmory::testing {

// `text` must not hold a single quote. A `durationStretch` under 1 speaks faster.
inline std::vector<float> fliteSpeech(const std::string& text, int sampleRate, const std::filesystem::path& folder,
                                      const std::string& voice = "kal16", double durationStretch = 1.0) {
  const auto wav = folder / "flite.wav";
  const auto raw = folder / "flite.f32";
  const std::string stretch = durationStretch == 1.0 ? "" : " --setf duration_stretch=" + std::to_string(durationStretch);
  const std::string make = "flite -voice " + voice + stretch + " -t '" + text + "' -o '" + wav.string() + "' && sox '" + wav.string() +
                           "' -r " + std::to_string(sampleRate) + " -c 1 -e floating-point -b 32 -t raw '" + raw.string() + "'";
  if (std::system(make.c_str()) != 0) throw std::runtime_error("flite or sox failed");
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The words of a text as the recognizer writes them: lower case, letters and apostrophes.
inline std::vector<std::string> recognizerWords(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') w.push_back(static_cast<char>(std::tolower(c)));
    else if (!w.empty()) words.push_back(std::exchange(w, {}));
  }
  return words;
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
